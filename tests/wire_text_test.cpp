// Separator bytes inside a reported text never reach the record: an entry
// written from it for any family keeps its framing.
#include <gtest/gtest.h>

#include <string>

#include "protocol_test_support.h"
#include "protocols/aconavi.h"
#include "protocols/protocols.h"
#include "protocols/ragpos.h"
#include "protocols/rogps.h"

namespace {

// Checks with two tables that separator bytes cannot upset the framing of what is passed on. The
// first test parses reports with stray bytes 1 to 4 into a CharacterRecord, looks for those bytes
// in its texts, then counts the separators in the entry written for each family. The second gives
// raw reports to reportFramed, which has to accept the well-framed ones and refuse the rest. The
// two are independent: the first covers entries rebuilt from a record, the second reports judged
// as they came.
struct SeparatorCase {
  const char* name;
  protocoltest::ReportReader read;
  std::string report;
};

// The literals are split after \x01 because a hex escape takes in every hex digit that follows:
// "\x011" would be one escape, while "\x01" "1" is a separator and the digit 1.
const SeparatorCase kSeparatorCases[] = {
    // Fields without their closing \x01: the last one would run into the \x02.
    {"RagPos record cut short", parseRagPosReport,
     std::string("R=1\x01I=a\x01M=b\x01") + "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "1\x01"
         "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "1\x01\x02"},
    {"RagPos texts holding \\x03 and \\x04", parseRagPosReport,
     std::string("R=1\x01I=i\x03\x01M=t\x04x\x01") + "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "1\x01"
         "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "1\x01" "na\x03me\x01map\x04\x01"
         "f.rsw\x01key\x02\x01" "7\x01\x02"},
    {"AcoNavi values holding \\x02 to \\x04", parseAcoNaviReport,
     std::string("set\x01id\x01i\x02set\x01\x02") + "set\x01name\x01n\x03\x04\x01\x02" +
         "set\x01text\x01t\x02x\x01\x02" + "set\x01areaname\x01m\x03\x01\x02"},
    {"RO-GPS texts holding \\x03 and \\x04", parseRoGpsReport,
     std::string("\x01src\x01\"i\x03\"\x01s\x04\x01\"n\x03\"\x01\"m\x04\"\x01") + "1\x01" "2\x01"
         "3\x01" "4\x01\"ab/10/20\"\x01\"t\x03\x04\""},
};

bool holdsSeparator(const char* text) {
  // Bytes from 0x80 up never match: as signed char they are below 1, as unsigned char above 4.
  // Double-byte text therefore passes.
  for (const char* p = text; *p != '\0'; ++p)
    if (*p >= '\x01' && *p <= '\x04') return true;
  return false;
}

TEST(WireText, SeparatorBytesNeverReachTheRecord) {
  for (const SeparatorCase& row : kSeparatorCases) {
    // Parsing starts from staleRecord() instead of an empty record, so the scan below also covers
    // texts that the report does not overwrite.
    CharacterRecord character =
        protocoltest::readGuarded(row.read, row.report, protocoltest::staleRecord(), false, row.name);
    for (const protocoltest::RecordText& t : protocoltest::recordTexts(character))
      EXPECT_FALSE(holdsSeparator(t.text)) << row.name << ": " << visible(t.text);
    // The counts below are for an active character; a RagPos record without data, for one, has
    // just three fields.
    character.status = StatusActive;
    std::vector<std::string> entries = protocoltest::expectBoundedEntries(character, row.name);
    // One \x01 leads each of the 11 RO-GPS fields, so a stray one in a text would make it 12.
    EXPECT_EQ(11, protocoltest::countByte(entries[KindRoGps], '\x01')) << row.name;
    EXPECT_EQ(0, protocoltest::countByte(entries[KindRoGps], '\x02')) << row.name;
    // RagPos closes each field with \x01: three tagged fields, 13 numbers and five more make 21,
    // and a single \x02 ends the record.
    EXPECT_EQ(21, protocoltest::countByte(entries[KindRagPos], '\x01')) << row.name;
    EXPECT_EQ(1, protocoltest::countByte(entries[KindRagPos], '\x02')) << row.name;
    // The entry for AcoNavi is divided by \x03 and ended by one \x04, although its reports use
    // \x01 and \x02. A \x02 inside would end the whole message early, hence the zero below.
    EXPECT_EQ(20, protocoltest::countByte(entries[KindAcoNavi], '\x03')) << row.name;
    EXPECT_EQ(1, protocoltest::countByte(entries[KindAcoNavi], '\x04')) << row.name;
    EXPECT_EQ(0, protocoltest::countByte(entries[KindAcoNavi], '\x02')) << row.name;
  }
}

}  // namespace

namespace {

// Each family's framing rows are in its own tests; a report of no family has
// none.
TEST(WireFraming, AReportOfNoFamilyHasNoFraming) {
  EXPECT_FALSE(reportFramed(KindNone, "\x01" "a")) << "no family, no framing";
}

}  // namespace

namespace {

// The first bytes of a family prefix, too few to tell whose report it is.
TEST(WirePrefix, TheFirstBytesOfAPrefixAreNobodysYet) {
  const struct {
    std::string text;
    bool prefixStart;
  } rows[] = {
      {"R", true},   {"L", true},   {"s", true},    {"se", true},  {"RO", false},
      {"L=", false}, {"set", false}, {"", false},   {"Ro", false}, {"x", false},
      {"S", false},  {"sx", false},  {"\x02", false}, {std::string("R\0", 2), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.prefixStart, isPrefixStart(row.text.data(), static_cast<int>(row.text.size())))
        << visible(row.text);
}

// A report begins just after a \x02 that a prefix follows, except a "set"
// after an AcoNavi record, and only from where the bytes are no longer
// known to be the report before.
TEST(WirePrefix, AReportBeginsAfterAClosingByteThatAPrefixFollows) {
  const std::string roThenRag = "RO\x01" "a\x02" "L=19\x01";
  const std::string records = "set\x01id\x01" "a\x01\x02" "set\x01hp\x01" "5\x01\x02" "RO\x01" "b\x02";
  const std::string withinRagPos = "L=30\x01" "abcdefR=0\x01I=a\x01M=\x02" "RO\x01" "x\x02" "L=19\x01";
  const struct {
    const char* name;
    const std::string* text;
    int start;
    int from;
    int next;
  } rows[] = {
      {"RO-GPS then RagPos", &roThenRag, 0, 0, 5},
      {"searched from past the \\x02", &roThenRag, 0, 5, static_cast<int>(roThenRag.size())},
      {"AcoNavi records run on to another family", &records, 0, 0, 20},
      {"a RagPos text's \\x02 inside its length", &withinRagPos, 0, 0, 22},
      {"and past it, as its rest would be read", &withinRagPos, 0, 22, 27},
      {"from the report after it", &withinRagPos, 22, 22, 27},
  };
  for (const auto& row : rows) {
    const int length = static_cast<int>(row.text->size());
    EXPECT_EQ(row.next, nextReportStart(row.text->data(), length, row.start, row.from)) << row.name;
  }
}

}  // namespace
