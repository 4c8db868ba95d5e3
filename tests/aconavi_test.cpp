#include "protocols/aconavi.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_test_support.h"
#include "protocols/protocols.h"
#include "protocols/ragpos.h"
#include "test_files.h"

using namespace std::literals;

// Literals below break after every hex escape ("\x01" "b"): a hex digit
// following the escape would otherwise become part of it.

namespace {

using protocoltest::staleRecord;
using protocoltest::WriteCase;

// One record: "set", a separator byte, key \x01 value \x01, closing \x02.
std::string set(const std::string& key, const std::string& value) {
  return "set\x01" + key + "\x01" + value + "\x01\x02";
}

CharacterRecord readFrom(CharacterRecord character, const std::string& report) {
  parseAcoNaviReport(report.c_str(), character, tabledouble::tables);
  return character;
}

// A record field by name, numbers in decimal, so one table can check any.
std::string fieldOf(const CharacterRecord& s, const std::string& field) {
  struct Text {
    const char* name;
    const char* text;
  };
  const Text texts[] = {{"charId", s.charId},         {"text", s.text},
                        {"charName", s.charName},     {"jobShort", s.jobShort},
                        {"serverName", s.serverName}, {"serverKey", s.serverKey},
                        {"mapName", s.mapName},       {"mapLocalName", s.mapLocalName},
                        {"mapFile", s.mapFile}};
  for (const Text& t : texts)
    if (field == t.name) return t.text;
  struct Number {
    const char* name;
    int value;
  };
  const Number numbers[] = {{"status", s.status},
                            {"jobId", s.jobId},
                            {"baseLevel", s.baseLevel},
                            {"jobLevel", s.jobLevel},
                            {"exp", s.exp},
                            {"expMax", s.expMax},
                            {"expPerHour", s.expPerHour},
                            {"jobExp", s.jobExp},
                            {"jobExpMax", s.jobExpMax},
                            {"hp", s.hp},
                            {"hpMax", s.hpMax},
                            {"sp", s.sp},
                            {"spMax", s.spMax},
                            {"weight", s.weight},
                            {"weightMax", s.weightMax},
                            {"auxValue", s.auxValue}};
  for (const Number& n : numbers)
    if (field == n.name) return std::to_string(n.value);
  ADD_FAILURE() << "no field " << field;
  return "";
}

const char* const kAllFields[] = {
    "charId",       "text",       "charName",  "jobShort",  "serverName", "serverKey", "mapName",
    "mapLocalName", "mapFile",    "status",    "jobId",     "baseLevel",  "jobLevel",  "exp",
    "expMax",       "expPerHour", "jobExp",    "jobExpMax", "hp",         "hpMax",     "sp",
    "spMax",        "weight",     "weightMax", "auxValue"};

struct Expect {
  const char* field;
  std::string value;
};

struct KeyCase {
  const char* name;
  std::string report;
  std::vector<Expect> changed;  // every other field keeps its earlier value
};

const KeyCase kKeyCases[] = {
    {"hp", set("hp", "50"), {{"hp", "50"}}},
    {"hpmax", set("hpmax", "51"), {{"hpMax", "51"}}},
    {"sp", set("sp", "52"), {{"sp", "52"}}},
    {"spmax", set("spmax", "53"), {{"spMax", "53"}}},
    {"baselv", set("baselv", "54"), {{"baseLevel", "54"}}},
    {"joblv", set("joblv", "55"), {{"jobLevel", "55"}}},
    {"exp", set("exp", "56"), {{"exp", "56"}}},
    {"expmax", set("expmax", "57"), {{"expMax", "57"}}},
    {"jobexp", set("jobexp", "58"), {{"jobExp", "58"}}},
    {"jobexpmax", set("jobexpmax", "59"), {{"jobExpMax", "59"}}},
    {"expperhour", set("expperhour", "60"), {{"expPerHour", "60"}}},
    {"weight", set("weight", "61"), {{"weight", "61"}}},
    {"weightmax", set("weightmax", "62"), {{"weightMax", "62"}}},
    {"negative number", set("hp", "-7"), {{"hp", "-7"}}},
    {"number with a letter", set("hp", "12x"), {{"hp", "0"}}},
    {"empty number", set("hp", ""), {{"hp", "0"}}},
    {"number wraps at 32 bits", set("hp", "4294967346"), {{"hp", "50"}}},
    {"id", set("id", "p1"), {{"charId", "p1"}}},
    {"name", set("name", "Alice"), {{"charName", "Alice"}}},
    {"text", set("text", "hello\tworld"), {{"text", "hello\tworld"}}},
    {"server name",
     set("gameservername", "Chaos"),
     {{"serverName", "Chaos"}, {"serverKey", "cha"}}},
    {"unlisted server name",
     set("gameservername", "Nowhere"),
     {{"serverName", "Nowhere"}, {"serverKey", ""}}},
    {"class", set("classname", "剣"), {{"jobId", "1"}, {"jobShort", "剣"}}},
    {"unlisted class", set("classname", "謎"), {{"jobId", "0"}, {"jobShort", "謎"}}},
    {"long class looked up whole, kept cut",
     set("classname", "剣士見習い"),
     {{"jobId", "9"}, {"jobShort", "剣"}}},
    {"empty class", set("classname", ""), {{"jobId", "0"}, {"jobShort", ""}}},
    {"unknown key", set("mp", "5"), {}},
    {"keys are matched exactly", set("HP", "5") + set("hp ", "6") + set("h", "7"), {}},
    {"two records", set("hp", "50") + set("sp", "20"), {{"hp", "50"}, {"sp", "20"}}},
    {"later record wins", set("hp", "50") + set("hp", "70"), {{"hp", "70"}}},
    {"separator after set is not examined",
     "setXhp\x01"
     "50\x01\x02",
     {{"hp", "50"}}},
    {"closing byte is not examined",
     "set\x01hp\x01"
     "50\x01Xset\x01sp\x01"
     "20\x01\x02",
     {{"hp", "50"}, {"sp", "20"}}},
    {"no closing byte",
     "set\x01hp\x01"
     "50\x01",
     {{"hp", "50"}}},
    {"value without its separator ends the reading",
     set("hp", "50") + "set\x01sp\x01"
                       "20",
     {{"hp", "50"}}},
    {"key without its separator ends the reading", set("hp", "50") + "set\x01sp", {{"hp", "50"}}},
    {"empty report", "", {}},
    {"set alone", "set", {}},
    {"long id cut to its width",
     set("id", std::string(40, 'i')),
     {{"charId", std::string(31, 'i')}}},
    {"long name cut before a lead byte",
     set("name", std::string(22, 'n') + "剣"),
     {{"charName", std::string(22, 'n')}}},
    {"long text cut to its width",
     set("text", std::string(600, 't')),
     {{"text", std::string(511, 't')}}},
    {"lone lead byte at the end of a value is dropped",
     set("name", "ab\x83"),
     {{"charName", "ab"}}},
};

// Every case also sets auxValue to -1 and leaves everything else as it was.
TEST(AcoNaviReader, ChangesOnlyTheFieldsItsKeysName) {
  const CharacterRecord before = staleRecord();
  for (const KeyCase& row : kKeyCases) {
    CharacterRecord character = readFrom(before, row.report);
    for (const char* field : kAllFields) {
      std::string expected = fieldOf(before, field);
      if (std::strcmp(field, "auxValue") == 0) expected = "-1";
      for (const Expect& e : row.changed)
        if (std::strcmp(field, e.field) == 0) expected = e.value;
      EXPECT_EQ(visible(expected), visible(fieldOf(character, field))) << row.name << ": " << field;
    }
  }
}

struct AreaCase {
  const char* name;
  std::string value;
  const char* mapName;
  const char* mapLocalName;
  const char* mapFile;
  int status;
};

const AreaCase kAreaCases[] = {
    {"official name in brackets", "[prontera]", "prontera", "プロンテラ", "prontera.rsw", 1},
    {"unlisted official name", "[payon]", "payon", "payon", "payon.rsw", 1},
    {"official login name", "[login]", "login", "login", "login.rsw", 3},
    {"bracket without its end", "[prontera", "prontera", "プロンテラ", "prontera.rsw", 1},
    {"bytes after the bracket", "[geffen]x", "geffen", "ゲフェン", "geffen.rsw", 1},
    {"empty brackets", "[]", "", "", "", 0},
    {"lone bracket", "[", "", "", "", 0},
    {"local name", "プロンテラ", "prontera", "プロンテラ", "prontera.rsw", 1},
    {"unlisted local name", "謎の町", "", "謎の町", "", 1},
    {"logging in", "ログイン中", "", "ログイン中", "login.rsw", 3},
    {"local name of the login screen", "ログイン画面", "login", "ログイン画面", "login.rsw", 3},
    {"empty", "", "", "", "", 0},
    {"official name filling its field", "長い名前", "abcdefghijklmnopqrstuvwxyz01234", "長い名前",
     "abcdefghijklmnopqrstuvwxyz01234.", 1},
    {"long official name cut to its width", "[" + std::string(40, 'm') + "]",
     "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm", "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm",
     "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm.", 1},
};

TEST(AcoNaviReader, ReadsTheAreaName) {
  for (const AreaCase& row : kAreaCases) {
    CharacterRecord character = readFrom(staleRecord(), set("areaname", row.value));
    EXPECT_STREQ(row.mapName, character.mapName) << row.name;
    EXPECT_STREQ(row.mapLocalName, character.mapLocalName) << row.name;
    EXPECT_STREQ(row.mapFile, character.mapFile) << row.name;
    EXPECT_EQ(row.status, character.status) << row.name;
  }
}

TEST(AcoNaviReader, LooksUpOnlyTheMapTableTheAreaNameNeeds) {
  tabledouble::calls = {};
  readFrom(staleRecord(), set("areaname", "[prontera]"));
  EXPECT_EQ(1, tabledouble::calls.mapLocalName);
  EXPECT_EQ(0, tabledouble::calls.mapName);
  tabledouble::calls = {};
  readFrom(staleRecord(), set("areaname", "プロンテラ"));
  EXPECT_EQ(0, tabledouble::calls.mapLocalName);
  EXPECT_EQ(1, tabledouble::calls.mapName);
}

// ---- Cut and message -------------------------------------------------------

// From the start up to the first \x02 that no further "set" follows; a
// version announcement is not taken.
const protocoltest::CutCase kCutCases[] = {
    {"one record",
     "set\x01id\x01"
     "abc\x01\x02"sv,
     true,
     "set\x01id\x01"
     "abc\x01\x02"sv},
    {"two records kept whole",
     "set\x01id\x01"
     "abc\x01\x02set\x01hp\x01"
     "50\x01\x02"
     "junk"sv,
     true,
     "set\x01id\x01"
     "abc\x01\x02set\x01hp\x01"
     "50\x01\x02"sv},
    {"record not followed by set ends the report",
     "set\x01hp\x01"
     "50\x01\x02"
     "se"sv,
     true,
     "set\x01hp\x01"
     "50\x01\x02"sv},
    {"set after the last \\x02 at the text end",
     "set\x01hp\x01"
     "50\x01\x02set"sv,
     true,
     "set\x01hp\x01"
     "50\x01\x02"sv},
    {"walk stops at the first \\x02 not followed by set",
     "set\x01"
     "a\x01"
     "b\x01\x02"
     "xx\x02set\x01"
     "c\x01\x02"sv,
     true,
     "set\x01"
     "a\x01"
     "b\x01\x02"sv},
    {"unfinished second record",
     "set\x01"
     "a\x01"
     "b\x01\x02set\x01"
     "c"sv,
     true,
     "set\x01"
     "a\x01"
     "b\x01\x02"sv},
    {"without \\x02 keeps its first byte",
     "set\x01hp\x01"
     "50\x01"sv,
     true, "s"sv},
    {"version announcement ignored",
     "set\x01ver\x01"
     "1.0\x01\x02"sv,
     false, ""sv},
    {"text of six bytes is no version announcement", "set\x01ve"sv, true, "s"sv},
    {"set alone", "set"sv, true, "s"sv},
};

TEST(AcoNaviCut, KeepsWhatTheFamilyRuleKeeps) { protocoltest::expectCuts(KindAcoNavi, kCutCases); }

// A run of records lacks its end while it reaches the end of the text
// without its closing \x02; the next bytes up to the first \x02 finish the
// record a kept start ends in, whatever they begin with.
const protocoltest::RestCase kRestCases[] = {
    {"the prefix alone", "set"sv, true, 3, 0},
    {"inside a key", "set\x01i"sv, true, 5, 0},
    {"before a value settle down", "set\x01text\x01"sv, true, 9, 0},
    {"a record and the next one begun", "set\x01id\x01" "a\x01\x02set\x01h"sv, true, 15, 0},
    {"a record and the first bytes of set", "set\x01id\x01" "a\x01\x02se"sv, true, 12, 0},
    {"a record and set", "set\x01id\x01" "a\x01\x02set"sv, true, 13, 0},
    {"a whole record", "set\x01id\x01" "a\x01\x02"sv, false, 0, 0},
    {"bytes after the run", "set\x01id\x01" "a\x01\x02" "junk"sv, false, 0, 0},
    {"the first bytes of RO after the run", "set\x01id\x01" "a\x01\x02R"sv, false, 0, 0},
};

TEST(AcoNaviCut, KnowsHowTheRestOfAReportComes) { protocoltest::expectRests(KindAcoNavi, kRestCases); }

const protocoltest::FramingCase kFramingCases[] = {
    {"AcoNavi one record", "set\x01id\x01" "abc\x01\x02", true},
    {"AcoNavi two records", "set\x01id\x01" "abc\x01\x02set\x01hp\x01" "5\x01\x02", true},
    {"AcoNavi first byte only", "s", false},
    {"AcoNavi entry separator in a value", "set\x01name\x01" "a\x04" "b\x01\x02", false},
    {"AcoNavi field separator in a value", "set\x01name\x01" "a\x03" "b\x01\x02", false},
    {"AcoNavi record closed early", "set\x01id\x01" "a\x02", false},
    {"AcoNavi lead byte before a separator", "set\x01name\x01" "a\x83\x01\x02", false},
    {"AcoNavi entry end after set", "set\x04id\x01" "abc\x01\x02", false},
    {"AcoNavi field separator after set", "set\x03id\x01" "abc\x01\x02", false},
    {"AcoNavi message end after set", "set\x02id\x01" "abc\x01\x02", false},
    {"AcoNavi entry end after the second set",
     "set\x01id\x01" "abc\x01\x02set\x04hp\x01" "5\x01\x02", false},
    {"AcoNavi plain byte after set", "set id\x01" "abc\x01\x02", true},
};

TEST(AcoNaviFraming, RelaysUnchangedOnlyAReportWithItsFamilysFraming) {
  protocoltest::expectFraming(KindAcoNavi, kFramingCases);
}

// The end of the report, as the start of a receive shows it.
const protocoltest::LacksEndCase kLacksEndCases[] = {
    {"set\x01id\x01" "a\x01\x02" "junk", false},  // bytes after the run are not the report's
    {"set\x01id\x01" "a\x01\x02" "se", true},
    {"set\x01id\x01" "a\x01", true},
    {"set\x01id\x01" "a\x01\x02", false},
    {"set\x01id\x01" "a\x01\x02set", true},
};

TEST(AcoNaviCut, KnowsWhenAReportLacksItsEnd) {
  protocoltest::expectLacksEnd(KindAcoNavi, kLacksEndCases);
}

// Where a run of records ends: after the first \x02 that no "set" follows.
TEST(AcoNaviCut, FindsTheEndOfARunOfRecords) {
  const struct {
    std::string_view text;
    int end;
  } rows[] = {
      {"set\x01id\x01" "a\x01\x02"sv, 10},
      {"set\x01id\x01" "a\x01\x02" "junk"sv, 10},
      {"set\x01id\x01" "a\x01\x02set\x01hp\x01" "5\x01\x02" "xy"sv, 20},
      {"set\x01id\x01" "a\x01\x02se"sv, 12},
      {"set\x01id\x01" "a\x01\x02sx"sv, 10},
      {"set\x01id\x01" "a"sv, 8},
  };
  const Family* family = familyOf(KindAcoNavi);
  ASSERT_NE(nullptr, family->runEnd);
  for (const auto& row : rows)
    EXPECT_EQ(row.end, family->runEnd(row.text.data(), static_cast<int>(row.text.size())))
        << visible(std::string(row.text));
  EXPECT_EQ(nullptr, familyOf(KindRoGps)->runEnd) << "RO-GPS reports do not run on";
  EXPECT_EQ(nullptr, familyOf(KindRagPos)->runEnd) << "RagPos reports do not run on";
}

// The entries as they stand, each closed by its own \x04 or a raw report's
// \x02, and one \x02 after them all.
TEST(AcoNaviMessage, WrapsTheEntriesInTheFamilysForm) {
  const std::string raw =
      "set\x01id\x01"
      "c\x01\x02"
      "set\x01hp\x01"
      "5\x01\x02";
  const protocoltest::WrapCase rows[] = {
      {"no entries", 0, "", "\x02"},
      {"raw reports", 2, raw, raw + "\x02"},
      {"written entries", 2,
       "a\x03"
       "b\x04"
       "c\x04",
       "a\x03"
       "b\x04"
       "c\x04\x02"},
  };
  protocoltest::expectWraps(KindAcoNavi, rows);
}

// ---- Writer ----------------------------------------------------------------

CharacterRecord activeRecord() { return protocoltest::activeRecord("hello"); }

// An entry of the given fields: \x03 after each but the last, \x04 after it.
std::string entry(const std::vector<std::string>& fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i)
    text += fields[i] + (i + 1 < fields.size() ? "\x03" : "\x04");
  return text;
}

