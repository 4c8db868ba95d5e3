// The settings file: its keys, their defaults, and the rule that keeps map-table
// paths relative to the settings directory.
#pragma once

constexpr int kPathFieldSize = 256;  // map-table paths: at most 255 bytes

// Makes a relative map-table path absolute against the settings directory, in
// place. An empty or absolute path is left as it is. Returns 0, or 1 when the
// absolute path would not fit in its 256-byte field (the path is then left
// unchanged rather than cut into a different file name).
int resolveBesideSettings(char* path);

// Fills relayOptions from the settings file (missing keys take their
// defaults); map-table paths are made absolute.
void loadSettings();

// Writes the relay settings back: port, maxsocket, mutualconect, the three
// family switches, both map-table sections and both paths (relative to the
// settings directory when they lie inside it). Forced conversion, debug and
// log are never written here.
void saveSettings();

// A map-table path as the settings file stores it: the rest after the
// settings directory when it begins with it (byte for byte, letter case
// significant), otherwise the whole path.
const char* mapPathStoredForm(const char* path);

// The value of `debug` in section `set` that turns debug mode on.
constexpr int kDebugModeValue = 1;

// Debug mode from the settings file: on exactly when `debug` in section `set`
// holds kDebugModeValue. Read once, at start-up.
int readDebugSwitch();
