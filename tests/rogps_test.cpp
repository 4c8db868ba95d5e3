#include "protocols/rogps.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol_test_support.h"
#include "protocols/protocols.h"
#include "test_files.h"

using namespace std::literals;

// Literals below break after every hex escape ("\x01" "b"): a hex digit
// following the escape would otherwise become part of it.

namespace {

using protocoltest::staleRecord;
using protocoltest::WriteCase;

// A record of the given fields, each preceded by \x01, as intake keeps it.
std::string record(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) text += "\x01" + field;
  return text;
}

std::vector<std::string> standardFields() {
  return {"RO-GPS Ver1", "\"id123\"", "Chaos", "\"Alice\"",    "\"プロンテラ\"", "100",
          "200",         "30",        "40",    "\"剣/55/40\"", "\"hello\""};
}

std::string standardWith(int index, const std::string& field) {
  std::vector<std::string> fields = standardFields();
  fields[static_cast<size_t>(index)] = field;
  return record(fields);
}

CharacterRecord readRecord(const std::string& report) {
  CharacterRecord character = staleRecord();
  parseRoGpsReport(report.c_str(), character, tabledouble::tables);
  return character;
}

TEST(RoGpsReader, SetsEveryFieldOfTheRecord) {
  CharacterRecord character = readRecord(record(standardFields()));
  EXPECT_STREQ("id123", character.charId);
  EXPECT_STREQ("Chaos", character.serverName);
  EXPECT_STREQ("cha", character.serverKey);
  EXPECT_STREQ("Alice", character.charName);
  EXPECT_STREQ("プロンテラ", character.mapLocalName);
  EXPECT_STREQ("prontera", character.mapName);
  EXPECT_STREQ("prontera.rsw", character.mapFile);
  EXPECT_EQ(StatusActive, character.status);
  EXPECT_EQ(100, character.hp);
  EXPECT_EQ(200, character.hpMax);
  EXPECT_EQ(30, character.sp);
  EXPECT_EQ(40, character.spMax);
  EXPECT_STREQ("剣", character.jobShort);
  EXPECT_EQ(55, character.baseLevel);
  EXPECT_EQ(40, character.jobLevel);
  EXPECT_EQ(1, character.jobId);
  EXPECT_STREQ("hello", character.text);
  // What an RO-GPS report does not carry is marked as missing.
  EXPECT_EQ(-1, character.exp);
  EXPECT_EQ(-1, character.expMax);
  EXPECT_EQ(-1, character.jobExp);
  EXPECT_EQ(-1, character.jobExpMax);
  EXPECT_EQ(-1, character.weight);
  EXPECT_EQ(-1, character.weightMax);
  EXPECT_EQ(-1, character.auxValue);
  EXPECT_EQ(-1, character.expPerHour);
}

struct MapCase {
  const char* name;
  std::string field0;
  std::string field4;
  const char* mapLocalName;
  const char* mapName;
  const char* mapFile;
  int status;
  bool consultsMapTable;
};

