#include "config/settings.h"

#include <cstring>

#include "platform/platform.h"
#include "support/settings_path.h"

int resolveBesideSettings(char* path) {
  if (path[0] == '\0' || isAbsolutePath(path)) return 0;
  size_t directory = static_cast<size_t>(settingsDirectoryLength(settingsPath));
  size_t length = std::strlen(path);
  if (directory + length > kPathFieldSize - 1) return 1;
  std::memmove(path + directory, path, length + 1);
  std::memcpy(path, settingsPath, directory);
  return 0;
}
