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
    ClientSlot slot =
        protocoltest::readGuarded(row.read, row.report, protocoltest::staleRecord(), false, row.name);
    for (const protocoltest::RecordText& t : protocoltest::recordTexts(slot))
      EXPECT_FALSE(holdsSeparator(t.text)) << row.name << ": " << visible(t.text);
    slot.status = StatusActive;
    std::vector<std::string> entries = protocoltest::expectBoundedEntries(slot, row.name);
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