const MapCase kMapCases[] = {
    {"known local name", "RO-GPS", "\"プロンテラ\"", "プロンテラ", "prontera", "prontera.rsw", 1,
     true},
    {"unknown local name", "RO-GPS", "\"謎の町\"", "謎の町", "", "", 1, true},
    {"no data", "RO-GPS", "\"----\"", "----", "", "", 0, true},
    {"leading minus", "RO-GPS", "\"-x\"", "-x", "", "", 0, true},
    {"logging in", "RO-GPS", "\"ログイン中\"", "ログイン中", "", "login.rsw", 3, true},
    {"logging in, parenthesised", "RO-GPS", "\"(ログイン中)\"", "(ログイン中)", "", "login.rsw", 3,
     true},
    {"table leads to login", "RO-GPS", "\"ログイン画面\"", "ログイン画面", "login", "login.rsw", 3,
     true},
    {"empty quotes", "RO-GPS", "\"\"", "", "", "", 1, true},
    {"one byte", "RO-GPS", "\"", "", "", "", 1, true},
    {"empty field", "RO-GPS", "", "", "", "", 1, true},
    {"minus without closing quote", "RO-GPS", "\"-", "", "", "", 0, true},
    {"official name fills the field", "RO-GPS", "\"長い名前\"", "長い名前",
     "abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234.", 1, true},
    {"mygps item five", "mygps,a,b,c,d,geffen,x", "\"プロンテラ\"", "プロンテラ", "geffen",
     "geffen.rsw", 1, false},
    {"mygps item five is the last", "mygps,a,b,c,d,geffen", "\"プロンテラ\"", "プロンテラ",
     "geffen", "geffen.rsw", 1, false},
    {"mygps list too short", "mygps,a,b,geffen", "\"プロンテラ\"", "プロンテラ", "", "", 1, false},
    {"mygps empty item five", "mygps,a,b,c,d,,x", "\"プロンテラ\"", "プロンテラ", "", "", 1, false},
    {"mygps login map", "mygps,1,2,3,4,login,5", "\"プロンテラ\"", "プロンテラ", "login",
     "login.rsw", 3, false},
    {"mygps no data", "mygps,1,2,3,4,geffen", "\"----\"", "----", "geffen", "geffen.rsw", 0, false},
    {"mygps long map name", "mygps,,,,,abcdefghijklmnopqrstuvwxyz0123456789", "\"x\"", "x",
     "abcdefghijklmnopqrstuvwxyz01234", "abcdefghijklmnopqrstuvwxyz01234.", 1, false},
    {"mygps only at the start", "xmygps,a,b,c,d,geffen", "\"プロンテラ\"", "プロンテラ", "prontera",
     "prontera.rsw", 1, true},
};

TEST(RoGpsReader, ReadsMapNamesAndStatus) {
  for (const MapCase& row : kMapCases) {
    std::vector<std::string> fields = standardFields();
    fields[0] = row.field0;
    fields[4] = row.field4;
    tabledouble::calls = {};
    CharacterRecord character = readRecord(record(fields));
    EXPECT_STREQ(row.mapLocalName, character.mapLocalName) << row.name;
    EXPECT_STREQ(row.mapName, character.mapName) << row.name;
    EXPECT_STREQ(row.mapFile, character.mapFile) << row.name;
    EXPECT_EQ(row.status, character.status) << row.name;
    EXPECT_EQ(row.consultsMapTable ? 1 : 0, tabledouble::calls.mapName) << row.name;
    EXPECT_EQ(0, tabledouble::calls.mapLocalName) << row.name;
  }
}

struct JobCase {
  const char* name;
  std::string field9;
  const char* jobShort;
  int baseLevel;
  int jobLevel;
  int jobId;
};

const JobCase kJobCases[] = {
    {"two-digit levels", "\"剣/55/40\"", "剣", 55, 40, 1},
    {"three-digit base level keeps two digits", "\"剣/123/40\"", "剣", 12, 40, 1},
    {"one-digit levels read as 0", "\"剣/5/4\"", "剣", 0, 0, 1},
    {"space-padded levels", "\"剣/ 5/ 4\"", "剣", 5, 4, 1},
    {"zero-padded levels", "\"剣/05/04\"", "剣", 5, 4, 1},
    {"no-value levels", "\"剣/-1/-1\"", "剣", -1, -1, 1},
    {"unknown abbreviation", "\"謎/10/20\"", "謎", 10, 20, 0},
    {"other abbreviation", "\"騎/99/70\"", "騎", 99, 70, 7},
    {"no slash", "\"剣\"", "剣", -1, -1, 1},
    {"one slash", "\"剣/10\"", "剣", 10, -1, 1},
    {"level at the field's end", "\"剣/10/5", "剣", 10, 0, 1},
    {"slash at the field's end", "\"剣/10/", "剣", 10, 0, 1},
    {"empty field", "", "", -1, -1, 0},
    {"empty quotes", "\"\"", "", -1, -1, 0},
    {"single-byte abbreviation takes two bytes", "\"A/10/20\"", "A/", 10, 20, 0},
    {"abbreviation cut before a lone lead byte", "\"a\x8C/10/20\"", "a", 10, 20, 0},
    {"abbreviation of two characters keeps one", "\"剣士/10/20\"", "剣", 10, 20, 1},
};

