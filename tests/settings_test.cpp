#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "config/settings.h"
#include "first_run_settings.h"
#include "platform_test_support.h"
#include "platform/profile.h"
#include "relay/client.h"
#include "support/log.h"
#include "support/settings_path.h"
#include "test_files.h"

namespace {

constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// A settings file in a directory of its own, made the process's settings
// path for the test; relayOptions and the path are put back afterwards.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOptions_ = relayOptions;
    std::strcpy(savedPath_, settingsPath);
    std::strcpy(settingsPath, file_.c_str());
    relayOptions = defaultRelayOptions();
  }
  void TearDown() override {
    relayOptions = savedOptions_;
    std::strcpy(settingsPath, savedPath_);
  }
  std::string value(const char* section, const char* key) {
    char out[300];
    readProfileText(section, key, "<missing>", out, sizeof out, file_.c_str());
    return out;
  }
  std::string inDir(const std::string& relative) {
    std::string path = dir_.root() + kSeparator + relative;
    for (char& c : path)
      if (c == '/' || c == '\\') c = kSeparator;
    return path;
  }

  TempDir dir_;
  std::string file_ = dir_.path("relay.ini");
  RelayOptions savedOptions_;
  char savedPath_[kSettingsPathSize];
};

void expectFirstRunOptions(const RelayOptions& o, const char* label) {
  EXPECT_EQ(5963, o.port) << label;
  EXPECT_EQ(5, o.maxClients) << label;
  EXPECT_EQ(1, o.mutualConnection) << label;
  const int enabled[] = {0, 1, 1, 1};
  const int forced[] = {0, 0, 0, 1};
  for (int kind = 0; kind < kKindCount; ++kind) {
    EXPECT_EQ(enabled[kind], o.kindEnabled[kind]) << label << " kind " << kind;
    EXPECT_EQ(forced[kind], o.forceConversion[kind]) << label << " kind " << kind;
  }
  EXPECT_STREQ("", o.mapToLocalPath) << label;
  EXPECT_STREQ("", o.localToMapPath) << label;
  EXPECT_STREQ("", o.mapToLocalSection) << label;
  EXPECT_STREQ("", o.localToMapSection) << label;
  EXPECT_EQ(0, o.debugMode) << label;
}

TEST_F(Settings, FirstRunTakesEveryDefault) {
  relayOptions = RelayOptions{};
  relayOptions.port = 1;  // whatever was there before is replaced
  relayOptions.maxClients = 99;
  loadSettings();
  expectFirstRunOptions(relayOptions, "loaded from no file");
  expectFirstRunOptions(defaultRelayOptions(), "defaultRelayOptions");
}

TEST_F(Settings, FirstRunFileListsTheKeysInSaveOrder) {
  loadSettings();
  saveSettings();
  std::string text = readFile(file_);
  // The section lines and the keys, in save order.
  std::vector<std::string> order;
  for (size_t i = 0; i < std::size(kFirstRunKeys); ++i) {
    const FirstRunKey& row = kFirstRunKeys[i];
    if (i == 0 || std::strcmp(kFirstRunKeys[i - 1].section, row.section) != 0)
      order.push_back(std::string("[") + row.section + "]");
    order.push_back(std::string(row.key) + "=");
  }
  size_t previous = 0;
  for (const std::string& line : order) {
    size_t at = text.find(line);
    ASSERT_NE(std::string::npos, at) << line << " in " << visible(text);
    EXPECT_GE(at, previous) << line << " in " << visible(text);
    previous = at;
  }
}

TEST(SettingKeys, ASecondSpellingDiffersOnlyInLetterCase) {
  for (const SettingKey& row : kSettingKeys) {
    if (row.savedKey == nullptr) continue;
    EXPECT_STRCASEEQ(row.key, row.savedKey) << row.key;
    EXPECT_STRNE(row.key, row.savedKey) << row.key << ": a second spelling only where it differs";
  }
}

