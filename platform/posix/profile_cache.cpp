#include "platform/posix/profile_cache.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/posix/ini_text.h"
#include "platform/posix/internal.h"
#include "platform/posix/posix.h"
#include "platform/posix/profile_index.h"
#include "platform/posix/profile_watch.h"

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
// notifications (profile_watch) cover the file: then it is trusted until one
// arrives.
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

// Forgets the parsed copy of path and the watches that covered it.
void forgetCached(const char* path) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (std::strcmp((*it)->path, path) == 0) {
      cache.erase(it);
      break;
    }
  }
  unwatchProfilePath(path);
}

void forgetEverything() {
  cache.clear();
  unwatchEveryProfilePath();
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
  bool watched = cached == nullptr && watchProfilePath(path);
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
    watched = watchProfilePath(path);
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
  useFileSystemTypeProbe(probe);
  // Copies trusted under the old answer are checked again.
  forgetEverything();
}

int watchProfileChanges() {
  if (profileWatchDescriptor() >= 0) return profileWatchDescriptor();
  openProfileWatch();
  // Copies made before the watch began were checked by stat(); they are
  // dropped, so every copy in use from now on is covered.
  cache.clear();
  return profileWatchDescriptor();
}

void stopWatchingProfileChanges() {
  if (profileWatchDescriptor() < 0) return;
  cache.clear();
  closeProfileWatch();
}

void takeProfileChanges(bool mountsChanged) {
  std::vector<std::string> changed;
  // Some notifications were lost, or a mount moved what paths name: nothing
  // cached can be trusted.
  if (readProfileWatch(mountsChanged, changed)) {
    forgetEverything();
    return;
  }
  for (const std::string& path : changed) forgetCached(path.c_str());
}