std::vector<std::string> activeFields(const std::string& tail) {
  return {"Unknown", "id123", "Chaos", "プロンテラ", "Alice", "100",   "200",
          "30",      "40",    "55",    "40",         "剣",    "1000",  "2000",
          "300",     "400",   "500",   "600",        "1234",  "00:00", tail};
}

std::vector<std::string> zeroFields(const char* f2, const char* f3, const char* f4,
                                    const std::string& tail) {
  std::vector<std::string> fields = {"Unknown", "id123", f2, f3, f4};
  for (int i = 5; i <= 18; ++i) fields.push_back("0");
  fields.push_back("00:00");
  fields.push_back(tail);
  return fields;
}

const WriteCase kWriteCases[] = {
    {"active", [](CharacterRecord&) {}, entry(activeFields("hello"))},
    {"no data", [](CharacterRecord& s) { s.status = StatusNoData; },
     entry(zeroFields("", "", "", "hello"))},
    {"logging in", [](CharacterRecord& s) { s.status = StatusLoggingIn; },
     entry(zeroFields("0", "ログイン中", "0", "hello"))},
    {"text after its first tab",
     [](CharacterRecord& s) { std::strcpy(s.text, "1234/h\thi\tthere"); },
     entry(activeFields("hi\tthere"))},
    {"text ending in a tab", [](CharacterRecord& s) { std::strcpy(s.text, "prefix\t"); },
     entry(activeFields(""))},
    {"text tail in the no-data form",
     [](CharacterRecord& s) {
       s.status = StatusNoData;
       std::strcpy(s.text, "9/h\tbye");
     },
     entry(zeroFields("", "", "", "bye"))},
    {"numbers without value",
     [](CharacterRecord& s) {
       s.hp = s.hpMax = s.sp = s.spMax = s.baseLevel = s.jobLevel = -1;
       s.exp = s.expMax = s.jobExp = s.jobExpMax = s.weight = s.weightMax = s.expPerHour = -1;
     },
     entry({"Unknown", "id123", "Chaos", "プロンテラ", "Alice", "-1",    "-1",
            "-1",      "-1",    "-1",    "-1",         "剣",    "-1",    "-1",
            "-1",      "-1",    "-1",    "-1",         "-1",    "00:00", "hello"})},
    {"extreme numbers",
     [](CharacterRecord& s) {
       s.hp = INT_MIN;
       s.expPerHour = INT_MAX;
     },
     [] {
       std::vector<std::string> fields = activeFields("hello");
       fields[5] = "-2147483648";
       fields[18] = "2147483647";
       return entry(fields);
     }()},
    {"empty texts",
     [](CharacterRecord& s) {
       s.charId[0] = s.serverName[0] = s.mapLocalName[0] = s.charName[0] = '\0';
       s.jobShort[0] = s.text[0] = '\0';
     },
     entry({"Unknown", "",     "",     "",    "",    "100", "200", "30",   "40",    "55", "40",
            "",        "1000", "2000", "300", "400", "500", "600", "1234", "00:00", ""})},
};