TEST_F(Settings, SaveWritesTheRelayKeysAndNoOthers) {
  loadSettings();
  saveSettings();
  for (const FirstRunKey& row : kFirstRunKeys)
    EXPECT_EQ(row.value, value(row.section, row.key)) << row.key;
  for (const char* key : kKeysNeverWritten) {
    EXPECT_EQ("<missing>", value("set", key)) << key;
    EXPECT_EQ("<missing>", value("detail", key)) << key;
  }
}

// The router switch is written back only when the file has it or its value
// left the default: a first run's file stays as it always was.
TEST_F(Settings, TheRouterSwitchIsWrittenOnlyWhenTheFileHasItOrItIsOn) {
  struct Row {
    const char* stored;  // nullptr: no key in the file
    int turnedTo;        // -1: left as loaded
    int loaded;
    const char* saved;
  };
  const Row rows[] = {
      {nullptr, -1, 0, "<missing>"},
      {nullptr, 1, 0, "1"},
      {"0", -1, 0, "0"},
      {"1", -1, 1, "1"},
      {"1", 0, 1, "0"},
      {"7", -1, 7, "7"},
  };
  for (const Row& row : rows) {
    removeFile(file_.c_str());
    if (row.stored != nullptr) writeProfileText("set", "upnp", row.stored, file_.c_str());
    relayOptions = defaultRelayOptions();
    loadSettings();
    const char* label = row.stored != nullptr ? row.stored : "(none)";
    EXPECT_EQ(row.loaded, relayOptions.upnp) << label;
    if (row.turnedTo >= 0) relayOptions.upnp = row.turnedTo;
    saveSettings();
    EXPECT_EQ(row.saved, value("set", "upnp")) << label << " turned to " << row.turnedTo;
  }
}

TEST_F(Settings, AClientLimitOutOfRangeIsBoundedAndSavedBounded) {
  struct Row {
    const char* stored;
    int served;
    const char* saved;
  };
  const Row rows[] = {
      {"10000", 10000, "10000"},      {"10001", 10000, "10000"},
      {"2147483647", 10000, "10000"}, {"0", 0, "0"},
      {"-1", 0, "0"},                 {"-2147483648", 0, "0"},
  };
  for (const Row& row : rows) {
    writeFile(file_, std::string("[set]\r\nmaxsocket=") + row.stored + "\r\n");
    loadSettings();
    EXPECT_EQ(row.served, relayOptions.maxClients) << row.stored;
    saveSettings();
    EXPECT_EQ(row.saved, value("set", "maxsocket")) << row.stored;
  }
}

TEST_F(Settings, TheAccessListIsReadAndNeverWritten) {
  writeFile(file_, "[set]\r\nallow= 192.168.0.0/16, 203.0.113.7 \r\nmaxsocket=5\r\n");
  loadSettings();
  EXPECT_EQ("192.168.0.0/16, 203.0.113.7", relayOptions.allow);
  relayOptions.allow = "10.0.0.1";
  saveSettings();
  EXPECT_EQ("192.168.0.0/16, 203.0.113.7", value("set", "allow"));
  EXPECT_EQ(std::string::npos, readFile(file_).find("10.0.0.1")) << visible(readFile(file_));
}

