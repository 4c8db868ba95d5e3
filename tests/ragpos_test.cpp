#include "protocols/ragpos.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_test_support.h"
#include "protocols/protocols.h"
#include "protocols/rogps.h"
#include "test_files.h"

using namespace std::literals;

// Literals below break after every hex escape ("\x01" "b"): a hex digit
// following the escape would otherwise become part of it.

namespace {

using protocoltest::staleRecord;
using protocoltest::WriteCase;

// A record of the given fields, each followed by \x01, closed by \x02.
std::string record(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) text += field + "\x01";
  return text + "\x02";
}

std::vector<std::string> standardFields() {
  return {"R=1",
          "I=id123",
          "M=1234/h\thello",
          "5",
          "1000",
          "2000",
          "300",
          "400",
          "500",
          "600",
          "55",
          "40",
          "100",
          "200",
          "30",
          "40",
          "Alice",
          "prontera",
          "prontera.rsw",
          "cha",
          "1"};
}

std::string standardWith(int index, const std::string& field) {
  std::vector<std::string> fields = standardFields();
  fields[static_cast<size_t>(index)] = field;
  return record(fields);
}

CharacterRecord readRecord(const std::string& report) {
  CharacterRecord character = staleRecord();
  parseRagPosReport(report.c_str(), character, tabledouble::tables);
  return character;
}

TEST(RagPosReader, SetsEveryFieldOfTheRecord) {
  CharacterRecord character = readRecord(record(standardFields()));
  EXPECT_EQ(StatusActive, character.status);
  EXPECT_STREQ("id123", character.charId);
  EXPECT_STREQ("1234/h\thello", character.text);
  EXPECT_EQ(1234, character.expPerHour);
  EXPECT_EQ(5, character.auxValue);
  EXPECT_EQ(1000, character.exp);
  EXPECT_EQ(2000, character.expMax);
  EXPECT_EQ(300, character.jobExp);
  EXPECT_EQ(400, character.jobExpMax);
  EXPECT_EQ(500, character.weight);
  EXPECT_EQ(600, character.weightMax);
  EXPECT_EQ(55, character.baseLevel);
  EXPECT_EQ(40, character.jobLevel);
  EXPECT_EQ(100, character.hp);
  EXPECT_EQ(200, character.hpMax);
  EXPECT_EQ(30, character.sp);
  EXPECT_EQ(40, character.spMax);
  EXPECT_STREQ("Alice", character.charName);
  EXPECT_STREQ("prontera", character.mapName);
  EXPECT_STREQ("プロンテラ", character.mapLocalName);
  EXPECT_STREQ("prontera.rsw", character.mapFile);
  EXPECT_STREQ("cha", character.serverKey);
  EXPECT_STREQ("Chaos", character.serverName);
  EXPECT_EQ(1, character.jobId);
  EXPECT_STREQ("剣", character.jobShort);
}

struct RateCase {
  const char* name;
  std::string text;
  int expPerHour;
};

const RateCase kRateCases[] = {
    {"rate prefix", "M=1234/h\thello", 1234},
    {"no tab", "M=hello", -1},
    {"tab without slash and h", "M=1234\thello", -1},
    {"tab after h only", "M=1234h\thello", -1},
    {"empty number before the slash", "M=/h\thello", 0},
    {"tab too early", "M=h\thello", -1},
    {"tab first", "M=\t1/h\tx", -1},
    {"negative rate", "M=-5/h\tx", -5},
    {"rate with a letter", "M=12a/h\tx", 0},
    {"first tab decides", "M=1/h\t2/h\tx", 1},
    {"slash and h without tab", "M=12/h", -1},
    {"empty text", "M=", -1},
};

TEST(RagPosReader, ReadsTheRatePrefixOfTheText) {
  for (const RateCase& row : kRateCases) {
    CharacterRecord character = readRecord(standardWith(2, row.text));
    EXPECT_EQ(row.expPerHour, character.expPerHour) << row.name;
    EXPECT_EQ(visible(row.text.substr(2)), visible(character.text)) << row.name;
  }
}

struct StatusCase {
  const char* name;
  std::string report;
  int status;
  const char* mapFile;
};

