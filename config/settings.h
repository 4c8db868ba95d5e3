// The settings file: its keys, their defaults, and the rule that keeps map-table
// paths relative to the settings directory.
#pragma once

#include <cstddef>

#include "relay/allow_list.h"
#include "relay/client.h"
#include "support/log.h"

constexpr int kPathFieldSize = 256;  // map-table paths: at most 255 bytes

// How a key's value is kept in RelayOptions and in the file.
enum SettingType : int {
  kSettingNumber,   // an int field, decimal text in the file
  kSettingPort,     // the uint16_t port: the integer read keeps its low 16 bits
  kSettingText,     // a text field, stored unchanged
  kSettingLongText, // a std::string field of any length up to `size` - 1 bytes
  kSettingMapPath,  // a text field, absolute in memory, stored relative to the
                   // settings directory when it lies inside it
};

// A key that only the user writes: loadSettings reads it, saveSettings never
// writes it, so it is absent from the first-run file and stays as written.
constexpr int kSettingUserWritten = 1;
// A key written back only when the file held it when it was loaded, or when
// its value is no longer its default (the player turned it on): a first run
// still writes only the keys it always wrote.
constexpr int kSettingWrittenWhenSet = 2;

// One key of the sections `set` and `detail` that loadSettings reads.
struct SettingKey {
  const char* section;
  const char* key;       // the spelling read
  const char* savedKey;  // the spelling written, where it differs from key; else nullptr
  int flags;             // kSettingUserWritten or 0
  SettingType type;
  size_t field;      // offset of the RelayOptions field the key fills
  int size;          // text fields: their width, terminator included
  int defaultValue;  // numbers; every text defaults to empty
  // kSettingWrittenWhenSet: the bool field of RelayOptions that says the file
  // held the key.
  size_t presence = 0;
};

// Every key loadSettings reads, in the order saveSettings writes them (which
// is the order a first-run file lists them in). Both spellings of the
// mutual-connection switch reach one key: names match regardless of case.
// The keys read at moments of their own are in kOwnMomentKeys below.
inline constexpr SettingKey kSettingKeys[] = {
    {"set", "port", nullptr, 0, kSettingPort, offsetof(RelayOptions, port), 0, 5963},
    {"set", "maxsocket", nullptr, 0, kSettingNumber, offsetof(RelayOptions, maxClients), 0, 5},
    // Asking the home router for the port: off until the player turns it on.
    {"set", "upnp", nullptr, kSettingWrittenWhenSet, kSettingNumber, offsetof(RelayOptions, upnp),
     0, 0, offsetof(RelayOptions, upnpInFile)},
    // Who may connect: only a user writes it.
    {"set", "allow", nullptr, kSettingUserWritten, kSettingLongText, offsetof(RelayOptions, allow),
     kAllowTextLimit, 0},
    {"detail", "MutualConect", "mutualconect", 0, kSettingNumber,
     offsetof(RelayOptions, mutualConnection), 0, 1},
    {"detail", "rogps", nullptr, 0, kSettingNumber, offsetof(RelayOptions, kindEnabled[KindRoGps]),
     0, 1},
    {"detail", "ragpos", nullptr, 0, kSettingNumber, offsetof(RelayOptions, kindEnabled[KindRagPos]),
     0, 1},
    {"detail", "aconavi", nullptr, 0, kSettingNumber,
     offsetof(RelayOptions, kindEnabled[KindAcoNavi]), 0, 1},
    {"detail", "rogpsCompulsiveConversion", nullptr, kSettingUserWritten, kSettingNumber,
     offsetof(RelayOptions, forceConversion[KindRoGps]), 0, 0},
    {"detail", "ragposCompulsiveConversion", nullptr, kSettingUserWritten, kSettingNumber,
     offsetof(RelayOptions, forceConversion[KindRagPos]), 0, 0},
    {"detail", "aconaviCompulsiveConversion", nullptr, kSettingUserWritten, kSettingNumber,
     offsetof(RelayOptions, forceConversion[KindAcoNavi]), 0, 1},
    {"detail", "MapToMapjpSession", nullptr, 0, kSettingText,
     offsetof(RelayOptions, mapToLocalSection), kMapSectionSize, 0},
    {"detail", "MapjpToMapSession", nullptr, 0, kSettingText,
     offsetof(RelayOptions, localToMapSection), kMapSectionSize, 0},
    {"detail", "MapToMapjpIni", nullptr, 0, kSettingMapPath, offsetof(RelayOptions, mapToLocalPath),
     kMapPathSize, 0},
    {"detail", "MapjpToMapIni", nullptr, 0, kSettingMapPath, offsetof(RelayOptions, localToMapPath),
     kMapPathSize, 0},
};

