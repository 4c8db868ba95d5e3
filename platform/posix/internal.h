// What the Linux platform files share among themselves; the Linux shell's
// calls are in posix.h.
#pragma once

#include <sys/stat.h>

#include <string>

// Drops a descriptor from the event loop before it is closed.
void forgetSocket(int fd);

// True when a file Windows would let us write: its owner's write bit is set
// (the read-only attribute is that bit's absence) and access() agrees. Sets
// errno to EACCES when not.
bool fileTakesWrites(const char* path, const struct stat& st);

// The whole of a plain file of at most `largest` bytes into out, its status
// into st. False for anything else (a FIFO, which is not waited on, a device,
// a folder, a larger file) and for a file that cannot be read.
bool readPlainFile(const char* path, std::string& out, off_t largest, struct stat* st);
