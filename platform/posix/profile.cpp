// The settings-file services on Linux: our own reading and writing of INI
// files with the behaviour of the Windows profile functions.
//
// Every call sees the file as it is now: a parsed copy is reused only while
// the file's identity, size and times are unchanged, or, while the event loop
// takes in change notifications, until one says the file changed. The text is Shift-JIS and is walked
// character by character, so that the second byte of a double-byte character
// (which may be '[', ']', '\' or an ASCII letter) is never taken for syntax and
// never case-folded. Only ASCII letters in section and key names match
// regardless of case. A write changes the one line (or adds the lines) it
// needs and keeps every other byte of the file; it goes to a temporary file
// beside the old one (beside a link's target), which is then renamed over it,
// so a failure part-way never leaves a truncated settings file. A write that
// fails says so on stderr, once until a write to that file works again.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/profile.h"
#include "support/text.h"

namespace {

// The one line on stderr when the settings cannot be saved (our own text).
constexpr char kSaveFailedText[] = "設定ファイルを保存できません";

// The blanks the Windows functions strip around names and values (0x1A is the
// old DOS end-of-file mark, which they treat as a blank too).
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1A; }

std::string_view trim(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && isBlank(s[begin])) ++begin;
  while (end > begin && isBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names are equal when they are the same characters, ASCII letters compared
// regardless of case; both bytes of a double-byte character compare exactly.
bool namesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  while (i < a.size()) {
    if (isShiftJisLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      i += 2;
      continue;
    }
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    ++i;
  }
  return true;
}

// The last ']' of a line that is a real bracket, not a second byte.
size_t lastClosingBracket(std::string_view s) {
  size_t found = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    if (isShiftJisLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (s[i] == ']') found = i;
    ++i;
  }
  return found;
}

enum class LineKind { Blank, Section, Entry };

struct Line {
  size_t start;        // first byte of the line
  size_t end;          // one past its last byte, line break excluded
  size_t next;         // first byte of the following line
  LineKind kind;
  std::string_view name;   // section or key name, blanks removed
  std::string_view value;  // the value, blanks removed (entries with '=' only)
  bool hasValue;           // an entry line holding '='
};

struct IniText {
  std::string bytes;
  std::vector<Line> lines;
};

// What identifies one state of a file: a write (ours renames a new file into
// place) or an edit from outside changes at least one of these.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
  timespec changed;
};

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// The largest settings or table file read; a bigger one counts as missing,
// so a path pointed at something huge cannot take all the memory.
constexpr off_t kLargestFile = 16 * 1024 * 1024;

// Only a plain file of a sensible size is a settings file or a table: a FIFO
// (which would hold the relay in open() or read()), a device such as
// /dev/zero or a folder counts as missing.
bool isReadableFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size <= kLargestFile;
}

// The whole file, or false when it cannot be read (a missing file among them).
bool readWholeFile(const char* path, std::string& out, FileIdentity* identity = nullptr) {
  if (path[0] == '\0') return false;
  // Without blocking, so that a FIFO put in the file's place cannot hold the
  // relay before fstat tells what it is.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !isReadableFile(st)) {
    close(fd);
    return false;
  }
  if (identity != nullptr) *identity = identityOf(st);
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    // A file that grows while it is read is cut off at the bound as well.
    if (out.size() > static_cast<size_t>(kLargestFile)) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Splits the text into lines: a line ends at CR LF, at LF or at a lone CR,
// as for the Windows functions.
void splitLines(IniText& ini) {
  const std::string& b = ini.bytes;
  size_t pos = 0;
  while (pos < b.size()) {
    Line line{};
    line.start = pos;
    size_t end = pos;
    while (end < b.size() && b[end] != '\r' && b[end] != '\n') ++end;
    line.end = end;
    if (end < b.size() && b[end] == '\r' && end + 1 < b.size() && b[end + 1] == '\n')
      line.next = end + 2;
    else
      line.next = end < b.size() ? end + 1 : end;

    std::string_view content = trim(std::string_view(b).substr(pos, end - pos));
    if (content.empty()) {
      line.kind = LineKind::Blank;
    } else {
      size_t bracket = content[0] == '[' ? lastClosingBracket(content) : std::string_view::npos;
      if (bracket != std::string_view::npos) {
        // Whatever follows the closing bracket is not part of the name.
        line.kind = LineKind::Section;
        line.name = trim(content.substr(1, bracket - 1));
      } else {
        line.kind = LineKind::Entry;
        // '=' is never the second byte of a double-byte character.
        size_t equals = content.find('=');
        if (equals == std::string_view::npos) {
          line.name = content;
        } else {
          line.name = trim(content.substr(0, equals));
          line.value = trim(content.substr(equals + 1));
          line.hasValue = true;
        }
      }
    }
    ini.lines.push_back(line);
    pos = line.next;
  }
}

