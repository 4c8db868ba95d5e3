// The log file beside the settings file: the byte-for-byte concatenation of
// the texts handed to writeLog. It has no timestamps or framing of its own.
#pragma once

#include "platform/platform.h"

// Log modes, from the key `log` of section `set`.
constexpr int kLogOff = 0;     // no log at all
constexpr int kLogAppend = 1;  // keep the old content; any other value empties it

// The bound on the log file's size, from the key `logmax` of section `set`,
// in MiB; 0 means no bound. Only the user writes the key.
constexpr int kLogBoundDefaultMiB = 16;

struct LogState {
  bool modeRead;       // the mode and the bound are read on the first call and kept
  int mode;            // the log mode in use for the life of the state
  PlatformFile file;   // open from "#LB" to "#LE"
  long long maxBytes;  // the bound on the file's size; 0: none
  long long written;   // the size of the file as written so far
  // Where every text written also goes, whatever the mode (on Linux, stderr
  // for the journal); none when null. Control texts are not passed on.
  void (*mirror)(const char* text);
};

// The program's one log, used by writeLog.
extern LogState processLog;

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

// Reads the log's bound (`logmax`) from the settings file again, for the
// program's one log. The mode stays as it was read at the start.
void rereadLogBound();