// For a file that is gone: the keys only the user writes go in too where
// they are not at their default, so the next start serves what this one did.
TEST_F(Settings, SavingTheValuesInUseAddsTheUserKeysAwayFromTheirDefaults) {
  writeFile(file_,
            "[set]\r\nport=6000\r\nallow=127.0.0.1, 192.0.2.0/24\r\n[detail]\r\n"
            "rogps=0\r\nragposCompulsiveConversion=1\r\naconaviCompulsiveConversion=0\r\n"
            "rogpsCompulsiveConversion=0\r\n");
  loadSettings();
  std::filesystem::remove(file_);
  saveSettingsInUse();
  const char* expected[][3] = {
      {"set", "port", "6000"},
      {"set", "maxsocket", "5"},
      {"set", "allow", "127.0.0.1, 192.0.2.0/24"},
      {"detail", "mutualconect", "1"},
      {"detail", "rogps", "0"},
      {"detail", "ragposCompulsiveConversion", "1"},
      {"detail", "aconaviCompulsiveConversion", "0"},
      {"detail", "rogpsCompulsiveConversion", "<missing>"},
      {"detail", "MapToMapjpIni", ""},
  };
  for (const auto& row : expected) EXPECT_EQ(row[2], value(row[0], row[1])) << row[1];
  // The keys of their own moments are not the relay options'.
  for (const char* key : {"log", "logmax", "debug"})
    EXPECT_EQ("<missing>", value("set", key)) << key;

  // At every default it writes what a first run writes.
  relayOptions = defaultRelayOptions();
  std::filesystem::remove(file_);
  saveSettingsInUse();
  for (const FirstRunKey& row : kFirstRunKeys)
    EXPECT_EQ(row.value, value(row.section, row.key)) << row.key;
  for (const char* key : kKeysNeverWritten) {
    EXPECT_EQ("<missing>", value("set", key)) << key;
    EXPECT_EQ("<missing>", value("detail", key)) << key;
  }
}

// The list is read whole, however long: a cut one would refuse addresses
// listed after the cut.
TEST_F(Settings, ALongAccessListIsReadWhole) {
  for (size_t length : {1000u, 1023u, 1024u, 2047u, 5000u, 70000u}) {
    std::string list;
    for (int i = 0; list.size() + 24 < length; ++i)
      list += "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1,";
    list += std::string(length - 11 - list.size(), ' ') + "127.0.0.1";
    ASSERT_EQ(length - 2, list.size());
    writeFile(file_, "[set]\r\nallow=" + list + "\r\nmaxsocket=5\r\n");
    loadSettings();
    EXPECT_EQ(list.size(), relayOptions.allow.size()) << length;
    EXPECT_EQ(list.substr(list.size() - 20), relayOptions.allow.substr(relayOptions.allow.size() > 20 ? relayOptions.allow.size() - 20 : 0)) << length;
    EXPECT_EQ(5, relayOptions.maxClients) << length;
  }
}

TEST_F(Settings, ValuesSurviveARunAsStored) {
  writeFile(file_,
            "[set]\r\nport=70000\r\nmaxsocket=12\r\nlogmax=3\r\n"
            "[detail]\r\nMutualConect=0\r\nrogps=7\r\nragpos=0\r\n"
            "ragposCompulsiveConversion=1\r\naconaviCompulsiveConversion=0\r\n"
            "MapToMapjpSession=official\r\nMapjpToMapSession=local\r\n");
  loadSettings();
  // A port that does not fit in 16 bits is used as its low 16 bits.
  EXPECT_EQ(70000 & 0xFFFF, relayOptions.port);
  EXPECT_EQ(12, relayOptions.maxClients);
  EXPECT_EQ(0, relayOptions.mutualConnection);
  EXPECT_EQ(7, relayOptions.kindEnabled[KindRoGps]);
  EXPECT_EQ(0, relayOptions.kindEnabled[KindRagPos]);
  EXPECT_EQ(1, relayOptions.forceConversion[KindRagPos]);
  EXPECT_EQ(0, relayOptions.forceConversion[KindAcoNavi]);
  EXPECT_STREQ("official", relayOptions.mapToLocalSection);
  EXPECT_STREQ("local", relayOptions.localToMapSection);

  saveSettings();
  EXPECT_EQ("4464", value("set", "port"));
  // Read as MutualConect, written as mutualconect: one key.
  EXPECT_EQ("0", value("detail", "MutualConect"));
  EXPECT_EQ("7", value("detail", "rogps"));
  EXPECT_EQ("1", value("detail", "ragposCompulsiveConversion"));
  EXPECT_EQ("0", value("detail", "aconaviCompulsiveConversion"));
  EXPECT_EQ("3", value("set", "logmax")) << "only the user writes the log bound";
  std::string text = readFile(file_);
  EXPECT_EQ(std::string::npos, text.find("mutualconect")) << visible(text);
}

