#include "shell/posix/settings_check.h"

#include <cstdio>

#include "platform/posix/ini_text.h"
#include "support/text.h"

namespace {

void putReason(char* out, const char* reason) {
  std::snprintf(out, kSettingsReasonSize, "%s", reason);
}

// The value of a key in the file's first [set], or false when it has none
// (a line without '=' is no value, as for the settings-file services).
bool setValue(const IniText& ini, int section, const char* key, std::string_view& value) {
  int line = findIniKey(ini, section, key);
  if (line < 0 || !ini.lines[static_cast<size_t>(line)].hasValue) return false;
  value = iniValueOf(ini.lines[static_cast<size_t>(line)]);
  return true;
}

// A port the listener can be given by number: 1 to 65535. The digits are
// read without wrapping, so that a huge number is not taken for a small one;
// the integer reading sees only a value's first 29 bytes.
bool isListenablePort(std::string_view text) {
  if (text.size() > 29) return false;
  size_t at = text.find_first_not_of(' ');
  if (text[at] == '-') return false;
  long long value = 0;
  for (; at < text.size(); ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

bool isDecimalNumberText(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at < text.size() && text[at] == '-') ++at;
  size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at > digits && at == text.size();
}

SettingsVerdict judgeSettingsFile(SettingsFileKind kind, std::string_view bytes) {
  SettingsVerdict verdict{};
  verdict.start = kStartServesFile;
  verdict.reloadTakes = true;
  const char* notASettingsFile = nullptr;
  switch (kind) {
    case kSettingsFileMissing:
      verdict.start = kStartServesDefaults;
      verdict.reloadTakes = false;
      putReason(verdict.reloadReason, kReasonMissing);
      return verdict;
    case kSettingsFileNotRegular:
      notASettingsFile = kReasonNotRegular;
      break;
    case kSettingsFileUnreadable:
      notASettingsFile = kReasonUnreadable;
      break;
    case kSettingsFileTooLarge:
      notASettingsFile = kReasonTooLarge;
      break;
    case kSettingsFileRead:
      // Text has no zero byte: this is a binary file, or UTF-16.
      if (bytes.find('\0') != std::string_view::npos) notASettingsFile = kReasonZeroByte;
      break;
  }
  if (notASettingsFile != nullptr) {
    verdict.start = kStartFails;
    putReason(verdict.startReason, notASettingsFile);
    verdict.reloadTakes = false;
    putReason(verdict.reloadReason, notASettingsFile);
    return verdict;
  }
  if (bytes.empty()) verdict.start = kStartServesDefaults;

  IniText ini;
  ini.bytes.assign(bytes);
  splitIniLines(ini);
  int section = findIniSection(ini, "set");
  if (section < 0) {
    verdict.reloadTakes = false;
    putReason(verdict.reloadReason, kReasonNoSetSection);
    return verdict;
  }
  std::string_view value;
  for (const char* key : {"port", "maxsocket"}) {
    if (setValue(ini, section, key, value) && !isDecimalNumberText(value)) {
      verdict.reloadTakes = false;
      std::snprintf(verdict.reloadReason, kSettingsReasonSize, kReasonNotDecimal, key);
      return verdict;
    }
  }
  if (setValue(ini, section, "port", value) && !isListenablePort(value)) {
    verdict.reloadTakes = false;
    putReason(verdict.reloadReason, kReasonPortRange);
  }
  return verdict;
}

bool isShiftJisText(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte <= 0x7F || (byte >= 0xA1 && byte <= 0xDF)) {
      ++at;
    } else if (isShiftJisLeadByte(byte) && at + 1 < text.size() &&
               isShiftJisTrailByte(static_cast<unsigned char>(text[at + 1]))) {
      at += 2;
    } else {
      return false;  // 80, A0, FD..FF, or a lead byte without its trail
    }
  }
  return true;
}

namespace {

// How text reads as UTF-8: not at all, as ASCII alone, with characters of
// two bytes at most, or with one of three bytes or more.
enum Utf8Reading { kNotUtf8, kUtf8Ascii, kUtf8TwoBytes, kUtf8Wide };

Utf8Reading readAsUtf8(std::string_view text) {
  Utf8Reading widest = kUtf8Ascii;
  size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned long code;
    if (byte <= 0x7F) {
      ++at;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      code = byte & 0x07;
    } else {
      return kNotUtf8;
    }
    if (at + length > text.size()) return kNotUtf8;
    for (size_t i = 1; i < length; ++i) {
      unsigned char next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return kNotUtf8;
      code = (code << 6) | (next & 0x3F);
    }
    // The shortest form only, no surrogate halves, nothing past U+10FFFF.
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return kNotUtf8;
    if (length == 2 && widest == kUtf8Ascii) widest = kUtf8TwoBytes;
    if (length >= 3) widest = kUtf8Wide;
    at += length;
  }
  return widest;
}

}  // namespace

