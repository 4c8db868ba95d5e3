// docs/settings.md and the annotated example file held against the settings
// table and the constants the code reads its other keys with, both ways: a
// key added, dropped or given a new default in one and not the other fails.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/profile.h"
#include "relay/allow_list.h"
#include "relay/client.h"
#include "relay/server.h"
#include "support/log.h"
#include "support/settings_path.h"
#include "test_files.h"

namespace {

const std::string kSourceDir = KESTRO_SOURCE_DIR;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// One row of a key table: | `key` | default | range | written at stop | what |
struct DocRow {
  std::string section;  // in lower case, without brackets
  std::string key;      // as written
  std::string defaultText;
  std::string range;
  std::string written;
  std::string what;
};

struct SettingsDoc {
  std::vector<DocRow> rows;
  std::vector<std::string> sections;  // every "## [name]" heading, lower case
};

SettingsDoc readSettingsDoc() {
  SettingsDoc doc;
  std::string section;
  for (const std::string& line : linesOf(readFile(kSourceDir + "/docs/settings.md"))) {
    if (line.rfind("## ", 0) == 0) {
      std::string heading = line.substr(3);
      section = heading.size() > 2 && heading.front() == '[' && heading.back() == ']'
                    ? lower(heading.substr(1, heading.size() - 2))
                    : "";
      if (!section.empty()) doc.sections.push_back(section);
      continue;
    }
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    size_t at = 1;
    while (at < line.size()) {
      size_t bar = line.find('|', at);
      if (bar == std::string::npos) break;
      cells.push_back(trimmed(line.substr(at, bar - at)));
      at = bar + 1;
    }
    EXPECT_EQ(5u, cells.size()) << "a key row of five cells: " << line;
    if (cells.size() != 5) continue;
    EXPECT_FALSE(section.empty()) << "a key row outside a [section]: " << line;
    std::string key = cells[0];
    EXPECT_TRUE(key.size() > 2 && key.front() == '`' && key.back() == '`') << line;
    doc.rows.push_back({section, key.substr(1, key.size() - 2), cells[1], cells[2], cells[3],
                        cells[4]});
  }
  return doc;
}

// What the doc must say of a key: its default, its range and whether the
// relay writes it back at stop.
struct ExpectedKey {
  std::string section;
  std::string key;
  std::string defaultText;
  std::string range;
  std::string written;
};

std::string rangeOf(const SettingKey& row) {
  switch (row.type) {
    case kSettingPort:
      return "0 to 65535";
    case kSettingText:
    case kSettingMapPath:
      return "up to " + std::to_string(row.size - 1) + " bytes";
    case kSettingLongText:
      return "under " + std::to_string(row.size / (1024 * 1024)) + " MiB";
    case kSettingNumber:
      break;
  }
  if (std::strcmp(row.key, "maxsocket") == 0) return "0 to " + std::to_string(kMaxClientLimit);
  return "flag";
}

// The ranges of the keys read at moments of their own: a key added to that
// table needs its range here, and in the doc.
std::string rangeOf(const OwnMomentKey& row) {
  if (std::strcmp(row.key, "log") == 0) return "any number";
  if (std::strcmp(row.key, "logmax") == 0) return "0 or more";
  if (std::strcmp(row.key, "debug") == 0) return std::to_string(kDebugModeValue) + " for on";
  ADD_FAILURE() << row.key << " has no range here";
  return "";
}

std::string writtenOf(const SettingKey& row) {
  if ((row.flags & kSettingUserWritten) != 0) return "no";
  if ((row.flags & kSettingWrittenWhenSet) != 0) return "when in the file or on";
  return "yes";
}

std::vector<ExpectedKey> expectedKeys() {
  std::vector<ExpectedKey> keys;
  for (const SettingKey& row : kSettingKeys) {
    bool text = row.type == kSettingText || row.type == kSettingMapPath || row.type == kSettingLongText;
    keys.push_back({row.section, row.key, text ? "empty" : std::to_string(row.defaultValue),
                    rangeOf(row), writtenOf(row)});
  }
  // Read at moments of their own, not by loadSettings, and never written at
  // stop.
  for (const OwnMomentKey& row : kOwnMomentKeys)
    keys.push_back({row.section, row.key, std::to_string(row.defaultValue), rangeOf(row), "no"});
  return keys;
}

TEST(SettingsDoc, EveryKeyTheRelayReadsIsDocumentedWithItsDefaultRangeAndSave) {
  SettingsDoc doc = readSettingsDoc();
  for (const ExpectedKey& want : expectedKeys()) {
    int found = 0;
    for (const DocRow& row : doc.rows) {
      if (row.section != want.section || lower(row.key) != lower(want.key)) continue;
      ++found;
      EXPECT_EQ(want.defaultText, row.defaultText) << "default of " << want.key;
      EXPECT_EQ(want.range, row.range) << "range of " << want.key;
      EXPECT_EQ(want.written, row.written) << "written at stop, " << want.key;
      EXPECT_FALSE(row.what.empty()) << "what " << want.key << " does";
    }
    EXPECT_EQ(1, found) << "[" << want.section << "] " << want.key << " rows in docs/settings.md";
  }
}

TEST(SettingsDoc, DocumentsNoKeyTheRelayDoesNotRead) {
  std::set<std::string> known;
  for (const ExpectedKey& want : expectedKeys()) known.insert(want.section + "/" + lower(want.key));
  for (const DocRow& row : readSettingsDoc().rows)
    EXPECT_EQ(1u, known.count(row.section + "/" + lower(row.key)))
        << "[" << row.section << "] " << row.key << " is documented but not read";
}

TEST(SettingsDoc, HasTheFourSectionsOfTheFile) {
  std::vector<std::string> want = {"set", "detail", "charservers", "jobclass"};
  EXPECT_EQ(want, readSettingsDoc().sections);
}

// The example file, line by line: "key=value" and ";key=value" (a key shown
// commented out) in their sections.
struct ExampleLine {
  std::string section;
  std::string key;  // lower case
  bool commented;
};

std::vector<ExampleLine> readExample(const std::string& path) {
  std::vector<ExampleLine> lines;
  std::string section;
  for (const std::string& line : linesOf(readFile(path))) {
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = lower(line.substr(1, line.find(']') - 1));
      continue;
    }
    bool commented = line.front() == ';';
    std::string entry = commented ? line.substr(1) : line;
    size_t equals = entry.find('=');
    // A comment's words are no key: a key has no blank in it.
    if (equals == std::string::npos || entry.substr(0, equals).find(' ') != std::string::npos)
      continue;
    lines.push_back({section, lower(entry.substr(0, equals)), commented});
  }
  return lines;
}

