#include "config/settings.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "relay/client.h"
#include "platform/profile.h"
#include "support/settings_path.h"
#include "support/text.h"

int resolveBesideSettings(char* path) {
  if (path[0] == '\0' || isAbsolutePath(path)) return 0;
  size_t directory = static_cast<size_t>(settingsDirectoryLength(settingsPath));
  size_t length = std::strlen(path);
  if (directory + length > kPathFieldSize - 1) return 1;
  std::memmove(path + directory, path, length + 1);
  std::memcpy(path, settingsPath, directory);
  return 0;
}

namespace {

int readSetting(const char* section, const char* key, int defaultValue) {
  return readProfileInt(section, key, defaultValue, settingsPath);
}

void writeNumber(const char* section, const char* key, long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  writeProfileText(section, key, text, settingsPath);
}

}  // namespace

const char* mapPathStoredForm(const char* path) {
  int directory = settingsDirectoryLength(settingsPath);
  char prefix[kSettingsPathSize];
  std::memcpy(prefix, settingsPath, static_cast<size_t>(directory));
  prefix[directory] = '\0';
  if (equalText(prefix, path, directory) == 0) return path + directory;
  return path;
}

void loadSettings() {
  RelayOptions& o = relayOptions;
  o.port = static_cast<uint16_t>(readSetting("set", "port", 5963));
  o.maxClients = readSetting("set", "maxsocket", 5);
  o.mutualConnection = readSetting("detail", "MutualConect", 1);
  o.kindEnabled[KindRoGps] = readSetting("detail", "rogps", 1);
  o.kindEnabled[KindRagPos] = readSetting("detail", "ragpos", 1);
  o.kindEnabled[KindAcoNavi] = readSetting("detail", "aconavi", 1);
  o.forceConversion[KindRoGps] = readSetting("detail", "rogpsCompulsiveConversion", 0);
  o.forceConversion[KindRagPos] = readSetting("detail", "ragposCompulsiveConversion", 0);
  o.forceConversion[KindAcoNavi] = readSetting("detail", "aconaviCompulsiveConversion", 1);
  readProfileText("detail", "MapToMapjpIni", "", o.mapToLocalPath, kMapPathSize, settingsPath);
  readProfileText("detail", "MapjpToMapIni", "", o.localToMapPath, kMapPathSize, settingsPath);
  readProfileText("detail", "MapToMapjpSession", "", o.mapToLocalSection, kMapSectionSize,
                  settingsPath);
  readProfileText("detail", "MapjpToMapSession", "", o.localToMapSection, kMapSectionSize,
                  settingsPath);
  resolveBesideSettings(o.mapToLocalPath);
  resolveBesideSettings(o.localToMapPath);
}

void saveSettings() {
  const RelayOptions& o = relayOptions;
  writeNumber("set", "port", o.port);
  writeNumber("set", "maxsocket", o.maxClients);
  writeNumber("detail", "mutualconect", o.mutualConnection);
  writeNumber("detail", "rogps", o.kindEnabled[KindRoGps]);
  writeNumber("detail", "ragpos", o.kindEnabled[KindRagPos]);
  writeNumber("detail", "aconavi", o.kindEnabled[KindAcoNavi]);
  writeProfileText("detail", "MapToMapjpSession", o.mapToLocalSection, settingsPath);
  writeProfileText("detail", "MapjpToMapSession", o.localToMapSection, settingsPath);
  writeProfileText("detail", "MapToMapjpIni", mapPathStoredForm(o.mapToLocalPath), settingsPath);
  writeProfileText("detail", "MapjpToMapIni", mapPathStoredForm(o.localToMapPath), settingsPath);
}

int readDebugSwitch() { return readSetting("set", "debug", 0) == kDebugModeValue ? 1 : 0; }
