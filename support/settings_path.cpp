#include "support/settings_path.h"

#include <cstring>

#include "platform/platform.h"
#include "support/result.h"
#include "support/text.h"

char settingsPath[kSettingsPathSize];

int deriveSettingsPath(const char* programPath, char* out) {
  out[0] = '\0';
  size_t length = std::strlen(programPath);
  size_t keep;
  const char* suffix;
  if (programPathHasExtension(programPath) && length >= 3) {
    keep = length - 3;
    suffix = "ini";
  } else {
    // Too short to hold an extension, or a Linux name without one.
    keep = length;
    suffix = ".ini";
  }
  size_t total = keep + std::strlen(suffix);
  if (total > kSettingsPathSize - 1) return kErr;
  std::memcpy(out, programPath, keep);
  std::strcpy(out + keep, suffix);
  return kOk;
}

void deriveLogPath(const char* settingsPathText, char* out) {
  size_t length = std::strlen(settingsPathText);
  bool endsInIni = length >= 4 && std::strcmp(settingsPathText + length - 4, ".ini") == 0;
  if (endsInIni || logPathReplacesLastThree()) {
    size_t keep = length >= 3 ? length - 3 : 0;
    std::memcpy(out, settingsPathText, keep);
    std::strcpy(out + keep, "log");
    return;
  }
  std::memcpy(out, settingsPathText, length);
  std::strcpy(out + length, ".log");
}

int settingsDirectoryLength(const char* settingsPathText) {
  // Walk by characters: on Windows the second byte of a double-byte character
  // can be a backslash and must not end the directory.
  char separator = pathSeparator();
  int length = 0;
  int position = 0;
  while (settingsPathText[position] != '\0') {
    int step = shiftJisCharLength(settingsPathText + position);
    if (step == 1 && settingsPathText[position] == separator) length = position + 1;
    position += step;
  }
  return length;
}