const std::string kExample = kSourceDir + "/packaging/linux/kestro.ini.example";

TEST(SettingsExample, ShowsEveryDocumentedKeyInItsSectionAndNoOther) {
  std::vector<ExampleLine> example = readExample(kExample);
  for (const ExpectedKey& want : expectedKeys()) {
    int found = 0;
    for (const ExampleLine& line : example)
      if (line.section == want.section && line.key == lower(want.key)) ++found;
    EXPECT_EQ(1, found) << "[" << want.section << "] " << want.key << " in the example";
  }
  std::set<std::string> known;
  for (const ExpectedKey& want : expectedKeys()) known.insert(want.section + "/" + lower(want.key));
  for (const ExampleLine& line : example) {
    if (line.section != "set" && line.section != "detail") continue;
    EXPECT_EQ(1u, known.count(line.section + "/" + line.key))
        << "[" << line.section << "] " << line.key << " in the example is no setting";
  }
}

// A host who copies the example unchanged gets the relay of a first run.
TEST(SettingsExample, ReadsAsEveryDefault) {
  TempDir dir;
  std::string copy = dir.path("kestro.ini");
  writeFile(copy, readFile(kExample));
  RelayOptions savedOptions = relayOptions;
  char savedPath[kSettingsPathSize];
  std::strcpy(savedPath, settingsPath);
  std::strcpy(settingsPath, copy.c_str());
  relayOptions = RelayOptions{};
  loadSettings();
  RelayOptions loaded = relayOptions;
  int debug = readDebugSwitch();
  int logMode = readLogMode();
  int logBound = readLogBoundMiB();
  relayOptions = savedOptions;
  std::strcpy(settingsPath, savedPath);

  RelayOptions defaults = defaultRelayOptions();
  for (const SettingKey& row : kSettingKeys) {
    const char* got = reinterpret_cast<const char*>(&loaded) + row.field;
    const char* want = reinterpret_cast<const char*>(&defaults) + row.field;
    switch (row.type) {
      case kSettingNumber:
        EXPECT_EQ(*reinterpret_cast<const int*>(want), *reinterpret_cast<const int*>(got))
            << row.key;
        break;
      case kSettingPort:
        EXPECT_EQ(*reinterpret_cast<const uint16_t*>(want),
                  *reinterpret_cast<const uint16_t*>(got))
            << row.key;
        break;
      case kSettingText:
      case kSettingMapPath:
        EXPECT_STREQ(want, got) << row.key;
        break;
      case kSettingLongText:
        EXPECT_EQ(*reinterpret_cast<const std::string*>(want),
                  *reinterpret_cast<const std::string*>(got))
            << row.key;
        break;
    }
  }
  // Each key of its own moment is in the example with its default.
  for (const OwnMomentKey& row : kOwnMomentKeys)
    EXPECT_EQ(row.defaultValue,
              readProfileInt(row.section, row.key, row.defaultValue - 1, copy.c_str()))
        << row.key;
  EXPECT_EQ(0, debug);
  EXPECT_EQ(kLogAppend, logMode);
  EXPECT_EQ(kLogBoundDefaultMiB, logBound);
}

}  // namespace
