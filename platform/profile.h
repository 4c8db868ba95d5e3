// Settings-file services: every read and write of the settings file and every
// map-table lookup goes through these three calls. Each call names the file by
// its path and reads or writes it as it is at that moment.
//
// What callers rely on: section and key names match regardless of the case of
// ASCII letters; a missing file (an empty path included), section or key gives
// the default; keys and values are Shift-JIS compared and returned byte for
// byte otherwise; results are cut to size - 1 bytes and always terminated.
//
// On Windows these are the KERNEL32 profile functions; on Linux our own
// implementation with the same behaviour.
#pragma once

// Puts the value of section/key into out (size bytes with the terminator) or,
// when the file, section or key is missing, the default. Returns the number of
// bytes put into out.
int readProfileText(const char* section, const char* key, const char* defaultText, char* out,
                    int size, const char* path);

// The value read as a decimal integer, or the default when missing.
int readProfileInt(const char* section, const char* key, int defaultValue, const char* path);

// Sets section/key to text, creating the file, the section and the key as
// needed; every other line stays as it was. The outcome is not reported.
void writeProfileText(const char* section, const char* key, const char* text, const char* path);