// When a key of kOwnMomentKeys is read, as flags.
constexpr int kReadAtStartUp = 1;       // once, at start-up, before the log opens
constexpr int kReadAtLogOpening = 2;    // once, as the start-up sequence opens the log
constexpr int kReadAtReload = 4;        // again at each reload of the file (Linux)
constexpr int kReadByDetailDialog = 8;  // each time the detail dialog opens (Windows)
constexpr int kReadByCheck = 16;        // by the settings check (Linux)
// When one is written. None of them is written by saveSettings, so none is in
// the first-run file; without kWrittenAtDetailOk only the user writes it.
constexpr int kWrittenAtDetailOk = 1;  // at once, at the detail dialog's OK, in decimal

// One key of section `set` that loadSettings does not read: each has its own
// reader (and writer), at the moments its flags give.
struct OwnMomentKey {
  const char* section;
  const char* key;
  int defaultValue;
  int readAt;     // kReadAt... and kReadBy... flags
  int writtenAt;  // kWrittenAt... flags; 0: only the user writes it
};

// The rows of kOwnMomentKeys, by their place in it.
enum OwnMomentKeyRow : int { kLogModeKey, kLogBoundKey, kDebugKey };

// Every key read outside loadSettings. The log mode and its bound are handed
// to the log by the start-up sequence: a change at run time takes effect at the
// next start, except that a reload applies a new bound at once.
inline constexpr OwnMomentKey kOwnMomentKeys[] = {
    {"set", "log", kLogAppend, kReadAtLogOpening | kReadByDetailDialog | kReadByCheck,
     kWrittenAtDetailOk},
    {"set", "logmax", kLogBoundDefaultMiB, kReadAtLogOpening | kReadAtReload | kReadByCheck, 0},
    {"set", "debug", 0, kReadAtStartUp | kReadByCheck, 0},
};

// Makes a relative map-table path absolute against the settings directory, in
// place. An empty or absolute path is left as it is. Returns kOk, or kErr when the
// absolute path would not fit in its 256-byte field (the path is then left
// unchanged rather than cut into a different file name).
int resolveBesideSettings(char* path);

// The defaults of the settings file, from its key table: the options of a
// first run.
RelayOptions defaultRelayOptions();

// Fills relayOptions from the settings file, key by key of kSettingKeys
// (missing keys take their defaults); map-table paths are made absolute. The
// client limit is bounded (boundedClientLimit), silently: out of range it
// would refuse the start and never be saved again, so the limit served, and
// saved, is the bounded one. Returns the limit as the file gives it, so that
// the caller can say when it had to be bounded.
int loadSettings();
// The same into another record, which keeps the fields no key fills (the
// debug switch among them) as they were: a reload reads the file into a copy
// first, so that a file it refuses changes nothing.
int loadSettingsInto(RelayOptions& options);

// Writes back every key of kSettingKeys but those only the user writes:
// port, maxsocket, mutualconect, the three family switches, both map-table
// sections and both paths (relative to the settings directory when they lie
// inside it). Forced conversion, allow, debug, log and logmax are never written here.
void saveSettings();
// saveSettings and, where they differ from their defaults, the keys only the
// user writes (allow, forced conversion): for a file that is gone, so that
// the file made anew serves what was served, the same addresses let in.
void saveSettingsInUse();

// A map-table path as the settings file stores it: the rest after the
// settings directory when it begins with it (byte for byte, letter case
// significant), otherwise the whole path.
const char* mapPathStoredForm(const char* path);

// The value of `debug` in section `set` that turns debug mode on.
constexpr int kDebugModeValue = 1;

// Debug mode from the settings file: on exactly when `debug` in section `set`
// holds kDebugModeValue. Read once, at start-up.
int readDebugSwitch();

// The log mode (`log` in section `set`) as the file holds it, kLogAppend when
// missing.
int readLogMode();
// Writes the log mode at once, as a decimal number.
void saveLogMode(int mode);
// The log's bound in MiB (`logmax` in section `set`) as the file holds it,
// kLogBoundDefaultMiB when missing; the log itself gives a negative one its
// meaning.
int readLogBoundMiB();