bool loadIni(const char* path, IniText& ini) {
  if (!readWholeFile(path, ini.bytes)) return false;
  splitLines(ini);
  return true;
}

// Index of the first section line with that name, or -1.
int findSection(const IniText& ini, std::string_view name) {
  for (size_t i = 0; i < ini.lines.size(); ++i)
    if (ini.lines[i].kind == LineKind::Section && namesEqual(ini.lines[i].name, name))
      return static_cast<int>(i);
  return -1;
}

// Index of the first entry of that key in the section starting at line
// `section`, or -1. Only the first section of a name is searched.
int findKey(const IniText& ini, int section, std::string_view key) {
  for (size_t i = static_cast<size_t>(section) + 1; i < ini.lines.size(); ++i) {
    const Line& line = ini.lines[i];
    if (line.kind == LineKind::Section) break;
    if (line.kind == LineKind::Entry && namesEqual(line.name, key)) return static_cast<int>(i);
  }
  return -1;
}

// The value as the Windows functions return it: one pair of matching single
// or double quotes around it is removed.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
      value[value.size() - 1] == value[0])
    return value.substr(1, value.size() - 2);
  return value;
}

// A zero byte in the file ends the text, as it does for any C string.
std::string_view beforeZeroByte(std::string_view text) {
  if (text.empty()) return text;  // a key without '=' has no bytes to look at
  return text.substr(0, strnlen(text.data(), text.size()));
}

int copyOut(std::string_view text, char* out, int size) {
  int length = shiftJisCutLength(text.data(), static_cast<int>(text.size()), size - 1);
  std::memcpy(out, text.data(), static_cast<size_t>(length));
  out[length] = '\0';
  return length;
}

// Names as the index keys them: ASCII letters lower-cased, double-byte
// characters kept as they are.
void foldInPlace(char* text, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (isShiftJisLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < size) {
      i += 2;
      continue;
    }
    text[i] = foldAscii(text[i]);
    ++i;
  }
}

std::string foldName(std::string_view name) {
  std::string folded(name);
  foldInPlace(folded.data(), folded.size());
  return folded;
}

// The folded name in buffer when it fits there, else in spare.
std::string_view foldInto(std::string_view name, char* buffer, size_t size, std::string& spare) {
  if (name.size() > size) {
    spare = foldName(name);
    return spare;
  }
  std::memcpy(buffer, name.data(), name.size());
  foldInPlace(buffer, name.size());
  return std::string_view(buffer, name.size());
}

// The entries of a file's first section of each name, in one flat table. A
// lookup in a table nobody touched for a second (the usual case: one report a
// second per client, with the kernel's work between) pays for every line of
// memory it touches, so a cell holds the folded key and the value themselves
// when they fit, as most do: a lookup then touches one cell.
struct IndexCell {
  uint32_t hash;  // of section number and folded key; 0 marks an empty cell
  uint32_t section;
  uint32_t keyLength;
  uint32_t valueLength;
  uint32_t spareOffset;  // when not held here: where key and value are in spare
  uint8_t hasValue;      // the line holds '='
  uint8_t held;          // key and value are in bytes
  char bytes[42];
};
static_assert(sizeof(IndexCell) == 64, "one cell, one cache line");

// Section names are looked up by string_view, folded into a buffer on the
// stack instead of a new string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct FlatIndex {
  std::vector<IndexCell> cells;  // a power of two, at most half full
  std::string spare;             // keys and values too long for their cell
  std::unordered_map<std::string, uint32_t, NameHash, NameEqual> sections;  // folded name -> number
};

uint32_t entryHash(uint32_t section, std::string_view foldedKey) {
  uint32_t h = 2166136261u ^ (section * 0x9E3779B9u);
  for (char c : foldedKey) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h != 0 ? h : 1;
}

std::string_view cellKey(const FlatIndex& index, const IndexCell& cell) {
  const char* base = cell.held ? cell.bytes : index.spare.data() + cell.spareOffset;
  return std::string_view(base, cell.keyLength);
}

std::string_view cellValue(const FlatIndex& index, const IndexCell& cell) {
  const char* base = cell.held ? cell.bytes : index.spare.data() + cell.spareOffset;
  return std::string_view(base + cell.keyLength, cell.valueLength);
}

const IndexCell* findCell(const FlatIndex& index, uint32_t section, std::string_view foldedKey) {
  if (index.cells.empty()) return nullptr;
  uint32_t hash = entryHash(section, foldedKey);
  size_t mask = index.cells.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const IndexCell& cell = index.cells[at];
    if (cell.hash == 0) return nullptr;
    if (cell.hash == hash && cell.section == section && cellKey(index, cell) == foldedKey)
      return &cell;
  }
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
  FlatIndex index;
};