TEST_F(Settings, LongSectionsAndPathsAreCutToTheirFields) {
  std::string longSection(40, 's');
  std::string longPath = "/" + std::string(300, 'p');
  writeFile(file_, "[detail]\r\nMapToMapjpSession=" + longSection + "\r\nMapToMapjpIni=" +
                       longPath + "\r\n");
  loadSettings();
  EXPECT_EQ(std::string(15, 's'), relayOptions.mapToLocalSection);
  EXPECT_EQ(255u, std::strlen(relayOptions.mapToLocalPath));
}

TEST_F(Settings, MapTablePathsAreUsedAbsoluteAndStoredRelative) {
  std::string absoluteElsewhere = absolutePathElsewhere();
  writeFile(file_, "[detail]\r\nMapToMapjpIni=tables" + std::string(1, kSeparator) +
                       "a.ini\r\nMapjpToMapIni=" + absoluteElsewhere + "\r\n");
  loadSettings();
  EXPECT_EQ(inDir("tables/a.ini"), relayOptions.mapToLocalPath);
  EXPECT_EQ(absoluteElsewhere, relayOptions.localToMapPath);
  saveSettings();
  EXPECT_EQ("tables" + std::string(1, kSeparator) + "a.ini", value("detail", "MapToMapjpIni"));
  EXPECT_EQ(absoluteElsewhere, value("detail", "MapjpToMapIni"));
}

TEST_F(Settings, StoredFormIsRelativeOnlyInsideTheSettingsDirectory) {
  std::string sub = inDir("sub/b.ini");
  EXPECT_EQ("sub" + std::string(1, kSeparator) + "b.ini", mapPathStoredForm(sub.c_str()));
  // The letter case of the directory counts.
  std::string otherCase = sub;
  size_t letter = otherCase.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  ASSERT_NE(std::string::npos, letter);
  otherCase[letter] ^= 0x20;
  EXPECT_EQ(otherCase, mapPathStoredForm(otherCase.c_str()));
  EXPECT_STREQ("", mapPathStoredForm(""));
}

TEST_F(Settings, ABareProgramNameLeavesPathsAsTheyAre) {
  std::strcpy(settingsPath, "relay.ini");
  char path[kPathFieldSize] = "tables/a.ini";
  resolveBesideSettings(path);
  EXPECT_STREQ("tables/a.ini", path);
  EXPECT_STREQ("tables/a.ini", mapPathStoredForm(path));
}

struct DebugCase {
  const char* name;
  const char* file;
  int expected;
};

const DebugCase kDebugCases[] = {
    {"missing", "[set]\r\n", 0},
    {"zero", "[set]\r\ndebug=0\r\n", 0},
    {"another value", "[set]\r\ndebug=2\r\n", 0},
    {"the switch value", "[set]\r\ndebug=1\r\n", 1},
    {"not a number", "[set]\r\ndebug=on\r\n", 0},
};

TEST_F(Settings, DebugModeNeedsItsOneValue) {
  for (const DebugCase& row : kDebugCases) {
    writeFile(file_, row.file);
    EXPECT_EQ(row.expected, readDebugSwitch()) << row.name;
  }
}

// The log's mode and bound as the file gives them, and as the log then uses
// them once they are handed over.
struct LogKeysCase {
  const char* name;
  const char* file;  // nullptr: no settings file
  int mode;
  int boundMiB;
  long long boundBytes;
};

