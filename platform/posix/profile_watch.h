// Change notifications for the paths of the settings and table files whose
// parsed copies profile_cache keeps: inotify on what a path's resolution
// depends on, and the mount table for the mounts that change it without a
// notification. This file knows paths, not copies: it says which watched
// paths changed, and the cache forgets their copies.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/posix.h"

// Opens inotify and the mount table. True when both are open (or already
// were); false, with nothing open, when either cannot be had.
bool openProfileWatch();
// Closes both and forgets every watched path.
void closeProfileWatch();
// The inotify descriptor, or -1 while the watch is closed.
int profileWatchDescriptor();

// Puts watches on everything the path's resolution depends on. True when
// they all hold, so that from now on every change to what the path names is
// notified; the caller reads the file only after this. False (and nothing
// left watched for the path) when the path cannot be covered: a symbolic link
// on the way, a file system whose changes do not all reach inotify, or the
// watch closed.
bool watchProfilePath(const char* path);
// Drops the watches that covered the path and no other.
void unwatchProfilePath(const char* path);
// Drops every path's watches.
void unwatchEveryProfilePath();

// Reads the notifications that have arrived: the watched paths they concern
// go to `changed` (a path may come more than once). True when nothing
// watched can be trusted any more: notifications were lost, or the mount
// table changed (seen here, or, as `mountsChanged` says, by a wait on
// mountTableDescriptor that took its one report). Cheap when nothing has
// arrived: one poll().
bool readProfileWatch(bool mountsChanged, std::vector<std::string>& changed);

// The file system type answer used from now on (nullptr: statfs).
void useFileSystemTypeProbe(FileSystemTypeProbe probe);
