#include "platform/posix/profile_cache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/posix/ini_text.h"
#include "platform/posix/posix.h"
#include "platform/posix/profile_index.h"

namespace {

constexpr off_t kLargestFile = kLargestProfileFile;

bool readWholeFile(const char* path, std::string& out, FileIdentity* identity = nullptr) {
  struct stat st {};
  if (!readPlainFile(path, out, kLargestFile, &st)) return false;
  if (identity != nullptr) *identity = identityOf(st);
  return true;
}

// The sections a file was last asked for, as the callers spelled them, so a
// lookup in one of them needs neither folding nor hashing of the section name.
struct SectionMemo {
  char asAsked[24];  // empty: unused; a longer name is not remembered
  int64_t section;   // its number, or -1: no such section
};
constexpr int kSectionMemos = 4;

// Paths are kept in the cached file itself, beside what a lookup reads next,
// so that finding a file touches no memory elsewhere. A file named by a
// longer path is read afresh on every call.
constexpr size_t kCachedPathSize = 512;

// A parsed file kept between calls, indexed by its first section of each
// name and the first entry of each key in it. It is used only while the file
// on disk is still the one it was read from, so every call still sees the
// file as it is now; the map tables are thus not parsed again for every report.
// Whether it still is, is asked with one stat() per call, unless the change
// notifications below cover the file: then it is trusted until one arrives.
struct CachedFile {
  char path[kCachedPathSize];
  SectionMemo sections[kSectionMemos];
  int nextMemo;
  bool watched;  // covered by change notifications: no stat() needed
  bool missing;  // the file does not exist (kept only while watched)
  unsigned long lastUse;
  FileIdentity identity;
  ProfileIndex index;
};

constexpr size_t kCachedFiles = 8;
std::vector<std::unique_ptr<CachedFile>> cache;
unsigned long useCounter = 0;

// ---- Change notifications ----------------------------------------------------
//
// While the event loop takes them in (watchProfileChanges), a cached file is
// checked by inotify instead of a stat() per call. The loop reads the
// notifications of a wake before it hands any socket event of that wake on, so
// a change made before a report arrived is seen when that report is read, and
// a change made before a tick is seen by every report read before that tick.
//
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
// names without a notification either: every copy is forgotten then.

enum class WatchRole { File, Folder, Ancestor };

struct ChangeWatch {
  int wd;
  WatchRole role;
  std::string name;  // Folder: the entry that matters
  std::string path;  // the cached path it covers
};

struct ChangeNotifications {
  int fd = -1;
  int mounts = -1;  // /proc/self/mountinfo: POLLPRI after a mount change
  std::vector<ChangeWatch> watches;
};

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

ChangeNotifications changes;

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                 IN_MOVE_SELF;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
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

// Forgets the parsed copy of path and the watches that covered it.
void forgetCached(const char* path) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (std::strcmp((*it)->path, path) == 0) {
      cache.erase(it);
      break;
    }
  }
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

// Puts watches on everything path's resolution depends on. True when they
// all hold, so that from now on a change to it is notified; the caller then
// reads the file. A missing file is covered by its folder's watch alone.
bool watchForChanges(const char* path) {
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
    if (ok) ok = addWatch(above.empty() ? "/" : above, kAncestorEvents, WatchRole::Ancestor, "", path);
  }
  if (!ok) forgetCached(path);
  return ok;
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

void forgetEverything() {
  cache.clear();
  if (changes.fd < 0) return;
  std::vector<int> dropped;
  for (const ChangeWatch& w : changes.watches) dropped.push_back(w.wd);
  changes.watches.clear();
  removeUnusedWatches(dropped);
}

CachedFile* findCached(const char* path) {
  for (auto& entry : cache)
    if (std::strcmp(entry->path, path) == 0) return entry.get();
  return nullptr;
}

void remember(std::unique_ptr<CachedFile> file) {
  if (cache.size() >= kCachedFiles) {
    auto oldest = cache.begin();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if ((*it)->lastUse < (*oldest)->lastUse) oldest = it;
    std::string evicted((*oldest)->path);
    forgetCached(evicted.c_str());
  }
  cache.push_back(std::move(file));
}

// A file named by a path too long to keep: parsed for this call only.
CachedFile* readUncached(const char* path) {
  static std::unique_ptr<CachedFile> scratch;
  scratch = std::make_unique<CachedFile>();
  IniText ini;
  if (!readWholeFile(path, ini.bytes, &scratch->identity)) return nullptr;
  splitIniLines(ini);
  buildProfileIndex(scratch->index, ini);
  return scratch.get();
}