TEST(AcoNaviWriter, WritesTheEntryForEachStatus) {
  protocoltest::expectWriteCases(formatAcoNaviEntry, "hello", kWriteCases);
}

TEST(AcoNaviWriter, WritesNothingForOtherStatuses) {
  protocoltest::expectNothingForStatuses(formatAcoNaviEntry, activeRecord(), {2, 4, -1, 100});
}

TEST(AcoNaviWriter, IsTheFamilyThreeEntry) {
  protocoltest::expectDispatched(KindAcoNavi, formatAcoNaviEntry, activeRecord());
}

// A RagPos tool puts its experience per hour before a tab in the text; an
// AcoNavi receiver sees only the message after it.
TEST(AcoNaviWriter, ShowsOnlyTheMessageOfARagPosText) {
  std::string out = protocoltest::writtenFrom(parseRagPosReport,
                                              "R=1\x01I=p1\x01M=1234/h\tgood morning\x01"
                                              "5\x01"
                                              "1\x01"
                                              "2\x01"
                                              "3\x01"
                                              "4\x01"
                                              "5\x01"
                                              "6\x01"
                                              "7\x01"
                                              "8\x01"
                                              "9\x01"
                                              "10\x01"
                                              "11\x01"
                                              "12\x01"
                                              "Bob\x01geffen\x01geffen.rsw\x01"
                                              "lok\x01"
                                              "7\x01\x02",
                                              formatAcoNaviEntry);
  EXPECT_EQ(visible(entry({"Unknown", "p1", "Loki", "ゲフェン", "Bob",  "9",     "10",
                           "11",      "12", "7",    "8",        "騎",   "1",     "2",
                           "3",       "4",  "5",    "6",        "1234", "00:00", "good morning"})),
            visible(out));
}

