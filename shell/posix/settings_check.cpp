#include "shell/posix/settings_check.h"

#include <cstdio>

#include "platform/posix/ini_text.h"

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
