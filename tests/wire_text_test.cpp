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

struct SeparatorCase {
  const char* name;
  protocoltest::ReportReader read;
  std::string report;
};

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
  for (const char* p = text; *p != '\0'; ++p)
    if (*p >= '\x01' && *p <= '\x04') return true;
  return false;
}

TEST(WireText, SeparatorBytesNeverReachTheRecord) {
  for (const SeparatorCase& row : kSeparatorCases) {
    CharacterRecord character =
        protocoltest::readGuarded(row.read, row.report, protocoltest::staleRecord(), false, row.name);
    for (const protocoltest::RecordText& t : protocoltest::recordTexts(character))
      EXPECT_FALSE(holdsSeparator(t.text)) << row.name << ": " << visible(t.text);
    character.status = StatusActive;
    std::vector<std::string> entries = protocoltest::expectBoundedEntries(character, row.name);
    EXPECT_EQ(11, protocoltest::countByte(entries[KindRoGps], '\x01')) << row.name;
    EXPECT_EQ(0, protocoltest::countByte(entries[KindRoGps], '\x02')) << row.name;
    EXPECT_EQ(21, protocoltest::countByte(entries[KindRagPos], '\x01')) << row.name;
    EXPECT_EQ(1, protocoltest::countByte(entries[KindRagPos], '\x02')) << row.name;
    EXPECT_EQ(20, protocoltest::countByte(entries[KindAcoNavi], '\x03')) << row.name;
    EXPECT_EQ(1, protocoltest::countByte(entries[KindAcoNavi], '\x04')) << row.name;
    EXPECT_EQ(0, protocoltest::countByte(entries[KindAcoNavi], '\x02')) << row.name;
  }
}

}  // namespace

namespace {

struct FramingCase {
  const char* name;
  int kind;
  std::string report;
  bool framed;
};

std::string roGpsFields(const std::string& last) {
  return "\x01src\x01\"id\"\x01Loki\x01\"Name\"\x01\"プロンテラ\"\x01" "1\x01" "2\x01" "3\x01"
         "4\x01\"剣/50/40\"\x01" + last;
}

// A RagPos record with `numbers` number fields where it has 13.
std::string ragPosFields(const std::string& name, int numbers = 13) {
  std::string record = "R=1\x01I=id\x01M=hi\x01";
  for (int i = 0; i < numbers; ++i) record += std::to_string(i) + "\x01";
  return record + name + "\x01prontera\x01prontera.rsw\x01key\x01" "4\x01\x02";
}

const FramingCase kFramingCases[] = {
    {"RO-GPS with its 11 fields", KindRoGps, roGpsFields("\"hi\""), true},
    {"RO-GPS of one field", KindRoGps, "\x01src", false},
    {"RO-GPS of ten fields", KindRoGps, "\x01src" + std::string(9, '\x01'), false},
    {"RO-GPS of twelve fields", KindRoGps, roGpsFields("\"hi\"\x01more"), false},
    {"RO-GPS of 1,020 separators", KindRoGps, std::string(1020, '\x01'), false},
    {"RO-GPS ending in a lone lead byte", KindRoGps, roGpsFields("\"hi\x83"), false},
    {"RO-GPS lead byte before a separator", KindRoGps,
     "\x01src\x83" + roGpsFields("\"hi\"").substr(4), false},
    {"RO-GPS not starting at a separator", KindRoGps, roGpsFields("\"hi\"").substr(1) + "\x01", false},
    {"RagPos with its 21 fields", KindRagPos, ragPosFields("Name"), true},
    {"RagPos double-byte name", KindRagPos, ragPosFields("騎士"), true},
    {"RagPos record without data", KindRagPos, "R=0\x01I=a\x01M=b\x01\x02", true},
    {"RagPos active record of three fields", KindRagPos, "R=1\x01I=a\x01M=b\x01\x02", false},
    {"RagPos with a second record inside", KindRagPos,
     "R=1\x01I=a\x01M=b\x01\x02" + ragPosFields("Name").replace(6, 2, "FAKE"), false},
    {"RagPos of twenty fields", KindRagPos, ragPosFields("Name", 12), false},
    {"RagPos of 22 fields", KindRagPos, ragPosFields("Name", 14), false},
    {"RagPos closing byte not after a separator", KindRagPos, "R=0\x01I=a\x01M=b\x02", false},
    {"RagPos without its id tag", KindRagPos, "R=0\x01X=a\x01M=b\x01\x02", false},
    {"RagPos lead byte before a separator", KindRagPos, ragPosFields("Nam\x83"), false},
    {"AcoNavi one record", KindAcoNavi, "set\x01id\x01" "abc\x01\x02", true},
    {"AcoNavi two records", KindAcoNavi, "set\x01id\x01" "abc\x01\x02set\x01hp\x01" "5\x01\x02", true},
    {"AcoNavi first byte only", KindAcoNavi, "s", false},
    {"AcoNavi entry separator in a value", KindAcoNavi, "set\x01name\x01" "a\x04" "b\x01\x02", false},
    {"AcoNavi field separator in a value", KindAcoNavi, "set\x01name\x01" "a\x03" "b\x01\x02", false},
    {"AcoNavi record closed early", KindAcoNavi, "set\x01id\x01" "a\x02", false},
    {"AcoNavi lead byte before a separator", KindAcoNavi, "set\x01name\x01" "a\x83\x01\x02", false},
    {"AcoNavi entry end after set", KindAcoNavi, "set\x04id\x01" "abc\x01\x02", false},
    {"AcoNavi field separator after set", KindAcoNavi, "set\x03id\x01" "abc\x01\x02", false},
    {"AcoNavi message end after set", KindAcoNavi, "set\x02id\x01" "abc\x01\x02", false},
    {"AcoNavi entry end after the second set", KindAcoNavi,
     "set\x01id\x01" "abc\x01\x02set\x04hp\x01" "5\x01\x02", false},
    {"AcoNavi plain byte after set", KindAcoNavi, "set id\x01" "abc\x01\x02", true},
};

TEST(WireFraming, RelaysUnchangedOnlyAReportWithItsFamilysFraming) {
  for (const FramingCase& row : kFramingCases)
    EXPECT_EQ(row.framed, reportFramed(row.kind, row.report.c_str())) << row.name;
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