const LogKeysCase kLogKeysCases[] = {
    {"no settings file", nullptr, kLogAppend, 16, 16LL * 1024 * 1024},
    {"neither key", "[set]\r\nport=1\r\n", kLogAppend, 16, 16LL * 1024 * 1024},
    {"mode 0", "[set]\r\nlog=0\r\n", kLogOff, 16, 16LL * 1024 * 1024},
    {"mode 7 as it stands", "[set]\r\nlog=7\r\n", 7, 16, 16LL * 1024 * 1024},
    {"mode -1 as it stands", "[set]\r\nlog=-1\r\n", -1, 16, 16LL * 1024 * 1024},
    {"bound one", "[set]\r\nlogmax=1\r\n", kLogAppend, 1, 1024LL * 1024},
    {"bound zero is no bound", "[set]\r\nlogmax=0\r\n", kLogAppend, 0, 0},
    {"a large bound does not overflow", "[set]\r\nlogmax=4096\r\n", kLogAppend, 4096,
     4096LL * 1024 * 1024},
    {"a negative bound is read as it stands, used as the default", "[set]\r\nlogmax=-3\r\n",
     kLogAppend, -3, 16LL * 1024 * 1024},
    {"in the other section they are not the log's", "[detail]\r\nlog=0\r\nlogmax=1\r\n", kLogAppend,
     16, 16LL * 1024 * 1024},
    {"both, in any letter case", "[SET]\r\nLOG=2\r\nLogMax=3\r\n", 2, 3, 3LL * 1024 * 1024},
};

TEST_F(Settings, LogModeAndBoundAreReadForTheLog) {
  for (const LogKeysCase& row : kLogKeysCases) {
    std::remove(file_.c_str());
    if (row.file != nullptr) writeFile(file_, row.file);
    EXPECT_EQ(row.mode, readLogMode()) << row.name;
    EXPECT_EQ(row.boundMiB, readLogBoundMiB()) << row.name;
    LogState log = kLogAtStart;
    setLogModeAndBound(log, readLogMode(), readLogBoundMiB());
    EXPECT_EQ(row.mode, log.mode) << row.name;
    EXPECT_EQ(row.boundBytes, log.maxBytes) << row.name;
  }
}

// The detail dialog's writer: the mode at once, in decimal, the rest of the
// file as it was.
TEST_F(Settings, LogModeIsSavedAtOnceInDecimal) {
  const int modes[] = {0, 2, -1, 12345};
  for (int mode : modes) {
    writeFile(file_, "[set]\r\nlog=1\r\nlogmax=3\r\ndebug=1\r\n");
    saveLogMode(mode);
    EXPECT_EQ(std::to_string(mode), value("set", "log"));
    EXPECT_EQ(mode, readLogMode());
    EXPECT_EQ("3", value("set", "logmax"));
    EXPECT_EQ("1", value("set", "debug"));
  }
}

// The log keeps the mode it opened with: the detail dialog may save another
// meanwhile, and that one counts at the next start.
TEST_F(Settings, TheLogKeepsTheModeItOpenedWith) {
  std::string logPath = dir_.path("relay.log");
  writeFile(file_, "[set]\r\nlog=2\r\n");
  writeFile(logPath, "old\r\n");
  LogState log = kLogAtStart;
  setLogModeAndBound(log, readLogMode(), readLogBoundMiB());
  writeLogTo(log, file_.c_str(), "#LB");
  saveLogMode(kLogOff);
  writeLogTo(log, file_.c_str(), "still logged\r\n");
  writeLogTo(log, file_.c_str(), "#LE");
  EXPECT_EQ("still logged\r\n", readFile(logPath));
}

// None of the keys read at moments of their own is written by the save, so
// none is in a first-run file; only the log mode has a writer of its own.
TEST_F(Settings, KeysOfTheirOwnMomentsAreNeverSaved) {
  std::remove(file_.c_str());
  saveSettings();
  for (const OwnMomentKey& row : kOwnMomentKeys) {
    EXPECT_EQ("<missing>", value(row.section, row.key)) << row.key;
    EXPECT_EQ(std::strcmp(row.key, "log") == 0 ? kWrittenAtDetailOk : 0, row.writtenAt) << row.key;
  }
  EXPECT_STREQ("log", kOwnMomentKeys[kLogModeKey].key);
  EXPECT_STREQ("logmax", kOwnMomentKeys[kLogBoundKey].key);
  EXPECT_STREQ("debug", kOwnMomentKeys[kDebugKey].key);
}

}  // namespace