TEST(RoGpsReader, ReadsJobAndLevels) {
  for (const JobCase& row : kJobCases) {
    CharacterRecord character = readRecord(standardWith(9, row.field9));
    EXPECT_STREQ(row.jobShort, character.jobShort) << row.name;
    EXPECT_EQ(row.baseLevel, character.baseLevel) << row.name;
    EXPECT_EQ(row.jobLevel, character.jobLevel) << row.name;
    EXPECT_EQ(row.jobId, character.jobId) << row.name;
  }
}

struct LayoutCase {
  const char* name;
  std::string report;
  std::string charId;
  std::string serverName;
  std::string serverKey;
  std::string charName;
  int hp;
  int spMax;
  std::string text;
};

const std::string k40 = std::string(40, 'a');

const LayoutCase kLayoutCases[] = {
    {"every field", record(standardFields()), "id123", "Chaos", "cha", "Alice", 100, 40, "hello"},
    {"fewer than eleven fields",
     "\x01src\x01\"id\"\x01"
     "Chaos",
     "id", "Chaos", "cha", "", -1, -1, ""},
    {"only the leading separator", "\x01", "", "", "", "", -1, -1, ""},
    {"empty report", "", "", "", "", "", -1, -1, ""},
    {"no leading separator",
     "src\x01\"id\"\x01"
     "Chaos\x01\"Bob\"",
     "id", "Chaos", "cha", "Bob", -1, -1, ""},
    {"trailing separator gives an empty field",
     "\x01src\x01\"id\"\x01"
     "Chaos\x01\"Bob\"\x01\"m\"\x01",
     "id", "Chaos", "cha", "Bob", 0, -1, ""},
    {"doubled separator shifts the fields",
     "\x01src\x01\"id\"\x01\x01"
     "Chaos\x01\"Alice\"\x01\"プロンテラ\"\x01"
     "100\x01"
     "200\x01"
     "30\x01"
     "40\x01\"剣/55/40\"",
     "id", "", "", "hao", 0, 30, "剣/55/40"},
    {"\\x02 ends the last field",
     record(standardFields()) + "\x02"
                                "after",
     "id123", "Chaos", "cha", "Alice", 100, 40, "hello"},
    // It does not end the field, and as a separator byte it is no part of the name.
    {"\\x02 before a later separator", standardWith(3, "\"Al\x02ice\""), "id123", "Chaos", "cha",
     "Alice", 100, 40, "hello"},
    {"long id cut to its width", standardWith(1, "\"" + k40 + "\""), std::string(31, 'a'), "Chaos",
     "cha", "Alice", 100, 40, "hello"},
    {"cut never keeps a lone lead byte", standardWith(3, "\"" + std::string(22, 'b') + "剣\""),
     "id123", "Chaos", "cha", std::string(22, 'b'), 100, 40, "hello"},
    {"lone lead byte at the end of a text is dropped", standardWith(10, "\"hi\x83\""), "id123",
     "Chaos", "cha", "Alice", 100, 40, "hi"},
    {"long server name cut to its width", standardWith(2, k40), "id123", std::string(23, 'a'), "",
     "Alice", 100, 40, "hello"},
    {"unknown server", standardWith(2, "Nowhere"), "id123", "Nowhere", "", "Alice", 100, 40,
     "hello"},
    {"server key filling its field", standardWith(2, "Long"), "id123", "Long", "abcdefghijklmn",
     "Alice", 100, 40, "hello"},
    {"one-byte quoted field", standardWith(1, "x"), "", "Chaos", "cha", "Alice", 100, 40, "hello"},
    {"number wraps at 32 bits", standardWith(5, "4294967396"), "id123", "Chaos", "cha", "Alice",
     100, 40, "hello"},
    {"signed number", standardWith(5, " -12"), "id123", "Chaos", "cha", "Alice", -12, 40, "hello"},
    {"number with trailing letter", standardWith(5, "12x"), "id123", "Chaos", "cha", "Alice", 0, 40,
     "hello"},
    {"empty number", standardWith(5, ""), "id123", "Chaos", "cha", "Alice", 0, 40, "hello"},
    {"long text cut to its width", standardWith(10, "\"" + std::string(600, 't') + "\""), "id123",
     "Chaos", "cha", "Alice", 100, 40, std::string(511, 't')},
};