TableTextKind judgeTableText(std::string_view text) {
  Utf8Reading utf8 = readAsUtf8(text);
  // Two or three Shift-JIS characters seldom make valid UTF-8 of this kind,
  // and a one-character abbreviation never does.
  if (utf8 == kUtf8Wide) return kTableTextUtf8;
  if (isShiftJisText(text)) return kTableTextShiftJis;
  // Accented letters and the like: UTF-8 too, though no Japanese.
  return utf8 == kUtf8TwoBytes ? kTableTextUtf8 : kTableTextNotShiftJis;
}

NameTableSummary summarizeNameTable(std::string_view fileBytes, std::string_view section) {
  NameTableSummary summary{};
  IniText ini;
  ini.bytes.assign(fileBytes);
  splitIniLines(ini);
  int first = findIniSection(ini, section);
  if (first < 0) return summary;
  summary.present = true;
  int utf8Named = 0, otherNamed = 0;
  for (size_t i = static_cast<size_t>(first) + 1; i < ini.lines.size(); ++i) {
    const IniLine& line = ini.lines[i];
    if (line.kind == IniLineKind::Section) break;
    if (line.kind != IniLineKind::Entry || !line.hasValue || line.name.substr(0, 1) == ";")
      continue;
    ++summary.entries;
    std::string_view text(ini.bytes.data() + line.start, line.end - line.start);
    int number = static_cast<int>(i) + 1;
    switch (judgeTableText(text)) {
      case kTableTextShiftJis:
        break;
      case kTableTextUtf8:
        if (summary.utf8Lines++ < kTableLinesNamed) summary.utf8At[utf8Named++] = number;
        break;
      case kTableTextNotShiftJis:
        if (summary.otherLines++ < kTableLinesNamed) summary.otherAt[otherNamed++] = number;
        break;
    }
  }
  return summary;
}

namespace {

// The permission bits (4 read, 2 write) a user with `uid` and the one group
// `gid` has on the file, as the kernel chooses them; root has all.
unsigned accessOf(const FileOwner& file, unsigned uid, unsigned gid) {
  if (uid == 0) return 07;
  if (uid == file.uid) return (file.mode >> 6) & 07;
  if (gid == file.gid) return (file.mode >> 3) & 07;
  return file.mode & 07;
}

}  // namespace

int judgeOwnership(const FileOwner& file, const FileOwner& folder) {
  int flags = kOwnershipFine;
  if (file.uid != folder.uid) flags |= kOwnerIsNotFolders;
  if ((accessOf(file, folder.uid, folder.gid) & 04) == 0) flags |= kFolderOwnerCannotRead;
  return flags;
}

std::string ownershipWarning(const char* path, const FileOwner& file, const FileOwner& folder) {
  int flags = judgeOwnership(file, folder);
  if (flags == kOwnershipFine) return std::string();
  char text[160];
  std::string warning = "warning: ";
  warning += path;
  if ((flags & kOwnerIsNotFolders) != 0) {
    std::snprintf(text, sizeof text, " is owned by uid %u, its folder by uid %u", file.uid,
                  folder.uid);
    warning += text;
  }
  if ((flags & kFolderOwnerCannotRead) != 0) {
    std::snprintf(text, sizeof text, "%s uid %u may not read it (mode %04o)",
                  (flags & kOwnerIsNotFolders) != 0 ? ", and" : ":", folder.uid, file.mode & 07777);
    warning += text;
  }
  // The relay runs as the folder's owner. Its save at the stop replaces the
  // file only where the owner's write bit is set and the relay may write it.
  bool saves = (file.mode & 0200) != 0 && (accessOf(file, folder.uid, folder.gid) & 02) != 0;
  if ((flags & kFolderOwnerCannotRead) != 0)
    warning += saves ? ": the relay cannot read it" : ": the relay can neither read it nor save it";
  else if (!saves)
    warning += ": the relay cannot save it at its stop";
  warning += "; see \"Changing the settings: reload\" in hosts.md";
  return warning;
}
