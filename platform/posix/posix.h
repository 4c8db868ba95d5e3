// Linux-only entry points of the platform layer, called by the Linux shell.
// What the platform's own files share among themselves is in internal.h.
#pragma once

#include <sys/stat.h>

#include <string>

// The file a path finally names: a symbolic link (and a link to a link) is
// followed to its target, even one that does not exist yet, so that a file
// replaced through the link is replaced where it lies and the link stays (the
// settings check looks at the file a save writes). A path that is not a link
// comes back as it is.
std::string followLinks(const char* path);

// Keeps argv[0], the counterpart of field 0 of the Windows command line.
void setProgramArguments(int argc, char** argv);

// Converts Shift-JIS text to UTF-8 for the terminal; line breaks become spaces
// when `oneLine` is set. Bytes that do not convert are shown as '?'.
// Returns the number of bytes written to out (always terminated).
int shiftJisToUtf8(const char* text, char* out, int size, bool oneLine);
// The same, on one line, into a string of whatever length the text needs.
std::string utf8Line(const char* text);

// A console line that is UTF-8 already (a path as the system holds it may be
// part of it), for an error: with the level "<3>" once levels are on.
void writeConsoleErrorUtf8(const char* line);

// From this call on, message boxes and console lines on stderr carry a syslog
// level ("<3>" and "<6>"), as the journal reads them.
void useConsoleLevels(bool on);

// Change notifications for the settings-file services: from this call on, a
// parsed copy of a file is trusted until a notification says the file (or the
// path to it) changed, instead of asking the file system on every read. The
// caller must call takeProfileChanges whenever the returned descriptor is
// readable, before it acts on anything that happened after the change.
// Returns the descriptor, or -1 when notifications are not available (every
// read then asks the file system).
int watchProfileChanges();
// Reads the notifications that have arrived and forgets the copies they
// concern; after a change of the mount table (seen here, or by the caller's
// wait on mountTableDescriptor, which `mountsChanged` then says) every copy.
// Cheap when nothing has arrived: one poll().
void takeProfileChanges(bool mountsChanged = false);
// The mount table, open while notifications are on (-1 otherwise): it
// reports POLLPRI (EPOLLPRI) once after each mount or unmount.
int mountTableDescriptor();
// Notifications are trusted only for a file on a file system of this machine
// (ext2/3/4, xfs, btrfs, tmpfs, f2fs, overlay); elsewhere every read asks the
// file system. The type is statfs's f_type; tests put their own answer in
// (nullptr: statfs again). Every copy is forgotten at the change.
using FileSystemTypeProbe = long (*)(const char* path);
void setFileSystemTypeProbe(FileSystemTypeProbe probe);
// Back to asking the file system on every read.
void stopWatchingProfileChanges();

// What identifies one state of a file: a write (ours renames a new file into
// place) or an edit from outside changes at least one of these.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
};
FileIdentity identityOf(const struct stat& st);
bool sameIdentity(const FileIdentity& a, const FileIdentity& b);