TEST(RoGpsReader, SplitsFieldsAndCutsTexts) {
  for (const LayoutCase& row : kLayoutCases) {
    CharacterRecord character = readRecord(row.report);
    EXPECT_EQ(visible(row.charId), visible(character.charId)) << row.name;
    EXPECT_EQ(visible(row.serverName), visible(character.serverName)) << row.name;
    EXPECT_EQ(visible(row.serverKey), visible(character.serverKey)) << row.name;
    EXPECT_EQ(visible(row.charName), visible(character.charName)) << row.name;
    EXPECT_EQ(row.hp, character.hp) << row.name;
    EXPECT_EQ(row.spMax, character.spMax) << row.name;
    EXPECT_EQ(visible(row.text), visible(character.text)) << row.name;
  }
}

// ---- Cut and message -------------------------------------------------------

// From the first \x01 up to the first \x02, or to the end without one.
const protocoltest::CutCase kCutCases[] = {
    {"keeps the first \\x01 up to the first \\x02",
     "ROhdr\x01"
     "src\x01\"id\"\x02\x01"
     "more\x02"sv,
     true,
     "\x01"
     "src\x01\"id\""sv},
    {"without \\x02 keeps to the end",
     "RO\x01"
     "a\x01"
     "b"sv,
     true,
     "\x01"
     "a\x01"
     "b"sv},
    {"record of a lone \\x01", "RO\x01\x02"sv, true, "\x01"sv},
    {"without \\x01 ignored", "ROhdr\x02"sv, false, ""sv},
    {"header alone ignored", "RO"sv, false, ""sv},
    {"\\x01 only after the first \\x02 ignored",
     "RO\x02\x01"
     "a"sv,
     false, ""sv},
};

TEST(RoGpsCut, KeepsWhatTheFamilyRuleKeeps) { protocoltest::expectCuts(KindRoGps, kCutCases); }

// A text without its \x02 lacks its end. Short of the report's eleven
// separators whatever comes next is more of its fields (a server or a name
// may begin with "RO"); with all eleven in only the text is left, and the
// text does not say.
const protocoltest::RestCase kRestCases[] = {
    {"the prefix alone", "RO"sv, true, 2, 0},
    {"the header", "RO-GPS/C04\x01"sv, true, 11, 0},
    {"before a server RObin", "RO-GPS/C04\x01src\x01\"id\"\x01"sv, true, 20, 0},
    {"ten separators", "RO\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"sv, true, 12, 0},
    {"eleven separators", "RO\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\"hi"sv, true, -1, 0},
    {"twelve separators", "RO\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"sv, true, -1, 0},
    {"a report with its \\x02", "RO\x01" "a\x02"sv, false, 0, 0},
    {"a \\x02 before any field", "RO\x02"sv, false, 0, 0},
};

TEST(RoGpsCut, KnowsHowTheRestOfAReportComes) { protocoltest::expectRests(KindRoGps, kRestCases); }

std::string roGpsFields(const std::string& last) {
  return "\x01src\x01\"id\"\x01Loki\x01\"Name\"\x01\"プロンテラ\"\x01" "1\x01" "2\x01" "3\x01"
         "4\x01\"剣/50/40\"\x01" + last;
}