void buildIndex(CachedFile& file, const IniText& ini) {
  struct Entry {
    uint32_t section;
    std::string key;
    std::string_view value;
    bool hasValue;
  };
  std::vector<Entry> entries;
  FlatIndex& index = file.index;
  bool inFirst = false;
  uint32_t section = 0;
  for (const Line& line : ini.lines) {
    if (line.kind == LineKind::Section) {
      auto inserted = index.sections.try_emplace(foldName(line.name),
                                                 static_cast<uint32_t>(index.sections.size()));
      // Only the first section of a name is ever searched.
      inFirst = inserted.second;
      section = inserted.first->second;
    } else if (line.kind == LineKind::Entry && inFirst) {
      entries.push_back({section, foldName(line.name), beforeZeroByte(unquote(line.value)),
                         line.hasValue});
    }
  }
  size_t size = 8;
  while (size < entries.size() * 2) size *= 2;
  index.cells.assign(size, IndexCell{});
  size_t mask = size - 1;
  for (const Entry& entry : entries) {
    // The first entry of a key is the one found.
    if (findCell(index, entry.section, entry.key) != nullptr) continue;
    IndexCell cell{};
    cell.hash = entryHash(entry.section, entry.key);
    cell.section = entry.section;
    cell.keyLength = static_cast<uint32_t>(entry.key.size());
    cell.valueLength = static_cast<uint32_t>(entry.value.size());
    cell.hasValue = entry.hasValue;
    if (entry.key.size() + entry.value.size() <= sizeof cell.bytes) {
      cell.held = 1;
      std::memcpy(cell.bytes, entry.key.data(), entry.key.size());
      if (!entry.value.empty())
        std::memcpy(cell.bytes + entry.key.size(), entry.value.data(), entry.value.size());
    } else {
      cell.spareOffset = static_cast<uint32_t>(index.spare.size());
      index.spare.append(entry.key);
      index.spare.append(entry.value);
    }
    size_t at = cell.hash & mask;
    while (index.cells[at].hash != 0) at = (at + 1) & mask;
    index.cells[at] = cell;
  }
}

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
  splitLines(ini);
  buildIndex(*scratch, ini);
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
  if (stat(path, &st) != 0 || !isReadableFile(st)) {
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
  splitLines(ini);
  buildIndex(*file, ini);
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
  char folded[64];
  std::string spare;
  auto found = file.index.sections.find(foldInto(trim(section), folded, sizeof folded, spare));
  int64_t number = found == file.index.sections.end() ? -1 : found->second;
  if (section[0] != '\0' && std::strlen(section) < sizeof file.sections[0].asAsked) {
    SectionMemo& memo = file.sections[file.nextMemo];
    std::strcpy(memo.asAsked, section);
    memo.section = number;
    file.nextMemo = (file.nextMemo + 1) % kSectionMemos;
  }
  return number;
}

bool lookUpIndexed(CachedFile& file, const char* section, const char* key,
                   std::string_view& value) {
  std::string_view keyName = trim(key);
  if (keyName.empty()) return false;
  int64_t number = sectionNumber(file, section);
  if (number < 0) return false;
  char folded[128];
  std::string spare;
  const IndexCell* cell = findCell(file.index, static_cast<uint32_t>(number),
                                   foldInto(keyName, folded, sizeof folded, spare));
  if (cell == nullptr || !cell->hasValue) return false;
  value = cellValue(file.index, *cell);
  return true;
}

bool writeAll(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The last resort for a folder that takes no new file: the file itself is
// written over and cut to its new length.
bool rewriteInPlace(const std::string& target, const std::string& bytes) {
  int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
            fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) return false;
  errno = error;
  return ok;
}

