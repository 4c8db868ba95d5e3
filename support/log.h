// The log file beside the settings file: the byte-for-byte concatenation of
// the texts handed to writeLog. It has no timestamps or framing of its own.
#pragma once

#include "platform/platform.h"

// Log modes, as the settings give them.
constexpr int kLogOff = 0;     // no log at all
constexpr int kLogAppend = 1;  // keep the old content; any other value empties it

// The bound on the log file's size, in MiB as the settings give it; 0 means no
// bound.
constexpr int kLogBoundDefaultMiB = 16;
constexpr long long kLogBoundDefaultBytes = kLogBoundDefaultMiB * 1024LL * 1024;

// The log knows nothing of the settings file: the program hands it its mode
// and bound (setLogModeAndBound) before it opens, and a new bound
// (setLogBound) when the settings are read again.
struct LogState {
  int mode;            // the log mode in use for the life of the state
  PlatformFile file;   // open from "#LB" to "#LE"
  long long maxBytes;  // the bound on the file's size; 0: none
  long long written;   // the size of the file as written so far
  // Where every text written also goes, whatever the mode (on Linux, stderr
  // for the journal); none when null. Control texts are not passed on.
  void (*mirror)(const char* text);
};

// A log before the program has handed it anything: what a settings file
// without the keys gives.
constexpr LogState kLogAtStart = {kLogAppend, kNoFile, kLogBoundDefaultBytes, 0, nullptr};

// The program's one log, used by writeLog.
extern LogState processLog;

// Hands a log its mode and its bound in MiB (0: none; a negative bound
// means the default). The program hands both over once, just before "#LB",
// and keeps the mode for the life of the log: a mode changed in the settings
// while it runs takes effect at the next start.
void setLogModeAndBound(LogState& log, int mode, int boundMiB);
// A new bound alone, in MiB as above, from the next text on; the mode stays.
void setLogBound(LogState& log, int boundMiB);

// "#LB..." opens the log file, "#LE..." closes it, any other text is written
// as it stands. Returns kErr only when opening failed (after its message box,
// whose console line says why), otherwise kOk. In mode 0 nothing at all
// happens.
// A text that would take a file that holds anything past the bound first
// moves the file to the log path with ".1" appended (replacing an older one)
// and starts a new, empty file, so the log never needs more than about twice
// the bound on the disk.
int writeLog(const char* text);

// writeLog on a given state and settings path, so tests can run several logs.
int writeLogTo(LogState& log, const char* settingsPathText, const char* text);

// writeLog for a line about a failed platform call, with that call's error
// buffer: the log file gets the text exactly as it stands, and only the
// mirror (the journal on Linux) gets the reason too, before the line's end:
// "Error:...。 (accept: Too many open files)". An empty reason adds nothing.
void writeLogWithReason(const char* text, const char* reason);

// writeLog for a line whose mirror is told more than the file: the file gets
// `fileText` exactly as it stands (nothing when null), the mirror (when there
// is one) `mirrorText` in its place.
void writeLogDetailed(const char* fileText, const char* mirrorText);

// A message box with one OK button and no owner window, as showMessageBox
// shows it; once the log is open ("#LB" has been written and "#LE" not yet)
// its text also goes into the log first, as "Error:" + the text + "\r\n", so
// that a user who missed the box finds the reason there. The log's mirror
// does not get that line: the box already says it where the mirror writes.
// `reason` (a failed call's error buffer) goes to the box's console line
// alone, never into the log or the box.
void showErrorBox(const char* text, const char* caption, MessageBoxIcon icon,
                  const char* reason = nullptr);

// True when the log's texts are mirrored (to the console on Linux): a notice
// that is logged need not then be written to the console a second time.
bool logIsMirrored();