const StatusCase kStatusCases[] = {
    {"active", record(standardFields()), 1, "prontera.rsw"},
    {"login map file", standardWith(18, "login.rsw"), 3, "login.rsw"},
    {"login map file is matched exactly", standardWith(18, "LOGIN.rsw"), 1, "LOGIN.rsw"},
    {"status 3 taken unchanged", standardWith(0, "R=3"), 3, "prontera.rsw"},
    {"other status taken unchanged", standardWith(0, "R=2"), 2, "prontera.rsw"},
    {"two-digit status", standardWith(0, "R=12"), 12, "prontera.rsw"},
    {"negative status", standardWith(0, "R=-1"), -1, "prontera.rsw"},
};

TEST(RagPosReader, TakesTheStatusNumber) {
  for (const StatusCase& row : kStatusCases) {
    CharacterRecord character = readRecord(row.report);
    EXPECT_EQ(row.status, character.status) << row.name;
    EXPECT_STREQ(row.mapFile, character.mapFile) << row.name;
  }
}

TEST(RagPosReader, NoDataRecordKeepsOnlyIdAndText) {
  // The short form, and the full form whose status field says 0 or nothing.
  auto fullForm = [](const char* status) {
    std::vector<std::string> fields = standardFields();
    fields[0] = status;
    fields[1] = "I=id9";
    fields[2] = "M=77/h\tbye";
    return record(fields);
  };
  const std::string reports[] = {record({"R=0", "I=id9", "M=77/h\tbye"}), fullForm("R=0"),
                                 fullForm("R=")};
  for (const std::string& report : reports) {
    tabledouble::calls = {};
    CharacterRecord character = readRecord(report);
    const std::string name = visible(report);
    EXPECT_EQ(StatusNoData, character.status) << name;
    EXPECT_STREQ("id9", character.charId) << name;
    EXPECT_STREQ("77/h\tbye", character.text) << name;
    const int numbers[] = {character.jobId,  character.baseLevel, character.jobLevel,
                           character.exp,    character.expMax,    character.expPerHour,
                           character.jobExp, character.jobExpMax, character.hp,
                           character.hpMax,  character.sp,        character.spMax,
                           character.weight, character.weightMax, character.auxValue};
    for (int number : numbers) EXPECT_EQ(-1, number) << name;
    const char* const texts[] = {character.jobShort,  character.charName, character.serverName,
                                 character.serverKey, character.mapName,  character.mapLocalName,
                                 character.mapFile};
    for (const char* text : texts) EXPECT_STREQ("", text) << name;
    EXPECT_EQ(0, tabledouble::calls.mapLocalName + tabledouble::calls.serverName +
                     tabledouble::calls.jobShort)
        << name;
  }
}

struct LookupCase {
  const char* name;
  int index;
  std::string field;
  const char* mapName;
  const char* mapLocalName;
  const char* serverKey;
  const char* serverName;
  int jobId;
  const char* jobShort;
};

const LookupCase kLookupCases[] = {
    {"listed names", 0, "R=1", "prontera", "プロンテラ", "cha", "Chaos", 1, "剣"},
    {"unlisted map keeps its official name", 17, "payon", "payon", "payon", "cha", "Chaos", 1,
     "剣"},
    {"empty map", 17, "", "", "", "cha", "Chaos", 1, "剣"},
    {"unlisted server key", 19, "xyz", "prontera", "プロンテラ", "xyz", "?server?", 1, "剣"},
    {"empty server key", 19, "", "prontera", "プロンテラ", "", "?server?", 1, "剣"},
    {"unlisted job number", 20, "99", "prontera", "プロンテラ", "cha", "Chaos", 99, "職"},
    {"negative job number", 20, "-1", "prontera", "プロンテラ", "cha", "Chaos", -1, "無"},
    {"other job number", 20, "7", "prontera", "プロンテラ", "cha", "Chaos", 7, "騎"},
};

TEST(RagPosReader, FillsTheOtherFormsThroughTheTables) {
  for (const LookupCase& row : kLookupCases) {
    CharacterRecord character = readRecord(standardWith(row.index, row.field));
    EXPECT_STREQ(row.mapName, character.mapName) << row.name;
    EXPECT_STREQ(row.mapLocalName, character.mapLocalName) << row.name;
    EXPECT_STREQ(row.serverKey, character.serverKey) << row.name;
    EXPECT_STREQ(row.serverName, character.serverName) << row.name;
    EXPECT_EQ(row.jobId, character.jobId) << row.name;
    EXPECT_STREQ(row.jobShort, character.jobShort) << row.name;
  }
}

