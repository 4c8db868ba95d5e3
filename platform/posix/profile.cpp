// The settings-file services on Linux: our own reading and writing of INI
// files with the behaviour of the Windows profile functions.
//
// Reads go through the parsed copies kept by profile_cache. A write changes
// the one line (or adds the lines) it needs and keeps every other byte of the
// file; it goes to a new file beside the old one (beside a link's target),
// which is then moved over it, so a failure part-way never leaves a truncated
// settings file. A write that fails says so on stderr, once until a write to
// that file works again.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/ini_text.h"
#include "platform/posix/internal.h"
#include "platform/posix/posix.h"
#include "platform/posix/profile_cache.h"
#include "platform/profile.h"
#include "support/text.h"

namespace {

// The one line on stderr when the settings cannot be saved (our own text).
constexpr char kSaveFailedText[] = "設定ファイルを保存できません";

int copyOut(std::string_view text, char* out, int size) {
  int length = shiftJisCutLength(text.data(), static_cast<int>(text.size()), size - 1);
  std::memcpy(out, text.data(), static_cast<size_t>(length));
  out[length] = '\0';
  return length;
}

// Replaces the file with bytes, keeping errno of the step that failed.
// Through a symbolic link the file it points to is the one replaced, and the
// link stays. Where no file can be made beside it, the file is rewritten in
// place.
bool replaceFile(const char* path, const std::string& bytes) {
  std::string target = followLinks(path);
  struct stat old {};
  bool existed = stat(target.c_str(), &old) == 0;
  if (existed && !isProfileFile(old)) {
    // What was read as missing is not replaced: a FIFO or a device stays
    // what it is, and a file too large to read keeps its content.
    errno = S_ISREG(old.st_mode) ? EFBIG : EINVAL;
    return false;
  }
  // A read-only file stays as it is, as WritePrivateProfileString leaves it.
  if (existed && !fileTakesWrites(target.c_str(), old)) return false;
  std::string beside(target.size() + 16, '\0');
  PlatformFile out = createFileBeside(path, beside.data(), static_cast<int>(beside.size()));
  // A folder that takes no new file: the file itself is written over and cut
  // to its new length, the only way left to save it.
  bool inPlace = out == kNoFile;
  if (inPlace && !existed) return false;
  if (inPlace) out = openSharedWriteFile(target.c_str());
  if (out == kNoFile) return false;
  bool ok = writeFileBytes(out, bytes.data(), static_cast<int>(bytes.size())) == kOk;
  if (ok && inPlace) ok = setFileEndHere(out) == kOk;
  if (ok) ok = flushFile(out) == kOk;
  int error = errno;
  closeFile(out);
  if (ok && !inPlace) {
    ok = moveFileOver(beside.c_str(), path) == kOk;
    error = errno;
  }
  if (!ok && !inPlace) removeFile(beside.c_str());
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
  // The path as the system holds it, byte for byte.
  std::string line = "Error: " + utf8Line(kSaveFailedText) + ": " + path + " (" + reason + ")";
  writeConsoleErrorUtf8(line.c_str());
}

}  // namespace

int readProfileText(const char* section, const char* key, const char* defaultText, char* out,
                    int size, const char* path) {
  if (size <= 0) return 0;
  std::string_view value;
  if (lookUpProfileValue(path, section, key, value)) return copyOut(value, out, size);
  // The default loses its trailing blanks, as with the Windows functions.
  std::string_view fallback(defaultText != nullptr ? defaultText : "");
  while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
  return copyOut(fallback, out, size);
}

int readProfileInt(const char* section, const char* key, int defaultValue, const char* path) {
  // Read as the Windows functions do: the text of at most 29 bytes, read as
  // an integer.
  char text[30];
  if (readProfileText(section, key, "", text, sizeof text, path) == 0) return defaultValue;
  return iniInteger(text);
}

void writeProfileText(const char* section, const char* key, const char* text, const char* path) {
  std::string_view sectionName = trimIniBlanks(section);
  std::string_view keyName = trimIniBlanks(key);
  if (path[0] == '\0' || keyName.empty()) return;
  forgetProfileCopy(path);
  std::string bytes;
  readProfileFile(path, bytes);  // a missing file is an empty one
  noteWriteResult(path, replaceFile(path, withIniValue(bytes, sectionName, keyName, text)));
}