// A whole report as a tool sends it, read into a fresh record and written for
// an AcoNavi receiver.
TEST(AcoNaviWriter, WritesWhatAReportSaid) {
  CharacterRecord character{};
  resetCharacterRecord(character);
  std::string report = set("id", "p7") + set("name", "Carol") + set("gameservername", "Chaos") +
                       set("areaname", "[geffen]") + set("hp", "10") + set("hpmax", "20") +
                       set("classname", "騎") + set("text", "hi");
  parseAcoNaviReport(report.c_str(), character, tabledouble::tables);
  std::string out;
  formatAcoNaviEntry(character, out);
  EXPECT_EQ(visible(entry({"Unknown", "p7", "Chaos", "ゲフェン", "Carol", "10",    "20",
                           "-1",      "-1", "-1",    "-1",       "騎",    "-1",    "-1",
                           "-1",      "-1", "-1",    "-1",       "-1",    "00:00", "hi"})),
            visible(out));

  // The logging-in text and an empty area name give the other two forms.
  parseAcoNaviReport(set("areaname", "ログイン中").c_str(), character, tabledouble::tables);
  out.clear();
  formatAcoNaviEntry(character, out);
  EXPECT_EQ(
      visible(entry({"Unknown", "p7", "0", "ログイン中", "0", "0", "0", "0", "0",     "0", "0",
                     "0",       "0",  "0", "0",          "0", "0", "0", "0", "00:00", "hi"})),
      visible(out));
  parseAcoNaviReport(set("areaname", "").c_str(), character, tabledouble::tables);
  out.clear();
  formatAcoNaviEntry(character, out);
  EXPECT_EQ(visible(entry({"Unknown", "p7", "",  "",  "",  "0", "0", "0", "0",     "0", "0",
                           "0",       "0",  "0", "0", "0", "0", "0", "0", "00:00", "hi"})),
            visible(out));
}

