// Whether the settings file can be used: one rule for the Linux daemon's
// start, its reload (SIGHUP), its close and --check, as a pure function of
// what is at the settings path and what the file holds.
//
// A start takes the values as they read (missing keys take their defaults,
// a missing or empty file is a first run) and fails only on what is no
// settings file at all. A reload changes a running relay, so it also refuses
// a file that would move the listener or cut the table by mistake: one
// without [set], a port or client limit that is no decimal number, a port
// that cannot be listened on by number.
#pragma once

#include <string_view>

// What is at the settings path.
enum SettingsFileKind : int {
  kSettingsFileMissing,     // nothing
  kSettingsFileNotRegular,  // a folder, a FIFO, a device, a socket
  kSettingsFileUnreadable,  // it cannot be opened or read
  kSettingsFileTooLarge,    // a plain file over kLargestProfileFile
  kSettingsFileRead,        // a plain file, read whole
};

enum SettingsStart : int {
  kStartServesFile,      // the file's values, defaults for missing keys
  kStartServesDefaults,  // a first run: no file, or an empty one
  kStartFails,
};

constexpr int kSettingsReasonSize = 80;

struct SettingsVerdict {
  SettingsStart start;
  char startReason[kSettingsReasonSize];  // Shift-JIS; empty unless the start fails
  bool reloadTakes;
  char reloadReason[kSettingsReasonSize];  // Shift-JIS; empty when the reload takes it
};

// `bytes`: the file's content when kind is kSettingsFileRead. The allow list
// is not judged here: its reading is the server's (both refuse a bad one).
SettingsVerdict judgeSettingsFile(SettingsFileKind kind, std::string_view bytes);

// A number as the decimal reading takes it: spaces, an optional minus sign,
// then one or more digits, and nothing else.
bool isDecimalNumberText(std::string_view text);

// The reasons (our own texts, Shift-JIS).
inline constexpr char kReasonMissing[] = "ファイルがありません";
inline constexpr char kReasonNotRegular[] = "通常のファイルではありません";
inline constexpr char kReasonUnreadable[] = "読めません";
inline constexpr char kReasonTooLarge[] = "16 MiBを超えています";
inline constexpr char kReasonZeroByte[] = "NULバイトがあります";
inline constexpr char kReasonNoSetSection[] = "[set]がありません";
inline constexpr char kReasonNotDecimal[] = "%sが10進の数ではありません";
inline constexpr char kReasonPortRange[] = "portが1から65535までの範囲にありません";