const protocoltest::FramingCase kFramingCases[] = {
    {"RO-GPS with its 11 fields", roGpsFields("\"hi\""), true},
    {"RO-GPS of one field", "\x01src", false},
    {"RO-GPS of ten fields", "\x01src" + std::string(9, '\x01'), false},
    {"RO-GPS of twelve fields", roGpsFields("\"hi\"\x01more"), false},
    {"RO-GPS of 1,020 separators", std::string(1020, '\x01'), false},
    {"RO-GPS ending in a lone lead byte", roGpsFields("\"hi\x83"), false},
    {"RO-GPS lead byte before a separator",
     "\x01src\x83" + roGpsFields("\"hi\"").substr(4), false},
    {"RO-GPS not starting at a separator", roGpsFields("\"hi\"").substr(1) + "\x01", false},
};

TEST(RoGpsFraming, RelaysUnchangedOnlyAReportWithItsFamilysFraming) {
  protocoltest::expectFraming(KindRoGps, kFramingCases);
}

// The end of the report, as the start of a receive shows it.
const protocoltest::LacksEndCase kLacksEndCases[] = {
    {"RO\x01" "a", true},
    {"RO\x01" "a\x02", false},
    {"RO", true},
};

TEST(RoGpsCut, KnowsWhenAReportLacksItsEnd) {
  protocoltest::expectLacksEnd(KindRoGps, kLacksEndCases);
}

// The header, the count in decimal, the entries as they stand, \x02.
TEST(RoGpsMessage, WrapsTheEntriesInTheFamilysForm) {
  const std::string a =
      "\x01"
      "ro-a" +
      std::string(10, '\x01');
  const std::string b =
      "\x01"
      "ro-b" +
      std::string(10, '\x01');
  std::vector<protocoltest::WrapCase> rows = {
      {"no entries", 0, "",
       "RO-GPS/S04\x01"
       "0\x02"},
      {"two entries", 2, a + b,
       "RO-GPS/S04\x01"
       "2" +
           a + b + "\x02"},
  };
  // The count grows past one digit.
  for (int count : {1, 3, 4, 9, 10, 12, 40, 60}) {
    std::string entries;
    for (int i = 0; i < count; ++i) entries += a;
    rows.push_back({"many entries", count, entries,
                    "RO-GPS/S04\x01" + std::to_string(count) + entries + "\x02"});
  }
  protocoltest::expectWraps(KindRoGps, rows);
}

// ---- Writer ----------------------------------------------------------------

CharacterRecord activeRecord() { return protocoltest::activeRecord("hello"); }

const WriteCase kWriteCases[] = {
    {"active", [](CharacterRecord&) {},
     record({"KESTRO0.5β", "\"id123\"", "Chaos", "\"Alice\"", "\"プロンテラ\"", "100", "200", "30",
             "40", "\"剣/55/40\"", "\"hello\""})},
    {"no data", [](CharacterRecord& s) { s.status = StatusNoData; },
     record({"KESTRO0.5β", "\"id123\"", "----", "\"----\"", "\"----\"", "0", "0", "0", "0",
             "\"--/--/--\"", "\"hello\""})},
    {"logging in", [](CharacterRecord& s) { s.status = StatusLoggingIn; },
     record({"KESTRO0.5β", "\"id123\"", "----", "\"----\"", "\"(ログイン中)\"", "0", "0", "0", "0",
             "\"--/--/--\"", "\"hello\""})},
    {"numbers without value",
     [](CharacterRecord& s) {
       s.hp = s.hpMax = s.sp = s.spMax = -1;
       s.baseLevel = s.jobLevel = -1;
     },
     record({"KESTRO0.5β", "\"id123\"", "Chaos", "\"Alice\"", "\"プロンテラ\"", "-1", "-1", "-1",
             "-1", "\"剣/-1/-1\"", "\"hello\""})},
    {"extreme numbers",
     [](CharacterRecord& s) {
       s.hp = INT_MIN;
       s.hpMax = INT_MAX;
       s.sp = 0;
       s.baseLevel = 5;
     },
     record({"KESTRO0.5β", "\"id123\"", "Chaos", "\"Alice\"", "\"プロンテラ\"", "-2147483648",
             "2147483647", "0", "40", "\"剣/5/40\"", "\"hello\""})},
    {"empty texts",
     [](CharacterRecord& s) {
       s.charId[0] = s.serverName[0] = s.charName[0] = s.mapLocalName[0] = '\0';
       s.jobShort[0] = s.text[0] = '\0';
     },
     record({"KESTRO0.5β", "\"\"", "", "\"\"", "\"\"", "100", "200", "30", "40", "\"/55/40\"",
             "\"\""})},
    {"no-data form keeps id and text only",
     [](CharacterRecord& s) {
       s.status = StatusNoData;
       std::strcpy(s.charId, "x");
       std::strcpy(s.text, "msg");
     },
     record({"KESTRO0.5β", "\"x\"", "----", "\"----\"", "\"----\"", "0", "0", "0", "0",
             "\"--/--/--\"", "\"msg\""})},
};