// The file as it is now, parsed and indexed; nullptr when it cannot be read.
CachedFile* currentFile(const char* path) {
  if (path[0] == '\0') return nullptr;
  if (std::strlen(path) >= kCachedPathSize) return readUncached(path);
  CachedFile* cached = findCached(path);
  if (cached != nullptr && cached->watched) {
    cached->lastUse = ++useCounter;
    return cached->missing ? nullptr : cached;
  }
  // The watches go on before the file is looked at, so that no change made
  // after the look goes unnotified.
  bool watched = cached == nullptr && watchForChanges(path);
  struct stat st {};
  if (stat(path, &st) != 0 || !isProfileFile(st)) {
    if (cached != nullptr) forgetCached(path);
    if (watched) {
      // Its folder's watch tells when it appears.
      auto file = std::make_unique<CachedFile>();
      std::strcpy(file->path, path);
      file->watched = true;
      file->missing = true;
      file->lastUse = ++useCounter;
      remember(std::move(file));
    }
    return nullptr;
  }
  FileIdentity now = identityOf(st);
  if (cached != nullptr && sameIdentity(cached->identity, now)) {
    cached->lastUse = ++useCounter;
    return cached;
  }
  if (cached != nullptr) {
    forgetCached(path);
    watched = watchForChanges(path);
  }
  auto file = std::make_unique<CachedFile>();
  std::strcpy(file->path, path);
  IniText ini;
  if (!readWholeFile(path, ini.bytes, &file->identity)) {
    if (watched) forgetCached(path);
    return nullptr;
  }
  splitIniLines(ini);
  buildProfileIndex(file->index, ini);
  file->lastUse = ++useCounter;
  file->watched = watched;
  file->missing = false;
  remember(std::move(file));
  return cache.back().get();
}

// The number of the section, or -1 when the file has none of that name.

// The number of the section, or -1 when the file has none of that name.
int64_t sectionNumber(CachedFile& file, const char* section) {
  for (const SectionMemo& memo : file.sections)
    if (memo.asAsked[0] != '\0' && std::strcmp(memo.asAsked, section) == 0) return memo.section;
  int64_t number = findProfileSection(file.index, section);
  if (section[0] != '\0' && std::strlen(section) < sizeof file.sections[0].asAsked) {
    SectionMemo& memo = file.sections[file.nextMemo];
    std::strcpy(memo.asAsked, section);
    memo.section = number;
    file.nextMemo = (file.nextMemo + 1) % kSectionMemos;
  }
  return number;
}

}  // namespace

bool isProfileFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size <= kLargestFile;
}

bool readProfileFile(const char* path, std::string& out) { return readWholeFile(path, out); }

bool lookUpProfileValue(const char* path, const char* section, const char* key,
                        std::string_view& value) {
  CachedFile* file = currentFile(path);
  if (file == nullptr || trimIniBlanks(key).empty()) return false;
  int64_t number = sectionNumber(*file, section);
  if (number < 0) return false;
  return findProfileEntry(file->index, static_cast<uint32_t>(number), key, value);
}

void forgetProfileCopy(const char* path) { forgetCached(path); }

void setFileSystemTypeProbe(FileSystemTypeProbe probe) {
  fileSystemType = probe != nullptr ? probe : statfsType;
  // Copies trusted under the old answer are checked again.
  forgetEverything();
}

int mountTableDescriptor() { return changes.mounts; }

int watchProfileChanges() {
  if (changes.fd >= 0) return changes.fd;
  changes.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without the mount table no mount change would be seen: no notifications.
  if (changes.fd >= 0) changes.mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (changes.fd >= 0 && changes.mounts < 0) {
    close(changes.fd);
    changes.fd = -1;
  }

  // Copies made before the watch began were checked by stat(); they are
  // dropped, so every copy in use from now on is covered.
  cache.clear();
  return changes.fd;
}

void stopWatchingProfileChanges() {
  if (changes.fd < 0) return;
  cache.clear();
  changes.watches.clear();
  close(changes.fd);
  changes.fd = -1;
  if (changes.mounts >= 0) close(changes.mounts);
  changes.mounts = -1;
}

void takeProfileChanges(bool mountsChanged) {
  if (changes.fd < 0) return;
  pollfd ready[2] = {{changes.fd, POLLIN, 0}, {changes.mounts, POLLPRI, 0}};
  if (poll(ready, 2, 0) > 0 && (ready[1].revents & POLLPRI)) mountsChanged = true;
  if (mountsChanged) forgetEverything();
  if (!(ready[0].revents & POLLIN)) return;
  alignas(inotify_event) char buffer[4096];
  std::vector<std::string> changed;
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
  // Some notifications were lost: nothing cached can be trusted.
  if (overflowed) {
    forgetEverything();
    return;
  }
  for (const std::string& path : changed) forgetCached(path.c_str());
}