struct LayoutCase {
  const char* name;
  std::string report;
  int status;
  std::string charId;
  std::string text;
  int auxValue;
  int spMax;
  std::string charName;
  std::string mapName;
  int jobId;
};

std::string withoutEnd(std::string text, size_t count) {
  text.resize(text.size() - count);
  return text;
}

// The standard record with a second \x01 after the text field.
std::string doubledAfterText() {
  std::string text = record(standardFields());
  text.insert(text.find("hello\x01") + 6, "\x01");
  return text;
}

const LayoutCase kLayoutCases[] = {
    {"every field", record(standardFields()), 1, "id123", "1234/h\thello", 5, 40, "Alice",
     "prontera", 1},
    {"last field without its separator", withoutEnd(record(standardFields()), 2), 1, "id123",
     "1234/h\thello", 5, 40, "Alice", "prontera", 1},
    {"field without its separator ends the record",
     "R=1\x01I=a\x01M=t\x01"
     "5\x01"
     "6\x01"
     "7",
     1, "a", "t", 5, -1, "", "", -1},
    {"text without its separator", "R=1\x01I=a\x01M=tail", 1, "a", "tail", -1, -1, "", "", -1},
    {"id without its separator", "R=1\x01I=abc", 1, "abc", "", -1, -1, "", "", -1},
    {"status only", "R=1", 1, "", "", -1, -1, "", "", -1},
    {"prefix only", "R=", 0, "", "", -1, -1, "", "", -1},
    {"one byte", "R", 0, "", "", -1, -1, "", "", -1},
    {"empty report", "", 0, "", "", -1, -1, "", "", -1},
    {"closing byte where a field is due", "R=1\x01I=a\x01M=t\x01\x02", 1, "a", "t", 0, -1, "", "",
     -1},
    {"prefixes are skipped, not checked",
     "R=1\x01Xab\x01Yzt\x01"
     "8\x01",
     1, "b", "t", 8, -1, "", "", -1},
    {"doubled separator shifts the fields", doubledAfterText(), 1, "id123", "1234/h\thello", 0, 30,
     "40", "Alice", 0},
    {"long id cut to its width", standardWith(1, "I=" + std::string(40, 'i')), 1,
     std::string(31, 'i'), "1234/h\thello", 5, 40, "Alice", "prontera", 1},
    {"long name cut before a lead byte", standardWith(16, std::string(22, 'n') + "剣"), 1, "id123",
     "1234/h\thello", 5, 40, std::string(22, 'n'), "prontera", 1},
    {"long map name cut to its width", standardWith(17, std::string(40, 'm')), 1, "id123",
     "1234/h\thello", 5, 40, "Alice", std::string(31, 'm'), 1},
    {"long text cut to its width", standardWith(2, "M=" + std::string(700, 't')), 1, "id123",
     std::string(511, 't'), 5, 40, "Alice", "prontera", 1},
    {"number wraps at 32 bits", standardWith(3, "4294967301"), 1, "id123", "1234/h\thello", 5, 40,
     "Alice", "prontera", 1},
    {"number with a letter", standardWith(3, "5x"), 1, "id123", "1234/h\thello", 0, 40, "Alice",
     "prontera", 1},
    {"spaces before a number", standardWith(3, "  -5"), 1, "id123", "1234/h\thello", -5, 40,
     "Alice", "prontera", 1},
};

TEST(RagPosReader, SplitsFieldsAndCutsTexts) {
  for (const LayoutCase& row : kLayoutCases) {
    CharacterRecord character = readRecord(row.report);
    EXPECT_EQ(row.status, character.status) << row.name;
    EXPECT_EQ(visible(row.charId), visible(character.charId)) << row.name;
    EXPECT_EQ(visible(row.text), visible(character.text)) << row.name;
    EXPECT_EQ(row.auxValue, character.auxValue) << row.name;
    EXPECT_EQ(row.spMax, character.spMax) << row.name;
    EXPECT_EQ(visible(row.charName), visible(character.charName)) << row.name;
    EXPECT_EQ(visible(row.mapName), visible(character.mapName)) << row.name;
    EXPECT_EQ(row.jobId, character.jobId) << row.name;
  }
}