TEST(RoGpsWriter, WritesTheEntryForEachStatus) {
  protocoltest::expectWriteCases(formatRoGpsEntry, "hello", kWriteCases);
}

TEST(RoGpsWriter, WritesNothingForOtherStatuses) {
  protocoltest::expectNothingForStatuses(formatRoGpsEntry, activeRecord(), {2, 4, -1, 10, INT_MIN});
}

TEST(RoGpsWriter, IsTheFamilyOneEntry) {
  protocoltest::expectDispatched(KindRoGps, formatRoGpsEntry, activeRecord());
}

// ---- Round trips ---------------------------------------------------------------

TEST(RoGpsRoundTrip, EntryReadBackGivesTheRecordAndTheSameEntry) {
  CharacterRecord original = activeRecord();
  std::string entry;
  formatRoGpsEntry(original, entry);

  CharacterRecord back = readRecord(entry);
  EXPECT_STREQ(original.charId, back.charId);
  EXPECT_STREQ(original.serverName, back.serverName);
  EXPECT_STREQ(original.serverKey, back.serverKey);
  EXPECT_STREQ(original.charName, back.charName);
  EXPECT_STREQ(original.mapLocalName, back.mapLocalName);
  EXPECT_STREQ(original.mapName, back.mapName);
  EXPECT_STREQ(original.mapFile, back.mapFile);
  EXPECT_EQ(original.status, back.status);
  EXPECT_EQ(original.hp, back.hp);
  EXPECT_EQ(original.hpMax, back.hpMax);
  EXPECT_EQ(original.sp, back.sp);
  EXPECT_EQ(original.spMax, back.spMax);
  EXPECT_STREQ(original.jobShort, back.jobShort);
  EXPECT_EQ(original.baseLevel, back.baseLevel);
  EXPECT_EQ(original.jobLevel, back.jobLevel);
  EXPECT_EQ(original.jobId, back.jobId);
  EXPECT_STREQ(original.text, back.text);

  std::string again;
  formatRoGpsEntry(back, again);
  EXPECT_EQ(visible(entry), visible(again));
}

TEST(RoGpsRoundTrip, RawReportFromThisRelayIsWrittenAgainUnchanged) {
  const std::string reports[] = {
      record({"KESTRO0.5β", "\"a\"", "Loki", "\"B\"", "\"ゲフェン\"", "1", "2", "3", "4",
              "\"騎/99/70\"", "\"c\""}),
      record({"KESTRO0.5β", "\"a\"", "----", "\"----\"", "\"----\"", "0", "0", "0", "0",
              "\"--/--/--\"", "\"c\""}),
      record({"KESTRO0.5β", "\"a\"", "----", "\"----\"", "\"(ログイン中)\"", "0", "0", "0", "0",
              "\"--/--/--\"", "\"\""}),
  };
  for (const std::string& report : reports) {
    std::string entry;
    formatRoGpsEntry(readRecord(report), entry);
    EXPECT_EQ(visible(report), visible(entry));
  }
}

