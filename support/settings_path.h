// Where the settings file and the log file are: beside the program, under its
// name. The settings path is set once at start-up and never changed.
#pragma once

constexpr int kSettingsPathSize = 264;  // at most 263 bytes and the terminator

extern char settingsPath[kSettingsPathSize];

// The settings path for a program path: the program's extension replaced by
// "ini" (on Linux, ".ini" appended to a name that has none). Returns kOk, or kErr
// when the result would not fit, in which case out is left empty.
int deriveSettingsPath(const char* programPath, char* out);

// The log path's size: a settings path with ".log" appended, and the terminator.
constexpr int kLogPathSize = kSettingsPathSize + 4;

// The log path for a settings path (out holds kLogPathSize bytes): a final
// ".ini" becomes ".log". Any other name keeps its last three characters
// replaced by "log" on Windows, where the settings path always ends in them;
// on Linux, where a host names the settings file, ".log" is appended instead,
// so that "relay.conf" logs to "relay.conf.log", never to "relay.clog".
void deriveLogPath(const char* settingsPathText, char* out);

// Length of the settings directory: the settings path up to and including its
// last directory separator; 0 when it holds none.
int settingsDirectoryLength(const char* settingsPathText);