// ---- Cut and message -------------------------------------------------------

// The length field (two or three digits after "L=") counts from its own
// \x01; the record starts six bytes after it and is kept up to the last
// closing \x01\x02 the length reaches.
const protocoltest::CutCase kCutCases[] = {
    {"two-digit length",
     "L=19\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     true, "R=1\x01I=a\x01M=b\x01\x02"sv},
    {"bytes after the record dropped",
     "L=19\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"
     "tail\x01\x02"sv,
     true, "R=1\x01I=a\x01M=b\x01\x02"sv},
    {"three-digit length",
     "L=019\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     true, "R=1\x01I=a\x01M=b\x01\x02"sv},
    {"length beyond the text keeps up to the last closing pair",
     "L=99\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"
     "xyz"sv,
     true, "R=1\x01I=a\x01M=b\x01\x02"sv},
    {"three-digit length far beyond the text",
     "L=999\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     true, "R=1\x01I=a\x01M=b\x01\x02"sv},
    {"length inside the record keeps up to the pair before it",
     "L=16\x01"
     "abcdef"
     "R=0\x01\x02"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     true, "R=0\x01\x02"sv},
    {"length short of every closing pair ignored",
     "L=10\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     false, ""sv},
    {"record without a closing pair ignored",
     "L=99\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01"sv,
     false, ""sv},
    {"closing pair only before the record start ignored",
     "L=19\x01"
     "ab\x01\x02"
     "cd"
     "R=1"sv,
     false, ""sv},
    {"record start beyond a short text ignored",
     "L=19\x01"
     "ab\x01\x02"sv,
     false, ""sv},
    {"length that is no number ignored",
     "L=ab\x01"
     "cdefgh"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     false, ""sv},
    {"one-digit length ignored",
     "L=9\x01"
     "abcdefg"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     false, ""sv},
    {"four-digit length ignored",
     "L=0019\x01"
     "abcdef"
     "R=1\x01I=a\x01M=b\x01\x02"sv,
     false, ""sv},
    {"text of four bytes ignored", "L=19"sv, false, ""sv},
    {"text of five bytes ignored", "L=19\x01"sv, false, ""sv},
};

TEST(RagPosCut, KeepsWhatTheFamilyRuleKeeps) { protocoltest::expectCuts(KindRagPos, kCutCases); }

// The length field says where the report ends. Once it and its \x01 are in,
// the bytes up to the length are the report's, whatever they begin with (a
// name "ROSE", a text "settle down"), and its \x02 at the length ends it. A
// field of one or four digits makes a report ignored whole whose rest is
// still to come; until bytes 4 and 5 are in, the field may be any of them.
const protocoltest::RestCase kRestCases[] = {
    {"the prefix alone", "L="sv, true, -1, 0},
    {"two digits so far", "L=34"sv, true, -1, 0},
    {"three digits so far", "L=341"sv, true, -1, 0},
    {"a one-digit field not known before byte 5", "L=9\x01" "a"sv, true, -1, 0},
    {"a two-digit length", "L=19\x01" "abc"sv, true, 23, 0},
    {"a three-digit length", "L=341\x01" "abcdefR=1\x01I="sv, true, 346, 0},
    {"all but the last byte", "L=10\x01" "abcdefR=0"sv, true, 14, 0},
    {"a whole report", "L=19\x01" "abcdefR=1\x01I=a\x01M=b\x01\x02"sv, false, 0, 0},
    {"bytes past the length", "L=10\x01" "abcdefR=0\x01\x02" "ROSE"sv, false, 0, 0},
    {"a one-digit length", "L=9\x01" "ab"sv, true, -1, 7},
    {"a one-digit length whole", "L=5\x01" "abcde"sv, false, 0, 0},
    {"four digits, its \\x01 not yet in", "L=1234"sv, true, -1, 0},
    {"a four-digit length", "L=1234\x01" "abc"sv, true, -1, 1231},
    {"a four-digit length with leading zeros", "L=0020\x01" "abc"sv, true, -1, 17},
    {"a four-digit length whole", "L=0003\x01" "abc"sv, false, 0, 0},
    {"five digits: nothing to wait for", "L=12345\x01" "abc"sv, false, 0, 0},
    {"no digits at all: nothing to wait for", "L=abcd\x01"sv, false, 0, 0},
    {"a negative length", "L=-9\x01" "abc"sv, false, 0, 0},
};

TEST(RagPosCut, KnowsHowTheRestOfAReportComes) { protocoltest::expectRests(KindRagPos, kRestCases); }

// A RagPos record with `numbers` number fields where it has 13.
std::string ragPosFields(const std::string& name, int numbers = 13) {
  std::string record = "R=1\x01I=id\x01M=hi\x01";
  for (int i = 0; i < numbers; ++i) record += std::to_string(i) + "\x01";
  return record + name + "\x01prontera\x01prontera.rsw\x01key\x01" "4\x01\x02";
}

const protocoltest::FramingCase kFramingCases[] = {
    {"RagPos with its 21 fields", ragPosFields("Name"), true},
    {"RagPos double-byte name", ragPosFields("騎士"), true},
    {"RagPos record without data", "R=0\x01I=a\x01M=b\x01\x02", true},
    {"RagPos active record of three fields", "R=1\x01I=a\x01M=b\x01\x02", false},
    {"RagPos with a second record inside",
     "R=1\x01I=a\x01M=b\x01\x02" + ragPosFields("Name").replace(6, 2, "FAKE"), false},
    {"RagPos of twenty fields", ragPosFields("Name", 12), false},
    {"RagPos of 22 fields", ragPosFields("Name", 14), false},
    {"RagPos closing byte not after a separator", "R=0\x01I=a\x01M=b\x02", false},
    {"RagPos without its id tag", "R=0\x01X=a\x01M=b\x01\x02", false},
    {"RagPos lead byte before a separator", ragPosFields("Nam\x83"), false},
};

TEST(RagPosFraming, RelaysUnchangedOnlyAReportWithItsFamilysFraming) {
  protocoltest::expectFraming(KindRagPos, kFramingCases);
}

// The end of the report, as the start of a receive shows it.
const protocoltest::LacksEndCase kLacksEndCases[] = {
    {"L=", true},
    {"L=24", true},
    {"L=24\x01" "abcdefR=0\x01I=a\x01M=b\x01", true},
    {"L=19\x01" "abcdefR=0\x01I=a\x01M=b\x01\x02", false},
    {"L=019\x01" "abcdefR=0\x01I=a\x01M=b\x01\x02", false},
    {"L=1234\x01", true},    // ignored, but its length still says its rest is to come
    {"L=0003\x01" "abc", false},  // and here all of it has come
    {"L=1234", true},         // four digits so far: its \x01 may come next
    {"L=12345\x01", false},  // a length the relay cannot read: nothing to wait for
};

TEST(RagPosCut, KnowsWhenAReportLacksItsEnd) {
  protocoltest::expectLacksEnd(KindRagPos, kLacksEndCases);
}

// The message form, written out here independently of the code under test.
std::string ragPosMessage(int count, const std::string& entries) {
  std::string body =
      "P=200\x01"
      "V=2.21\x01"
      "C=" +
      std::to_string(count) + "\x01" + entries + "\x02";
  return "L=" + std::to_string(body.size()) + "\x01" + body;
}

TEST(RagPosMessage, WrapsTheEntriesInTheFamilysForm) {
  const protocoltest::WrapCase rows[] = {
      {"no entries", 0, "",
       "L=18\x01"
       "P=200\x01"
       "V=2.21\x01"
       "C=0\x01\x02"},
      {"length counts the whole body and its closing byte", 1, "R=0\x01I=x\x01M=y\x01\x02",
       "L=31\x01"
       "P=200\x01"
       "V=2.21\x01"
       "C=1\x01"
       "R=0\x01I=x\x01M=y\x01\x02\x02"},
  };
  protocoltest::expectWraps(KindRagPos, rows);
}

// The length field is the byte count after the message's first \x01, whatever
// the number of its digits; the count field grows past one digit.
TEST(RagPosMessage, LengthAndCountsOfEverySize) {
  const std::string entry = record(standardFields());
  for (int count : {0, 1, 3, 4, 9, 10, 12, 40, 60}) {
    std::string entries;
    for (int i = 0; i < count; ++i) entries += entry;
    std::string message;
    familyOf(KindRagPos)->wrap(count, entries, message);
    EXPECT_EQ(visible(ragPosMessage(count, entries)), visible(message)) << count;

    size_t firstSeparator = message.find('\x01');
    ASSERT_NE(std::string::npos, firstSeparator) << count;
    EXPECT_EQ(std::to_string(message.size() - firstSeparator - 1),
              message.substr(2, firstSeparator - 2))
        << count << " entries";
    EXPECT_EQ('\x02', message.back()) << count;
  }
}

// ---- Writer ----------------------------------------------------------------

CharacterRecord activeRecord() { return protocoltest::activeRecord("1234/h\thello"); }

const WriteCase kWriteCases[] = {
    {"active", [](CharacterRecord&) {}, record(standardFields())},
    {"logging in is written with status 1", [](CharacterRecord& s) { s.status = StatusLoggingIn; },
     record(standardFields())},
    {"no data keeps id and text", [](CharacterRecord& s) { s.status = StatusNoData; },
     record({"R=0", "I=id123", "M=1234/h\thello"})},
    {"local map name when the official one is empty",
     [](CharacterRecord& s) { s.mapName[0] = '\0'; }, standardWith(17, "プロンテラ")},
    {"server name when the key is empty", [](CharacterRecord& s) { s.serverKey[0] = '\0'; },
     standardWith(19, "Chaos")},
    {"numbers without value",
     [](CharacterRecord& s) {
       s.auxValue = s.exp = s.expMax = s.jobExp = s.jobExpMax = -1;
       s.weight = s.weightMax = s.baseLevel = s.jobLevel = -1;
       s.hp = s.hpMax = s.sp = s.spMax = s.jobId = -1;
     },
     record({"R=1",          "I=id123", "M=1234/h\thello",
             "-1",           "-1",      "-1",
             "-1",           "-1",      "-1",
             "-1",           "-1",      "-1",
             "-1",           "-1",      "-1",
             "-1",           "Alice",   "prontera",
             "prontera.rsw", "cha",     "-1"})},
    {"extreme numbers",
     [](CharacterRecord& s) {
       s.auxValue = INT_MIN;
       s.jobId = INT_MAX;
     },
     [] {
       std::vector<std::string> fields = standardFields();
       fields[3] = "-2147483648";
       fields[20] = "2147483647";
       return record(fields);
     }()},
    {"empty texts",
     [](CharacterRecord& s) {
       s.charId[0] = s.text[0] = s.charName[0] = s.mapName[0] = s.mapLocalName[0] = '\0';
       s.mapFile[0] = s.serverKey[0] = s.serverName[0] = '\0';
     },
     record({"R=1", "I=",  "M=",  "5",  "1000", "2000", "300", "400", "500", "600", "55",
             "40",  "100", "200", "30", "40",   "",     "",    "",    "",    "1"})},
};

TEST(RagPosWriter, WritesTheEntryForEachStatus) {
  protocoltest::expectWriteCases(formatRagPosEntry, "1234/h\thello", kWriteCases);
}

TEST(RagPosWriter, WritesNothingForOtherStatuses) {
  protocoltest::expectNothingForStatuses(formatRagPosEntry, activeRecord(),
                                         {2, 4, -1, 12, INT_MAX});
}

TEST(RagPosWriter, IsTheFamilyTwoEntry) {
  protocoltest::expectDispatched(KindRagPos, formatRagPosEntry, activeRecord());
}

// An RO-GPS record has no server key the table knows and no official map
// name: the RagPos entry carries the name and the local map name instead.
TEST(RagPosWriter, CarriesNamesOfAnRoGpsRecordThatHasNoKeys) {
  std::string entry =
      protocoltest::writtenFrom(parseRoGpsReport,
                                "\x01RO-GPS\x01\"p1\"\x01Nowhere\x01\"Bob\"\x01\"謎の町\"\x01"
                                "1\x01"
                                "2\x01"
                                "3\x01"
                                "4\x01\"剣/10/20\"\x01\"hi\"",
                                formatRagPosEntry);
  EXPECT_EQ(visible(record({"R=1", "I=p1", "M=hi", "-1",     "-1", "-1",      "-1",
                            "-1",  "-1",   "-1",   "10",     "20", "1",       "2",
                            "3",   "4",    "Bob",  "謎の町", "",   "Nowhere", "1"})),
            visible(entry));
}

// ---- Round trips ---------------------------------------------------------------

TEST(RagPosRoundTrip, RecordReadAndWrittenAgainIsUnchanged) {
  const std::string reports[] = {
      record(standardFields()),  standardWith(18, "login.rsw"), record({"R=0", "I=id9", "M=bye"}),
      standardWith(17, "payon"), standardWith(2, "M=no rate"),  standardWith(20, "-1"),
  };
  for (const std::string& report : reports) {
    std::string entry;
    formatRagPosEntry(readRecord(report), entry);
    EXPECT_EQ(visible(report), visible(entry));
  }
}

struct ExceptionCase {
  const char* name;
  std::string report;
  std::string entry;
};

// Where a record is not written back as it came.
const ExceptionCase kExceptionCases[] = {
    {"no-data record loses its other fields", standardWith(0, "R=0"),
     record({"R=0", "I=id123", "M=1234/h\thello"})},
    {"status 3 is written as 1", standardWith(0, "R=3"), record(standardFields())},
    {"empty server key is written as the default name", standardWith(19, ""),
     standardWith(19, "?server?")},
    {"other status writes nothing", standardWith(0, "R=2"), ""},
    {"missing fields are written as missing",
     "R=1\x01I=a\x01M=t\x01"
     "5",
     record({"R=1", "I=a", "M=t", "5",  "-1", "-1", "-1", "-1", "-1",       "-1", "-1",
             "-1",  "-1",  "-1",  "-1", "-1", "",   "",   "",   "?server?", "-1"})},
};

TEST(RagPosRoundTrip, DocumentedExceptions) {
  for (const ExceptionCase& row : kExceptionCases) {
    std::string entry;
    formatRagPosEntry(readRecord(row.report), entry);
    EXPECT_EQ(visible(row.entry), visible(entry)) << row.name;
  }
}

// ---- Hostile input ---------------------------------------------------------

void checkHostile(const std::string& report, const std::string& name) {
  CharacterRecord character =
      protocoltest::readGuarded(parseRagPosReport, report, staleRecord(), true, name);
  std::vector<std::string> entries = protocoltest::expectBoundedEntries(character, name);
  const std::string& entry = entries[KindRagPos];
  // A status the reader took unchanged from the wire may be any number; only
  // the three the writers know give an entry.
  int status = character.status;
  if (status == 0 || status == 1 || status == 3) {
    EXPECT_EQ(status == 0 ? 3 : 21, protocoltest::countByte(entry, '\x01')) << name;
    ASSERT_FALSE(entry.empty()) << name;
    EXPECT_EQ('\x02', entry.back()) << name;
  } else {
    EXPECT_TRUE(entry.empty()) << name;
  }
}

TEST(RagPosReader, StaysWithinItsBuffersForHostileInput) {
  protocoltest::ByteSource source(0x5EED0002u);
  for (int i = 0; i < 1500; ++i)
    checkHostile("R=" + protocoltest::hostileText(source, 1021), "random " + std::to_string(i));
  for (int i = 0; i < 500; ++i)
    checkHostile(protocoltest::hostileText(source, 1023), "raw random " + std::to_string(i));

  const std::string valid = record(standardFields());
  for (int i = 0; i < 1500; ++i)
    checkHostile(protocoltest::mangled(source, valid), "mangled " + std::to_string(i));

  protocoltest::forEachLongField(21, "a9\t\x83\x02", standardWith, checkHostile);
  checkHostile(std::string(1023, '\x01'), "separators only");
  checkHostile("R=1" + std::string(1020, '\x01'), "active, separators only");
  checkHostile(standardWith(12, "99999999999999999999"), "wrapping number");
}

}  // namespace