struct ExceptionCase {
  const char* name;
  void (*change)(CharacterRecord&);
  int status;
  int baseLevel;
  int jobLevel;
  const char* serverName;
  const char* mapLocalName;
  const char* mapFile;
};

// Where an entry does not carry the record exactly.
const ExceptionCase kExceptionCases[] = {
    {"one-digit levels read back as 0",
     [](CharacterRecord& s) {
       s.baseLevel = 5;
       s.jobLevel = 7;
     },
     1, 0, 0, "Chaos", "プロンテラ", "prontera.rsw"},
    {"three-digit level reads back as its first two digits",
     [](CharacterRecord& s) { s.baseLevel = 123; }, 1, 12, 40, "Chaos", "プロンテラ",
     "prontera.rsw"},
    {"no-data record reads back as the no-data form",
     [](CharacterRecord& s) { s.status = StatusNoData; }, 0, 0, 0, "----", "----", ""},
    {"logging-in record reads back as logging in",
     [](CharacterRecord& s) { s.status = StatusLoggingIn; }, 3, 0, 0, "----", "(ログイン中)",
     "login.rsw"},
};

TEST(RoGpsRoundTrip, DocumentedExceptions) {
  for (const ExceptionCase& row : kExceptionCases) {
    CharacterRecord character = activeRecord();
    row.change(character);
    std::string entry;
    formatRoGpsEntry(character, entry);
    CharacterRecord back = readRecord(entry);
    EXPECT_EQ(row.status, back.status) << row.name;
    EXPECT_EQ(row.baseLevel, back.baseLevel) << row.name;
    EXPECT_EQ(row.jobLevel, back.jobLevel) << row.name;
    EXPECT_STREQ(row.serverName, back.serverName) << row.name;
    EXPECT_STREQ(row.mapLocalName, back.mapLocalName) << row.name;
    EXPECT_STREQ(row.mapFile, back.mapFile) << row.name;
    EXPECT_STREQ(character.charId, back.charId) << row.name;
    EXPECT_STREQ(character.text, back.text) << row.name;
  }
}

// ---- Hostile input ---------------------------------------------------------

void checkHostile(const std::string& report, const std::string& name) {
  CharacterRecord character =
      protocoltest::readGuarded(parseRoGpsReport, report, staleRecord(), true, name);
  EXPECT_TRUE(character.status == 0 || character.status == 1 || character.status == 3) << name;
  std::vector<std::string> entries = protocoltest::expectBoundedEntries(character, name);
  ASSERT_FALSE(entries[KindRoGps].empty()) << name;
  EXPECT_EQ(11, protocoltest::countByte(entries[KindRoGps], '\x01'))
      << name << ": " << visible(entries[KindRoGps]);
}

TEST(RoGpsReader, StaysWithinItsBuffersForHostileInput) {
  protocoltest::ByteSource source(0x5EED0001u);
  for (int i = 0; i < 1500; ++i)
    checkHostile(protocoltest::hostileText(source, 1023), "random " + std::to_string(i));

  const std::string valid = record(standardFields());
  for (int i = 0; i < 1500; ++i)
    checkHostile(protocoltest::mangled(source, valid), "mangled " + std::to_string(i));

  // Each field in turn 1023 bytes long, as far as the report allows.
  protocoltest::forEachLongField(11,
                                 "a\"/,\x83"
                                 "9",
                                 standardWith, checkHostile);
  checkHostile("\x01mygps" + std::string(1017, ','), "mygps of commas");
  checkHostile(std::string(1023, '\x01'), "separators only");
  checkHostile(std::string(1023, '\x02'), "terminators only");
  checkHostile(standardWith(5, "99999999999999999999"), "wrapping number");
}

}  // namespace