// ---- Hostile input ---------------------------------------------------------

void checkHostile(const std::string& report, const std::string& name) {
  CharacterRecord initial = staleRecord();
  initial.status = StatusActive;
  CharacterRecord character =
      protocoltest::readGuarded(parseAcoNaviReport, report, initial, false, name);
  EXPECT_EQ(-1, character.auxValue) << name;
  EXPECT_TRUE(character.status == 0 || character.status == 1 || character.status == 3) << name;
  std::vector<std::string> entries = protocoltest::expectBoundedEntries(character, name);
  ASSERT_FALSE(entries[KindAcoNavi].empty()) << name;
  EXPECT_EQ('\x04', entries[KindAcoNavi].back()) << name;
  EXPECT_EQ(11, protocoltest::countByte(entries[KindRoGps], '\x01')) << name;
}

const char* const kKeys[] = {"id",        "name",   "areaname",  "gameservername", "hp",
                             "hpmax",     "sp",     "spmax",     "baselv",         "joblv",
                             "exp",       "expmax", "jobexp",    "jobexpmax",      "expperhour",
                             "classname", "weight", "weightmax", "text",           "other"};

TEST(AcoNaviReader, StaysWithinItsBuffersForHostileInput) {
  protocoltest::ByteSource source(0x5EED0003u);
  for (int i = 0; i < 1000; ++i)
    checkHostile(protocoltest::hostileText(source, 1023), "random " + std::to_string(i));

  // Records of every key with random values, then the same damaged.
  for (int i = 0; i < 1500; ++i) {
    std::string report;
    int records = 1 + source.below(12);
    for (int r = 0; r < records; ++r) {
      std::string value = protocoltest::hostileText(source, 80);
      if (source.below(3) == 0) value = "[" + value;
      report += set(kKeys[source.below(20)], value);
    }
    if (report.size() > 1023) report.resize(1023);
    checkHostile(report, "records " + std::to_string(i));
    checkHostile(protocoltest::mangled(source, report), "mangled records " + std::to_string(i));
  }

  // Each key with a value as long as a report allows.
  for (const char* key : kKeys) {
    const char fillers[] = {'a', '[', ']', '9', '\x83', '\x02'};
    for (char filler : fillers) {
      std::string report = set(key, std::string(1023, filler));
      report.resize(1023);
      checkHostile(report, std::string("long ") + key + " of " + visible(std::string(1, filler)));
      report = set(key, std::string(1023 - 8 - std::strlen(key), filler));
      checkHostile(report,
                   std::string("longest whole ") + key + " of " + visible(std::string(1, filler)));
    }
  }
  checkHostile(std::string(1023, '\x01'), "separators only");
  checkHostile("set" + std::string(1020, '\x01'), "set and separators");
}

}  // namespace