// Writes the new text beside the file and renames it into place, so a failure
// part-way never leaves a truncated settings file. Through a symbolic link
// the file it points to is the one replaced, and the link stays. Where no
// file can be made beside it, the file is rewritten in place.
bool replaceFile(const char* path, const std::string& bytes) {
  std::string target = followLinks(path);
  struct stat old {};
  bool existed = stat(target.c_str(), &old) == 0;
  if (existed && !isReadableFile(old)) {
    // What was read as missing is not replaced: a FIFO or a device stays
    // what it is, and a file too large to read keeps its content.
    errno = S_ISREG(old.st_mode) ? EFBIG : EINVAL;
    return false;
  }
  // A read-only file stays as it is, as WritePrivateProfileString leaves it.
  if (existed && !fileTakesWrites(target.c_str(), old)) return false;
  std::string temporary = target + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return existed && rewriteInPlace(target, bytes);
  bool ok = writeAll(fd, bytes);
  if (ok) {
    mode_t mode;
    if (existed) {
      mode = old.st_mode & 07777;
    } else {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    ok = fsync(fd) == 0;
  }
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
  int error = errno;
  if (!ok) unlink(temporary.c_str());
  errno = error;
  return ok;
}

// The file whose last write failed: a save of many keys into a file that
// cannot be written says so once, not once a key.
std::string failedWritePath;

void noteWriteResult(const char* path, bool ok) {
  if (ok) {
    if (failedWritePath == path) failedWritePath.clear();
    return;
  }
  const char* reason = std::strerror(errno);
  if (failedWritePath == path) return;
  failedWritePath = path;
  char text[96];
  shiftJisToUtf8(kSaveFailedText, text, sizeof text, true);
  // The path as the system holds it, byte for byte.
  std::fprintf(stderr, "%s: %s: %s (%s)\n", "Error", text, path, reason);
  std::fflush(stderr);
}

}  // namespace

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

int readProfileText(const char* section, const char* key, const char* defaultText, char* out,
                    int size, const char* path) {
  if (size <= 0) return 0;
  std::string_view value;
  CachedFile* file = currentFile(path);
  if (file != nullptr && lookUpIndexed(*file, section, key, value))
    return copyOut(value, out, size);
  // The default loses its trailing blanks, as with the Windows functions.
  std::string_view fallback(defaultText != nullptr ? defaultText : "");
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  return copyOut(fallback, out, size);
}

int readProfileInt(const char* section, const char* key, int defaultValue, const char* path) {
  // Read as the Windows functions do: the text of at most 29 bytes, then an
  // optional sign, an optional 0x / 0o / 0b base prefix and the digits up to
  // the first byte that is not one; 32-bit arithmetic that wraps.
  char text[30];
  if (readProfileText(section, key, "", text, sizeof text, path) == 0) return defaultValue;
  const char* p = text;
  while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
    base = 8;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
    base = 2;
    p += 2;
  }
  uint32_t value = 0;
  for (;; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9')
      digit = static_cast<uint32_t>(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      digit = static_cast<uint32_t>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      digit = static_cast<uint32_t>(*p - 'A' + 10);
    else
      break;
    if (digit >= base) break;
    value = value * base + digit;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

namespace {

// The line break a file already uses (its first one), so that lines added to
// an LF-only file end as its own lines do; CR LF for a file that has none.
std::string lineBreakOf(const std::string& bytes) {
  size_t at = bytes.find_first_of("\r\n");
  if (at == std::string::npos) return "\r\n";
  if (bytes[at] == '\n') return "\n";
  return at + 1 < bytes.size() && bytes[at + 1] == '\n' ? "\r\n" : "\r";
}

}  // namespace

void writeProfileText(const char* section, const char* key, const char* text, const char* path) {
  std::string_view sectionName = trim(section);
  std::string_view keyName = trim(key);
  if (path[0] == '\0' || keyName.empty()) return;
  forgetCached(path);
  IniText ini;
  loadIni(path, ini);  // a missing file is an empty one
  std::string& b = ini.bytes;
  std::string entry = std::string(keyName) + "=" + text;
  const std::string lineBreak = lineBreakOf(b);

  int sectionLine = findSection(ini, sectionName);
  if (sectionLine < 0) {
    std::string added;
    if (!b.empty() && b.back() != '\n' && b.back() != '\r') added += lineBreak;
    added += "[" + std::string(sectionName) + "]" + lineBreak + entry + lineBreak;
    b += added;
    noteWriteResult(path, replaceFile(path, b));
    return;
  }

  int keyLine = findKey(ini, sectionLine, keyName);
  if (keyLine >= 0) {
    // The key keeps its spelling in the file; the line gets the new value.
    const Line& line = ini.lines[static_cast<size_t>(keyLine)];
    std::string replaced = std::string(line.name) + "=" + text;
    b.replace(line.start, line.end - line.start, replaced);
    noteWriteResult(path, replaceFile(path, b));
    return;
  }

  // A new key goes after the section's last line that is not blank, so blank
  // lines that separate it from the next section stay where they are.
  size_t last = static_cast<size_t>(sectionLine);
  for (size_t i = last + 1; i < ini.lines.size() && ini.lines[i].kind != LineKind::Section; ++i)
    if (ini.lines[i].kind != LineKind::Blank) last = i;
  const Line& after = ini.lines[last];
  std::string added;
  if (after.next == after.end) added += lineBreak;  // that line had no line break
  added += entry + lineBreak;
  b.insert(after.next, added);
  noteWriteResult(path, replaceFile(path, b));
}
