#include "config/settings.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/profile.h"
#include "support/settings_path.h"
#include "support/text.h"

int resolveBesideSettings(char* path) {
  if (path[0] == '\0' || isAbsolutePath(path)) return kOk;
  size_t directory = static_cast<size_t>(settingsDirectoryLength(settingsPath));
  size_t length = std::strlen(path);
  if (directory + length > kPathFieldSize - 1) return kErr;
  std::memmove(path + directory, path, length + 1);
  std::memcpy(path, settingsPath, directory);
  return kOk;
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

namespace {

int& numberField(RelayOptions& options, const SettingKey& row) {
  return *reinterpret_cast<int*>(reinterpret_cast<char*>(&options) + row.field);
}

uint16_t& portField(RelayOptions& options, const SettingKey& row) {
  return *reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(&options) + row.field);
}

char* textField(RelayOptions& options, const SettingKey& row) {
  return reinterpret_cast<char*>(&options) + row.field;
}

bool& presenceField(RelayOptions& options, const SettingKey& row) {
  return *reinterpret_cast<bool*>(reinterpret_cast<char*>(&options) + row.presence);
}

// Whether the file holds the key at all, whatever its value.
bool keyInFile(const SettingKey& row) {
  char value[4];
  return readProfileText(row.section, row.key, "\x01", value, sizeof value, settingsPath) != 1 ||
         value[0] != '\x01';
}

std::string& longTextField(RelayOptions& options, const SettingKey& row) {
  return *reinterpret_cast<std::string*>(reinterpret_cast<char*>(&options) + row.field);
}

// The whole value, however long, up to row.size - 1 bytes: read into a buffer
// that grows until the value no longer fills it. A value that still fills
// the largest one may have been cut; its reader must see that by its length.
void readLongText(const SettingKey& row, std::string& out) {
  std::vector<char> buffer;
  for (int size = 1024;; size = size > row.size / 2 ? row.size : size * 2) {
    buffer.resize(static_cast<size_t>(size));
    int length = readProfileText(row.section, row.key, "", buffer.data(), size, settingsPath);
    if (length < size - 1 || size >= row.size) {
      out.assign(buffer.data(), static_cast<size_t>(length));
      return;
    }
  }
}

}  // namespace

RelayOptions defaultRelayOptions() {
  // Texts start empty; kindEnabled[0], forceConversion[0] and debugMode stay 0.
  RelayOptions options{};
  for (const SettingKey& row : kSettingKeys) {
    if (row.type == kSettingNumber) numberField(options, row) = row.defaultValue;
    if (row.type == kSettingPort) portField(options, row) = static_cast<uint16_t>(row.defaultValue);
  }
  return options;
}

int loadSettings() { return loadSettingsInto(relayOptions); }

int loadSettingsInto(RelayOptions& o) {
  for (const SettingKey& row : kSettingKeys) {
    if ((row.flags & kSettingWrittenWhenSet) != 0) presenceField(o, row) = keyInFile(row);
    switch (row.type) {
      case kSettingNumber:
        numberField(o, row) = readSetting(row.section, row.key, row.defaultValue);
        break;
      case kSettingPort:
        portField(o, row) =
            static_cast<uint16_t>(readSetting(row.section, row.key, row.defaultValue));
        break;
      case kSettingText:
      case kSettingMapPath:
        readProfileText(row.section, row.key, "", textField(o, row), row.size, settingsPath);
        if (row.type == kSettingMapPath) resolveBesideSettings(textField(o, row));
        break;
      case kSettingLongText:
        readLongText(row, longTextField(o, row));
        break;
    }
  }
  int storedLimit = o.maxClients;
  o.maxClients = boundedClientLimit(o.maxClients);
  return storedLimit;
}

namespace {

// A key only the user writes still holds its default.
bool atDefault(RelayOptions& o, const SettingKey& row) {
  switch (row.type) {
    case kSettingNumber:
      return numberField(o, row) == row.defaultValue;
    case kSettingPort:
      return portField(o, row) == static_cast<uint16_t>(row.defaultValue);
    case kSettingText:
    case kSettingMapPath:
      return textField(o, row)[0] == '\0';
    case kSettingLongText:
      return longTextField(o, row).empty();
  }
  return true;
}

void saveKeys(bool userWrittenToo) {
  RelayOptions& o = relayOptions;
  for (const SettingKey& row : kSettingKeys) {
    if ((row.flags & kSettingUserWritten) != 0 && (!userWrittenToo || atDefault(o, row))) continue;
    if ((row.flags & kSettingWrittenWhenSet) != 0 && !presenceField(o, row) && atDefault(o, row))
      continue;
    const char* key = row.savedKey != nullptr ? row.savedKey : row.key;
    switch (row.type) {
      case kSettingNumber:
        writeNumber(row.section, key, numberField(o, row));
        break;
      case kSettingPort:
        writeNumber(row.section, key, portField(o, row));
        break;
      case kSettingText:
        writeProfileText(row.section, key, textField(o, row), settingsPath);
        break;
      case kSettingMapPath:
        writeProfileText(row.section, key, mapPathStoredForm(textField(o, row)), settingsPath);
        break;
      case kSettingLongText:
        writeProfileText(row.section, key, longTextField(o, row).c_str(), settingsPath);
        break;
    }
  }
}

}  // namespace

void saveSettings() { saveKeys(false); }

void saveSettingsInUse() { saveKeys(true); }

namespace {

int readOwnMomentKey(OwnMomentKeyRow at) {
  const OwnMomentKey& row = kOwnMomentKeys[at];
  return readSetting(row.section, row.key, row.defaultValue);
}

}  // namespace

int readDebugSwitch() { return readOwnMomentKey(kDebugKey) == kDebugModeValue ? 1 : 0; }

int readLogMode() { return readOwnMomentKey(kLogModeKey); }

void saveLogMode(int mode) {
  const OwnMomentKey& row = kOwnMomentKeys[kLogModeKey];
  writeNumber(row.section, row.key, mode);
}

int readLogBoundMiB() { return readOwnMomentKey(kLogBoundKey); }
