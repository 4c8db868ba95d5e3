#include "platform/posix/profile_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// What a path's resolution depends on is watched: the file itself (edits in
// place, attribute and link-count changes, including the old file's when
// another is renamed over it), its folder's entry of that name (a file
// created, deleted or renamed into place), and every folder above being moved
// or deleted. A path with a symbolic link in it is not covered (the link could
// be pointed elsewhere unseen) and keeps the stat() per call.
//
// Only a file system of this machine tells of every change: on a network
// share (NFS, SMB, sshfs, WSL's /mnt/c) another machine's edits raise no
// notification, so a path there keeps the stat() per call too. A mount made
// or removed anywhere (over a folder of a path, say) changes what a path
// names without a notification either: the mount table says so instead.

enum class WatchRole { File, Folder, Ancestor };

struct ChangeWatch {
  int wd;
  WatchRole role;
  std::string name;  // Folder: the entry that matters
  std::string path;  // the watched path it covers
};

struct ProfileWatch {
  int fd = -1;
  int mounts = -1;  // /proc/self/mountinfo: POLLPRI after a mount change
  std::vector<ChangeWatch> watches;
};

ProfileWatch changes;

long statfsType(const char* path) {
  struct statfs info {};
  return statfs(path, &info) == 0 ? static_cast<long>(info.f_type) : -1;
}

FileSystemTypeProbe fileSystemType = statfsType;

// The types whose every change reaches inotify: those of local disks and of
// memory. ext2, ext3 and ext4 share one number.
bool notifiesEveryChange(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFu) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Folders above only matter when they go: nothing that happens inside them
// wakes the relay.
constexpr uint32_t kAncestorEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

void removeUnusedWatches(const std::vector<int>& candidates) {
  for (int wd : candidates) {
    bool used = false;
    for (const ChangeWatch& w : changes.watches) used = used || w.wd == wd;
    if (!used) inotify_rm_watch(changes.fd, wd);
  }
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool addWatch(const std::string& target, uint32_t events, WatchRole role, const std::string& name,
              const char* path) {
  int wd = inotify_add_watch(changes.fd, target.c_str(), events | IN_MASK_ADD);
  if (wd < 0) return false;
  changes.watches.push_back({wd, role, name, path});
  return true;
}

bool eventConcerns(const ChangeWatch& watch, const inotify_event& event) {
  if (event.mask & kGoneEvents) return true;
  switch (watch.role) {
    case WatchRole::File:
      return true;
    case WatchRole::Folder:
      // Without a name the event is about the folder itself (its attributes).
      return event.len == 0 || watch.name == event.name;
    case WatchRole::Ancestor:
      return false;
  }
  return true;
}

}  // namespace

bool openProfileWatch() {
  if (changes.fd >= 0) return true;
  changes.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without the mount table no mount change would be seen: no notifications.
  if (changes.fd >= 0) changes.mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (changes.fd >= 0 && changes.mounts < 0) {
    close(changes.fd);
    changes.fd = -1;
  }
  return changes.fd >= 0;
}

void closeProfileWatch() {
  if (changes.fd < 0) return;
  changes.watches.clear();
  close(changes.fd);
  changes.fd = -1;
  if (changes.mounts >= 0) close(changes.mounts);
  changes.mounts = -1;
}

int profileWatchDescriptor() { return changes.fd; }

int mountTableDescriptor() { return changes.mounts; }

bool watchProfilePath(const char* path) {
  if (changes.fd < 0) return false;
  std::string absolute = path;
  if (absolute[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    absolute = std::string(cwd) + "/" + absolute;
  }
  size_t slash = absolute.rfind('/');
  std::string name = absolute.substr(slash + 1);
  std::string folder = absolute.substr(0, slash);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (name.empty()) return false;
  if (isSymbolicLink(absolute)) return false;
  std::string folderPath = folder.empty() ? "/" : folder;
  if (!notifiesEveryChange(fileSystemType(folderPath.c_str()))) return false;
  // A file mounted over its own name may lie on another file system.
  if (access(absolute.c_str(), F_OK) == 0 && !notifiesEveryChange(fileSystemType(absolute.c_str())))
    return false;

  bool ok = true;
  struct stat st {};
  if (stat(absolute.c_str(), &st) == 0)
    ok = addWatch(absolute, kFileEvents, WatchRole::File, "", path);
  ok = ok && addWatch(folder.empty() ? "/" : folder, kFolderEvents, WatchRole::Folder, name, path);
  for (std::string above = folder; ok && !above.empty();) {
    if (isSymbolicLink(above)) ok = false;
    above.erase(above.rfind('/'));
    while (!above.empty() && above.back() == '/') above.pop_back();
    if (ok)
      ok = addWatch(above.empty() ? "/" : above, kAncestorEvents, WatchRole::Ancestor, "", path);
  }
  if (!ok) unwatchProfilePath(path);
  return ok;
}

void unwatchProfilePath(const char* path) {
  if (changes.fd < 0) return;
  std::vector<int> dropped;
  for (auto it = changes.watches.begin(); it != changes.watches.end();) {
    if (it->path == path) {
      dropped.push_back(it->wd);
      it = changes.watches.erase(it);
    } else {
      ++it;
    }
  }
  removeUnusedWatches(dropped);
}

void unwatchEveryProfilePath() {
  if (changes.fd < 0) return;
  std::vector<int> dropped;
  for (const ChangeWatch& w : changes.watches) dropped.push_back(w.wd);
  changes.watches.clear();
  removeUnusedWatches(dropped);
}

bool readProfileWatch(bool mountsChanged, std::vector<std::string>& changed) {
  if (changes.fd < 0) return false;
  pollfd ready[2] = {{changes.fd, POLLIN, 0}, {changes.mounts, POLLPRI, 0}};
  if (poll(ready, 2, 0) > 0 && (ready[1].revents & POLLPRI)) mountsChanged = true;
  // After a mount change every path is suspect: what has arrived besides
  // concerns nobody.
  if (mountsChanged) unwatchEveryProfilePath();
  if (!(ready[0].revents & POLLIN)) return mountsChanged;
  alignas(inotify_event) char buffer[4096];
  bool overflowed = false;
  for (;;) {
    ssize_t n = read(changes.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        overflowed = true;
        continue;
      }
      for (const ChangeWatch& watch : changes.watches)
        if (watch.wd == event->wd && eventConcerns(watch, *event)) changed.push_back(watch.path);
    }
  }
  return mountsChanged || overflowed;
}

void useFileSystemTypeProbe(FileSystemTypeProbe probe) {
  fileSystemType = probe != nullptr ? probe : statfsType;
}
