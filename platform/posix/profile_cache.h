// The parsed copies of settings and table files that the Linux settings-file
// services keep between calls, and the change notifications that tell when a
// copy no longer holds. The calls that turn them on and off are in posix.h.
//
// Every call sees the file as it is now: a copy is used only while the file's
// identity, size and times are unchanged, or, while the event loop takes in
// change notifications, until one says the file changed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

// The largest settings or table file read.
constexpr off_t kLargestProfileFile = 16 * 1024 * 1024;

// Only a plain file of a sensible size is a settings file or a table: a FIFO
// (which would hold the relay in open() or read()), a device such as
// /dev/zero or a folder counts as missing, and so does a file over 16 MB, so
// that a path pointed at something huge cannot take all the memory.
bool isProfileFile(const struct stat& st);

// The whole file, or false when it is not one (see isProfileFile) or cannot
// be read; a missing file among them.
bool readProfileFile(const char* path, std::string& out);

// The value of section/key in the file as it is now, quotes removed; false
// when the file, the section or the key is missing, or the key's line holds
// no '='. The value stays valid until the next call of these functions.
bool lookUpProfileValue(const char* path, const char* section, const char* key,
                        std::string_view& value);

// Drops the copy of path (before the file is written).
void forgetProfileCopy(const char* path);
