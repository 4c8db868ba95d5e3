#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "config/name_tables.h"
#include "relay/client.h"
#include "protocols/protocols.h"
#include "relay/intake.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "support/log.h"
#include "support/settings_path.h"
#include "intake_test_support.h"
#include "loopback.h"
#include "protocol_test_support.h"
#include "test_files.h"

using namespace std::literals;

// Literals below break after every hex escape ("\x01" "b"): a hex digit
// following the escape would otherwise become part of it.

namespace {

// The protocol tests' name tables, so the readers run without any file.
const NameTables& kTables = tabledouble::tables;

bool recordEqual(const ClientSlot& a, const ClientSlot& b) {
  const CharacterRecord& recordA = a;
  const CharacterRecord& recordB = b;
  return std::memcmp(&recordA, &recordB, sizeof(CharacterRecord)) == 0;
}

// The record `before` as intake leaves it with no conversion switched on: as
// it was, unless the stored report lacks its family's framing, which is then
// read so that it can be written out in the family's own form.
ClientSlot readIfUnframed(const ClientSlot& before, const ClientSlot& stored) {
  ClientSlot expected = before;
  if (stored.kind != KindNone && !reportFramed(stored.kind, stored.report))
    parseReport(stored.kind, stored.report, expected, kTables);
  return expected;
}

IntakeResult take(ClientSlot& slot, std::string_view received, const RelayOptions& options) {
  return takeReport(slot, received.data(), static_cast<int>(received.size()), options, kTables);
}

const char* resultName(IntakeResult result) {
  switch (result) {
    case kIntakeStored:
      return "stored";
    case kIntakeIgnored:
      return "ignored";
    default:
      return "close";
  }
}

// ---- What each family keeps ------------------------------------------------

enum Setup { kAllServed, kRagPosOff, kRoGpsOff, kAcoNaviOff };

struct IntakeCase {
  const char* name;
  std::string_view received;
  Setup setup;
  IntakeResult result;
  std::string_view report;  // for a stored report; otherwise the slot must be unchanged
  int kind;
};

constexpr std::string_view kRagPosRecord = "R=1\x01I=a\x01M=b\x01\x02"sv;  // 13 bytes

// What each family's cut keeps is its own test's; here one report each that
// the cut takes and one it does not, to show intake stores and ignores as the
// family row says, and what intake itself decides.
const IntakeCase kIntakeCases[] = {
    // RagPos
    {"RagPos two-digit length", "L=19\x01" "abcdef" "R=1\x01I=a\x01M=b\x01\x02"sv, kAllServed,
     kIntakeStored, kRagPosRecord, KindRagPos},
    {"RagPos length short of every closing pair ignored",
     "L=10\x01" "abcdef" "R=1\x01I=a\x01M=b\x01\x02"sv, kAllServed, kIntakeIgnored, ""sv, KindNone},
    {"RagPos switched off closes", "L=19\x01" "abcdef" "R=1\x01I=a\x01M=b\x01\x02"sv, kRagPosOff,
     kIntakeClose, ""sv, KindNone},
    {"L alone closes", "L"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    {"L not followed by = closes", "LX=19\x01" "abcdef"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    // RO-GPS
    {"RO-GPS keeps the first \\x01 up to the first \\x02",
     "ROhdr\x01" "src\x01\"id\"\x02\x01" "more\x02"sv, kAllServed, kIntakeStored,
     "\x01" "src\x01\"id\""sv, KindRoGps},
    {"RO-GPS zero byte ends the text", "RO\x01" "a\0\x02" "b"sv, kAllServed, kIntakeStored,
     "\x01" "a"sv, KindRoGps},
    {"RO-GPS header alone ignored", "RO"sv, kAllServed, kIntakeIgnored, ""sv, KindNone},
    {"RO-GPS switched off closes", "RO\x01" "a\x02"sv, kRoGpsOff, kIntakeClose, ""sv, KindNone},
    {"R alone closes", "R"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    {"R not followed by O closes", "Ro\x01" "a\x02"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    // AcoNavi
    {"AcoNavi two records kept whole", "set\x01id\x01" "abc\x01\x02set\x01hp\x01" "50\x01\x02" "junk"sv,
     kAllServed, kIntakeStored, "set\x01id\x01" "abc\x01\x02set\x01hp\x01" "50\x01\x02"sv,
     KindAcoNavi},
    {"AcoNavi version announcement ignored", "set\x01ver\x01" "1.0\x01\x02"sv, kAllServed,
     kIntakeIgnored, ""sv, KindNone},
    {"AcoNavi switched off closes", "set\x01hp\x01" "50\x01\x02"sv, kAcoNaviOff, kIntakeClose, ""sv,
     KindNone},
    {"s not followed by et closes", "sex\x01hp\x01" "50\x01\x02"sv, kAllServed, kIntakeClose, ""sv,
     KindNone},
    {"se alone closes", "se"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    // Nobody's traffic
    {"empty text closes", ""sv, kAllServed, kIntakeClose, ""sv, KindNone},
    {"unknown first byte closes", "X=19\x01" "abcdef"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    {"lower-case family letters close", "ro\x01" "a\x02"sv, kAllServed, kIntakeClose, ""sv, KindNone},
    {"zero byte first closes", "\0RO\x01" "a\x02"sv, kAllServed, kIntakeClose, ""sv, KindNone},
};

RelayOptions optionsFor(Setup setup) {
  RelayOptions options = storeOnlyOptions();
  if (setup == kRoGpsOff) options.kindEnabled[KindRoGps] = 0;
  if (setup == kRagPosOff) options.kindEnabled[KindRagPos] = 0;
  if (setup == kAcoNaviOff) options.kindEnabled[KindAcoNavi] = 0;
  return options;
}

TEST(ReportIntake, KeepsWhatEachFamilyRuleKeeps) {
  for (const IntakeCase& row : kIntakeCases) {
    ClientSlot slot;
    acceptedSlot(slot);
    putText(slot.report, kReportSize, "old report");
    ClientSlot before = slot;

    IntakeResult result = take(slot, row.received, optionsFor(row.setup));

    EXPECT_STREQ(resultName(row.result), resultName(result)) << row.name;
    if (row.result == kIntakeStored) {
      EXPECT_EQ(visible(std::string(row.report)), visible(slot.report)) << row.name;
      EXPECT_EQ(row.kind, slot.kind) << row.name;
      EXPECT_TRUE(recordEqual(readIfUnframed(before, slot), slot))
          << row.name << ": read only when nobody could relay it unchanged";
    } else {
      EXPECT_EQ(0, std::memcmp(&before, &slot, sizeof slot)) << row.name << ": slot changed";
    }
  }
}

// Every report replaces the one before, and the family follows the last one
// taken; what is ignored or refused changes nothing.
TEST(ReportIntake, KindFollowsTheLastReportTaken) {
  RelayOptions options = storeOnlyOptions();
  ClientSlot slot;
  acceptedSlot(slot);

  ASSERT_EQ(kIntakeStored, take(slot, "RO\x01" "a\x02"sv, options));
  EXPECT_EQ(KindRoGps, slot.kind);
  ASSERT_EQ(kIntakeStored, take(slot, "set\x01hp\x01" "50\x01\x02"sv, options));
  EXPECT_EQ(KindAcoNavi, slot.kind);
  EXPECT_EQ(visible("set\x01hp\x01" "50\x01\x02"), visible(slot.report));

  ASSERT_EQ(kIntakeIgnored, take(slot, "set\x01ver\x01" "2\x01\x02"sv, options));
  ASSERT_EQ(kIntakeIgnored, take(slot, "L=19"sv, options));
  EXPECT_EQ(KindAcoNavi, slot.kind);
  EXPECT_EQ(visible("set\x01hp\x01" "50\x01\x02"), visible(slot.report));

  options.kindEnabled[KindRoGps] = 0;
  ASSERT_EQ(kIntakeClose, take(slot, "RO\x01" "b\x02"sv, options));
  EXPECT_EQ(KindAcoNavi, slot.kind);
  EXPECT_EQ(visible("set\x01hp\x01" "50\x01\x02"), visible(slot.report));

  // A longer report followed by a shorter one leaves nothing of the first behind.
  options.kindEnabled[KindRoGps] = 1;
  ASSERT_EQ(kIntakeStored, take(slot, "RO\x01" "abcdefgh\x02"sv, options));
  ASSERT_EQ(kIntakeStored, take(slot, "RO\x01" "z\x02"sv, options));
  EXPECT_EQ(visible("\x01" "z"), visible(slot.report));
}

// ---- Only 1023 of 1024 received bytes are used -----------------------------

struct FullReceiveCase {
  const char* name;
  std::string received;  // 1024 bytes
  IntakeResult result;
  std::string report;
};

std::vector<FullReceiveCase> fullReceiveCases() {
  std::vector<FullReceiveCase> rows;

  // The \x02 in the last byte is not used, so the record runs to the end.
  std::string roGps = "RO\x01" + std::string(1020, 'a') + "\x02";
  rows.push_back({"RO-GPS last byte not used", roGps, kIntakeStored, "\x01" + std::string(1020, 'a')});

  // A full receive is longer than any length field can reach: the record ends
  // at the last closing pair within the length.
  std::string ragPos = "L=999\x01" "abcdef";
  std::string record = std::string(988, 'x') + "\x01\x02";
  ragPos += record;
  ragPos += std::string(1022 - ragPos.size(), 'y') + "\x01\x02";
  rows.push_back({"RagPos full receive keeps up to the pair within the length", ragPos, kIntakeStored, record});

  std::string ragPosOnlyLast = "L=999\x01" "abcdef" + std::string(1010, 'x') + "\x01\x02";
  rows.push_back({"RagPos full receive with its only pair past the length ignored", ragPosOnlyLast, kIntakeIgnored, ""});

  std::string acoNavi = "set\x01" + std::string(1019, 'a') + "\x02";
  rows.push_back({"AcoNavi \\x02 in the last byte not used", acoNavi, kIntakeStored, "s"});

  std::string acoNaviLong = "set\x01" + std::string(1017, 'a') + "\x02" + "s" + "\x02";
  rows.push_back({"AcoNavi kept up to byte 1022", acoNaviLong, kIntakeStored,
                  "set\x01" + std::string(1017, 'a') + "\x02"});
  return rows;
}

TEST(ReportIntake, UsesAtMost1023ReceivedBytes) {
  for (const FullReceiveCase& row : fullReceiveCases()) {
    ASSERT_EQ(1024u, row.received.size()) << row.name;
    ClientSlot slot;
    acceptedSlot(slot);
    putText(slot.report, kReportSize, "old report");
    IntakeResult result = take(slot, row.received, storeOnlyOptions());
    EXPECT_STREQ(resultName(row.result), resultName(result)) << row.name;
    if (row.result == kIntakeStored) {
      EXPECT_EQ(row.report, std::string(slot.report)) << row.name;
    } else {
      EXPECT_STREQ("old report", slot.report) << row.name;
    }
  }
}

// ---- Reading into the record -----------------------------------------------

std::string ragPosReport() {
  std::string record =
      "R=1\x01I=id2\x01M=hi\x01" "7\x01" "100\x01" "200\x01" "10\x01" "20\x01" "300\x01" "400\x01"
      "50\x01" "40\x01" "220\x01" "250\x01" "30\x01" "35\x01"
      "Name\x01prontera\x01prontera.rsw\x01lok\x01" "4\x01\x02";
  return "L=" + std::to_string(6 + record.size()) + "\x01" "abcdef" + record;
}

std::string acoNaviReport() { return "set\x01hp\x01" "50\x01\x02"; }

struct ConversionCase {
  const char* name;
  int family;
  int mutualConnection;
  int forceRoGps, forceRagPos, forceAcoNavi;
  bool read;
};

const ConversionCase kConversionCases[] = {
    {"RO-GPS with mutual connection", KindRoGps, 1, 0, 0, 0, true},
    {"RO-GPS with its conversion forced", KindRoGps, 0, 1, 0, 0, true},
    {"RO-GPS with only other families forced", KindRoGps, 0, 0, 1, 1, false},
    {"RO-GPS with nothing converted", KindRoGps, 0, 0, 0, 0, false},
    {"RagPos with mutual connection", KindRagPos, 1, 0, 0, 0, true},
    {"RagPos with its conversion forced", KindRagPos, 0, 0, 1, 0, true},
    {"RagPos with only other families forced", KindRagPos, 0, 1, 0, 1, false},
    {"AcoNavi with its conversion forced", KindAcoNavi, 0, 0, 0, 1, true},
    {"AcoNavi with mutual connection", KindAcoNavi, 1, 0, 0, 0, true},
    {"AcoNavi with nothing converted", KindAcoNavi, 0, 0, 0, 0, false},
};

TEST(ReportIntake, ReadsIntoTheRecordOnlyWhenTheReportWillBeConverted) {
  for (const ConversionCase& row : kConversionCases) {
    RelayOptions options = storeOnlyOptions();
    options.mutualConnection = row.mutualConnection;
    options.forceConversion[KindRoGps] = row.forceRoGps;
    options.forceConversion[KindRagPos] = row.forceRagPos;
    options.forceConversion[KindAcoNavi] = row.forceAcoNavi;
    std::string report = row.family == KindRoGps    ? roGpsReport()
                         : row.family == KindRagPos ? ragPosReport()
                                                    : acoNaviReport();
    ClientSlot slot;
    acceptedSlot(slot);
    ClientSlot accepted = slot;

    ASSERT_EQ(kIntakeStored, take(slot, report, options)) << row.name;
    EXPECT_EQ(row.family, slot.kind) << row.name;
    if (!row.read) {
      EXPECT_TRUE(recordEqual(accepted, slot)) << row.name << ": record changed";
      continue;
    }
    // The reader saw the kept report (not the received header) and the tables given.
    switch (row.family) {
      case KindRoGps:
        EXPECT_EQ(120, slot.hp) << row.name;
        EXPECT_STREQ("id1", slot.charId) << row.name;
        EXPECT_STREQ("lok", slot.serverKey) << row.name;
        break;
      case KindRagPos:
        EXPECT_EQ(220, slot.hp) << row.name;
        EXPECT_STREQ("id2", slot.charId) << row.name;
        EXPECT_STREQ("Loki", slot.serverName) << row.name;
        break;
      default:
        EXPECT_EQ(50, slot.hp) << row.name;
        EXPECT_EQ(kNoValue, slot.auxValue) << row.name;
        break;
    }
  }
}

// ---- Whom a stored report names -------------------------------------------

struct NamesCase {
  const char* name;
  std::vector<std::string> receives;  // taken one after another
  bool idGiven;
  const char* charName;
  const char* server;
};

std::vector<NamesCase> namesCases() {
  const std::string emptyRagPos = "R=\x01I=\x01M=\x01" + std::string(18, '\x01') + "\x02";
  const std::string noData = "R=0\x01I=id9\x01M=hi\x01\x02";
  auto ragPos = [](const std::string& record) {
    return "L=" + std::to_string(6 + record.size()) +
           "\x01"
           "abcdef" +
           record;
  };
  const std::string acoNaviWhole =
      "set\x01id\x01"
      "id3\x01\x02set\x01name\x01"
      "Aco\x01\x02set\x01gameservername\x01Loki\x01\x02";
  return {
      {"an RO-GPS report", {roGpsReport()}, true, "Name", "Loki"},
      {"an RO-GPS name without an id",
       {"RO\x01src\x01\"\"\x01Loki\x01\"Alice\"\x02"},
       false,
       "Alice",
       "Loki"},
      {"an RO-GPS name cut as the record cuts it",
       {"RO\x01src\x01\"i\"\x01Loki\x01\"" + std::string(30, 'N') + "\"\x02"},
       true,
       "NNNNNNNNNNNNNNNNNNNNNNN",
       "Loki"},
      {"\"RO\\x01\" and junk", {"RO\x01junk junk\x02"}, false, "", ""},
      {"a RagPos report", {ragPosReport()}, true, "Name", "lok"},
      {"a RagPos record without data", {ragPos(noData)}, true, "", ""},
      {"a RagPos report with empty fields", {ragPos(emptyRagPos)}, false, "", ""},
      {"AcoNavi records of id, name and server", {acoNaviWhole}, true, "Aco", "Loki"},
      {"an AcoNavi record of hit points after them",
       {acoNaviWhole, acoNaviReport()},
       true,
       "Aco",
       "Loki"},
      {"an AcoNavi empty name after them",
       {acoNaviWhole, "set\x01name\x01\x01\x02"},
       true,
       "",
       "Loki"},
      {"\"set\"", {"set"}, false, "", ""},
      {"RO-GPS junk after AcoNavi names", {acoNaviWhole, "RO\x01junk\x02"}, false, "", ""},
      {"AcoNavi hit points after an RO-GPS report", {roGpsReport(), acoNaviReport()}, false, "",
       ""},
      {"an ignored report after an RO-GPS one", {roGpsReport(), "RO"}, true, "Name", "Loki"},
  };
}

// The copy comes from the raw report whether the record is read or not; with
// nothing converted the record stays as intake would leave it without it.
TEST(ReportIntake, CopiesWhomAStoredReportNamesWithoutReadingIt) {
  for (const NamesCase& row : namesCases()) {
    for (bool converted : {false, true}) {
      RelayOptions options = converted ? defaultRelayOptions() : storeOnlyOptions();
      ClientSlot slot;
      acceptedSlot(slot);
      ClientSlot expected = slot;
      for (const std::string& received : row.receives) {
        ASSERT_NE(kIntakeClose, take(slot, received, options)) << row.name;
        if (!converted) expected = readIfUnframed(expected, slot);
      }
      const std::string label = std::string(row.name) + (converted ? ", read" : ", stored only");
      EXPECT_EQ(row.idGiven, slot.names.idGiven) << label;
      EXPECT_STREQ(row.charName, slot.names.charName) << label;
      EXPECT_STREQ(row.server, slot.names.server) << label;
      EXPECT_EQ(row.idGiven || row.charName[0] != '\0', namesCharacter(slot.names)) << label;
      if (!converted) {
        EXPECT_TRUE(recordEqual(expected, slot)) << label << ": record changed";
      }
    }
  }
}

// The map is copied with the names, read or not, as the report names it.
TEST(ReportIntake, CopiesTheMapAStoredReportNames) {
  struct Row {
    const char* name;
    std::string report;
    const char* map;
  };
  const std::string ragPosRecord = "R=1\x01I=g1\x01M=hi\x01" +
                                   std::string(
                                       "1\x01"
                                       "2\x01"
                                       "3\x01"
                                       "4\x01"
                                       "5\x01"
                                       "6\x01") +
                                   "7\x01"
                                   "8\x01"
                                   "9\x01"
                                   "10\x01"
                                   "11\x01"
                                   "12\x01"
                                   "13\x01"
                                   "Bob\x01geffen\x01geffen.rsw\x01lo\x01"
                                   "7\x01\x02";
  const std::string noData = "R=0\x01I=id9\x01M=hi\x01\x02";
  const Row rows[] = {
      {"RO-GPS: its local name", "RO\x01src\x01\"i\"\x01Loki\x01\"Alice\"\x01\"プロンテラ\"\x02",
       "プロンテラ"},
      {"RagPos: its official name",
       "L=" + std::to_string(6 + ragPosRecord.size()) + "\x01P=200\x01" + ragPosRecord, "geffen"},
      {"AcoNavi: a local name",
       "set\x01name\x01"
       "Carol\x01\x02set\x01"
       "areaname\x01フェイヨン\x01\x02",
       "フェイヨン"},
      {"AcoNavi: an official name in brackets",
       "set\x01name\x01"
       "Carol\x01\x02set\x01"
       "areaname\x01[payon]\x01\x02",
       "payon"},
      {"RagPos without data: none",
       "L=" + std::to_string(6 + noData.size()) + "\x01P=200\x01" + noData, ""},
  };
  for (const Row& row : rows) {
    for (bool converted : {false, true}) {
      ClientSlot slot;
      acceptedSlot(slot);
      ASSERT_EQ(kIntakeStored,
                take(slot, row.report, converted ? defaultRelayOptions() : storeOnlyOptions()))
          << row.name;
      EXPECT_STREQ(row.map, slot.names.map) << row.name << (converted ? ", read" : ", stored only");
    }
  }
}

// ---- Several reports in one receive, or one across receives ---------------

std::string roGps(const std::string& tag, size_t fill = 0) {
  return "RO\x01" + tag + std::string(fill, 'x') + "\x02";
}

struct QueueCase {
  const char* name;
  std::vector<std::string> receives;  // each at most 1024 bytes
  std::string report;                 // the slot's report after the last one
  int kind;
};

std::vector<QueueCase> queueCases() {
  // Five reports of 301 bytes sent at once: 1024 bytes end inside the fourth.
  std::string five;
  for (int i = 1; i <= 5; ++i) five += roGps("r" + std::to_string(i), 296);
  std::string acoNavi = "set\x01id\x01" "a\x01\x02set\x01hp\x01" "5\x01\x02";
  std::string ragPos = "L=19\x01" "abcdef" "R=0\x01I=a\x01M=b\x01\x02";
  std::string longReport = "RO\x01" + std::string(2500, 'y') + "\x02";
  return {
      {"one report per receive", {roGps("a"), roGps("b")}, "\x01" "b", KindRoGps},
      {"reports that queued up, read 1024 bytes at a time",
       {five.substr(0, 1024), five.substr(1024)}, "\x01" "r5" + std::string(296, 'x'), KindRoGps},
      {"the first receive of a queue takes the last whole report in it", {five.substr(0, 1024)},
       "\x01" "r3" + std::string(296, 'x'), KindRoGps},
      {"several whole reports in one receive", {roGps("a") + roGps("b") + roGps("c")}, "\x01" "c",
       KindRoGps},
      {"reports of different families", {roGps("a") + ragPos}, "R=0\x01I=a\x01M=b\x01\x02", KindRagPos},
      {"AcoNavi records after each other are one report", {roGps("a") + acoNavi}, acoNavi,
       KindAcoNavi},
      {"a report longer than a receive, then the next",
       {longReport.substr(0, 1024), longReport.substr(1024, 1024), longReport.substr(2048),
        roGps("next")},
       "\x01" "next", KindRoGps},
      {"a new report right after the rest of one",
       {five.substr(0, 1024), five.substr(1024), roGps("new")}, "\x01" "new", KindRoGps},
      {"bytes after a closing byte that start no report stay with it",
       {"RO\x01" "a\x02" "junk\x02" "more"}, "\x01" "a", KindRoGps},
  };
}

TEST(ReportIntake, TakesTheNewestWholeReportOfWhatOneReceiveBrought) {
  for (const QueueCase& row : queueCases()) {
    ClientSlot slot;
    acceptedSlot(slot);
    for (size_t i = 0; i < row.receives.size(); ++i) {
      const std::string& received = row.receives[i];
      ASSERT_LE(received.size(), static_cast<size_t>(kReceiveSize)) << row.name;
      IntakeResult result = takeReceived(slot, received.data(), static_cast<int>(received.size()),
                                         storeOnlyOptions(), kTables);
      EXPECT_NE(kIntakeClose, result) << row.name << ", receive " << i;
    }
    EXPECT_EQ(visible(row.report), visible(slot.report)) << row.name;
    EXPECT_EQ(row.kind, slot.kind) << row.name;
  }
}

// What no family sends is still closed, unless it is the rest of a report.
TEST(ReportIntake, ClosesTrafficOfNoFamilyOutsideAReport) {
  ClientSlot slot;
  acceptedSlot(slot);
  EXPECT_STREQ("close", resultName(takeReceived(slot, "GET / HTTP/1.0\r\n", 16, storeOnlyOptions(), kTables)));
  EXPECT_STREQ("close", resultName(takeReceived(slot, "", 0, storeOnlyOptions(), kTables)));

  std::string full = "RO\x01" + std::string(1021, 'a');
  ASSERT_EQ(kIntakeStored, takeReceived(slot, full.data(), kReceiveSize, storeOnlyOptions(), kTables));
  EXPECT_STREQ("stored", resultName(takeReceived(slot, "aaa\x02", 4, storeOnlyOptions(), kTables)));
  EXPECT_EQ("\x01" + std::string(1020, 'a'), std::string(slot.report))
      << "the report as far as a receive's text reaches";
  EXPECT_STREQ("close", resultName(takeReceived(slot, "junk\x02", 5, storeOnlyOptions(), kTables)))
      << "after the rest of the report, other traffic is nobody's";
  ASSERT_EQ(kIntakeStored, takeReceived(slot, full.data(), kReceiveSize, storeOnlyOptions(), kTables));
  EXPECT_STREQ("close", resultName(takeReceived(slot, "", 0, storeOnlyOptions(), kTables)))
      << "a peer that closed inside a report";
}

// ---- A report that TCP delivered in pieces -----------------------------------

std::string acoNaviWhole(const std::string& id) {
  return "set\x01id\x01" + id + "\x01\x02set\x01hp\x01" "55\x01\x02set\x01" "areaname\x01map\x01\x02";
}

// What a slot holds after the receives, and whether any of them closed it.
struct Outcome {
  ClientSlot slot;
  bool closed;
};

Outcome takeAll(const std::vector<std::string>& receives, const RelayOptions& options) {
  Outcome outcome;
  acceptedSlot(outcome.slot);
  outcome.closed = false;
  for (const std::string& received : receives)
    if (takeReceived(outcome.slot, received.data(), static_cast<int>(received.size()), options,
                     kTables) == kIntakeClose)
      outcome.closed = true;
  return outcome;
}

std::string roGpsRobin() {
  return "RO-GPS/C04\x01" "src\x01\"robin\"\x01RObin\x01\"ROBERT\"\x01\"map\"\x01" "1\x01" "2\x01"
         "3\x01" "4\x01\"剣/50/40\"\x01\"hi\"\x02";
}

std::string acoNaviSettle() {
  return "set\x01id\x01ROSE\x01\x02set\x01text\x01settle down\x01\x02set\x01name\x01L=3\x01\x02"
         "set\x01hp\x01" "55\x01\x02set\x01" "areaname\x01map\x01\x02";
}

struct PiecesFamily {
  const char* name;
  std::string report;
  // AcoNavi: a piece that ends with a record's \x02 is a whole report, and
  // the next piece begins the next one, as a tool sending record by record
  // would have it. The record then comes out as it does whole.
  bool recordsStandAlone;
};

// Cut anywhere, into two pieces or three, a report comes out as it does
// whole, record and all: inside its prefix, and before fields that begin
// like a report of some family.
TEST(ReportIntake, AReportInPiecesIsTakenAsItWouldBeWhole) {
  const PiecesFamily families[] = {
      {"RO-GPS", roGpsWhole("split"), false},
      {"RO-GPS with RObin and ROBERT", roGpsRobin(), false},
      {"RagPos", ragPosWhole("split"), false},
      {"RagPos with ROSE and settle down", ragPosRose(), false},
      {"AcoNavi", acoNaviWhole("split"), true},
      {"AcoNavi with ROSE, settle down and L=3", acoNaviSettle(), true},
  };
  for (const PiecesFamily& family : families) {
    for (const RelayOptions& options : {storeOnlyOptions(), defaultRelayOptions()}) {
      Outcome whole = takeAll({family.report}, options);
      ASSERT_FALSE(whole.closed) << family.name;
      ASSERT_NE(KindNone, whole.slot.kind) << family.name;
      const int size = static_cast<int>(family.report.size());
      for (int cut = 1; cut < size; ++cut) {
        for (int second = cut + 1; second <= size; ++second) {
          std::vector<std::string> pieces = {family.report.substr(0, cut),
                                             family.report.substr(cut, second - cut)};
          if (second < size) pieces.push_back(family.report.substr(second));
          std::string name = std::string(family.name) + " cut at " + std::to_string(cut) + " and " +
                             std::to_string(second);
          // The records from the last cut that falls between two of them.
          size_t from = 0;
          if (family.recordsStandAlone) {
            for (int at : {cut, second})
              if (at < size && family.report[at - 1] == '\x02') from = static_cast<size_t>(at);
          }
          Outcome split = takeAll(pieces, options);
          ASSERT_FALSE(split.closed) << name;
          if (from == 0) {
            ASSERT_EQ(visible(whole.slot.report), visible(split.slot.report)) << name;
          } else {
            ASSERT_EQ(visible(family.report.substr(from)), visible(split.slot.report)) << name;
          }
          ASSERT_EQ(whole.slot.kind, split.slot.kind) << name;
          // Without conversion a piece that lacks its framing is read, and a
          // framed whole is not: the record then tells only of the piece, and
          // nobody is written an entry from it.
          if (options.mutualConnection) {
            ASSERT_TRUE(recordEqual(whole.slot, split.slot)) << name;
          }
          ASSERT_EQ(0, split.slot.keptLength) << name << ": nothing left waiting";
          ASSERT_EQ(0, split.slot.ignoredRest) << name << ": nothing left to drop";
        }
      }
    }
  }
}

struct SplitCase {
  const char* name;
  std::vector<std::string> receives;
  std::string report;  // the slot's report after the last receive
  bool closed;
};

std::vector<SplitCase> splitCases() {
  const std::string a = roGpsWhole("a"), b = roGpsWhole("b"), c = roGpsWhole("c");
  const std::string r = ragPosWhole("r");
  const std::string storedA = a.substr(10, a.size() - 11), storedB = b.substr(10, b.size() - 11);
  const std::string storedC = c.substr(10, c.size() - 11);
  const std::string storedR = r.substr(12);
  // A burst of reports that arrived as one segment of 1,448 bytes and a tail.
  std::string burst, last;
  for (int i = 0; burst.size() < 1520; ++i) {
    last = roGpsWhole("b" + std::to_string(100 + i));
    burst += last;
  }
  return {
      {"a whole report then half of the next: the whole one is taken",
       {a + b.substr(0, 30)}, storedA, false},
      {"and with the rest of the next, the next",
       {a + b.substr(0, 30), b.substr(30)}, storedB, false},
      {"a RagPos report cut inside its length field", {"L=", r.substr(2, 3), r.substr(5)}, storedR, false},
      {"a RagPos record cut before its closing pair", {r.substr(0, r.size() - 1), r.substr(r.size() - 1)},
       storedR, false},
      {"a piece with the next report in it", {a.substr(0, 40), a.substr(40) + c}, storedC, false},
      // With all eleven separators in, only the text is left to come.
      {"after eleven separators a new report drops the start of the last",
       {a.substr(0, a.size() - 4), c, a.substr(a.size() - 4)}, storedC, true},
      {"after eleven separators a new half report drops the start of the last",
       {a.substr(0, a.size() - 4), b.substr(0, 50), b.substr(50)}, storedB, false},
      {"short of eleven separators a report is the rest of the last",
       {a.substr(0, 40), c}, a.substr(10, 30) + c.substr(0, c.size() - 1), false},
      {"bytes of no family with nothing kept", {a, "xyz"}, storedA, true},
      {"the rest only once", {a.substr(0, 40), a.substr(40), a.substr(40)}, storedA, true},
      {"1,448 bytes and a tail", {burst.substr(0, 1024), burst.substr(1024, 424), burst.substr(1448)},
       last.substr(10, last.size() - 11), false},
  };
}

TEST(ReportIntake, JoinsTheStartOfAReportWithItsRest) {
  for (const SplitCase& row : splitCases()) {
    Outcome outcome = takeAll(row.receives, storeOnlyOptions());
    EXPECT_EQ(row.closed, outcome.closed) << row.name;
    EXPECT_EQ(visible(row.report), visible(outcome.slot.report)) << row.name;
  }
}

// A stream as the relay reads it: `size` bytes a receive.
std::vector<std::string> inReceives(const std::string& stream, size_t size = kReceiveSize) {
  std::vector<std::string> receives;
  for (size_t at = 0; at < stream.size(); at += size) receives.push_back(stream.substr(at, size));
  return receives;
}

// A RagPos report of `size` bytes (with a three-digit length), its text filled out.
std::string ragPosSized(const std::string& id, size_t size) {
  std::string report = ragPosWhole(id);
  std::string record = report.substr(12);
  record.insert(record.find("hello") + 5, size - report.size(), 'x');
  return "L=" + std::to_string(6 + record.size()) + "\x01" "abcdef" + record;
}

struct PieceCase {
  const char* name;
  std::vector<std::string> receives;
  bool closed;
  std::string report;  // the slot's report after the last receive
  int kind;
};

std::vector<PieceCase> pieceCases() {
  const std::string a = roGpsWhole("a"), r = ragPosWhole("r"), n = acoNaviWhole("n");
  const std::string storedA = a.substr(10, a.size() - 11), storedR = r.substr(12);
  const std::string rose = ragPosRose(), robin = roGpsRobin();
  const size_t atRose = rose.find("ROSE\x01"), atSettle = rose.find("settle");
  const size_t atRObin = robin.find("RObin"), atRobert = robin.find("ROBERT");
  std::string roGpsBurst, ragPosBurst;
  for (int i = 0; i < 12; ++i) roGpsBurst += roGpsSized("q" + std::to_string(10 + i), 93);
  for (int i = 0; i < 4; ++i) ragPosBurst += ragPosSized("q" + std::to_string(i), 341);
  const std::string lastRoGps = roGpsSized("q21", 93), lastRagPos = ragPosSized("q3", 341);
  // Ignored whole for its four-digit length, with a rest that looks like
  // reports in the receives after its first.
  std::string longIgnored = "L=2000\x01" + std::string(1017, 'y');
  while (longIgnored.size() < 2007) longIgnored += a;
  longIgnored.resize(2007);
  return {
      {"one byte of an RO-GPS report first", {"R", a.substr(1)}, false, storedA, KindRoGps},
      {"one byte of a RagPos report first", {"L", r.substr(1)}, false, storedR, KindRagPos},
      {"one byte of an AcoNavi report first", {"s", n.substr(1)}, false, n, KindAcoNavi},
      {"two bytes of an AcoNavi report first", {"se", n.substr(2)}, false, n, KindAcoNavi},
      {"an AcoNavi prefix a byte at a time", {"s", "e", n.substr(2)}, false, n, KindAcoNavi},
      {"R, then no family's prefix", {"R", "X\x01" "a\x02"}, true, "", KindNone},
      {"L, then no family's prefix", {"L", "X=19\x01" "abcdef"}, true, "", KindNone},
      {"se, then no family's prefix", {"se", "x\x01hp\x01" "5\x01\x02"}, true, "", KindNone},
      {"R, then a whole report", {"R", a}, true, "", KindNone},
      {"R, then a report after a closing byte", {"R", "X\x02" + a}, true, "", KindNone},
      {"12 RO-GPS reports of 93 bytes in receives of 1,024", inReceives(roGpsBurst), false,
       lastRoGps.substr(10, lastRoGps.size() - 11), KindRoGps},
      {"4 RagPos reports of 341 bytes in receives of 1,024", inReceives(ragPosBurst), false,
       lastRagPos.substr(12), KindRagPos},
      {"RagPos cut before the name ROSE", {rose.substr(0, atRose), rose.substr(atRose)}, false,
       rose.substr(12), KindRagPos},
      {"RagPos cut before the text settle down", {rose.substr(0, atSettle), rose.substr(atSettle)},
       false, rose.substr(12), KindRagPos},
      {"RO-GPS cut before the server RObin", {robin.substr(0, atRObin), robin.substr(atRObin)}, false,
       robin.substr(10, robin.size() - 11), KindRoGps},
      {"RO-GPS cut before the name ROBERT", {robin.substr(0, atRobert), robin.substr(atRobert)},
       false, robin.substr(10, robin.size() - 11), KindRoGps},
      {"the rest of a RagPos report with a four-digit length is dropped",
       {"L=0020\x01" "abc", "ROSE\x01set\x01\x02" "xxxxxxx"}, false, "", KindNone},
      {"and the report after it", {"L=0020\x01" "abc", "ROSE\x01set\x01\x02" "xxxxxxx", r}, false,
       storedR, KindRagPos},
      {"and with a one-digit length, the next report in the same receive",
       {"L=9\x01" "ab", "ROSE\x01\x02" "x" + r}, false, storedR, KindRagPos},
      {"a four-digit length's rest over several receives", inReceives(longIgnored), false, "",
       KindNone},
      {"and the report after that rest", inReceives(longIgnored + r), false, storedR, KindRagPos},
  };
}

TEST(ReportIntake, TakesPiecesThatBeginLikeAReportAsTheRestOfOne) {
  ASSERT_EQ(1023u, 11 * roGpsSized("q", 93).size()) << "the burst ends one byte into its last report";
  ASSERT_EQ(1023u, 3 * ragPosSized("q", 341).size()) << "the burst ends one byte into its last report";
  for (const PieceCase& row : pieceCases()) {
    Outcome outcome = takeAll(row.receives, storeOnlyOptions());
    EXPECT_EQ(row.closed, outcome.closed) << row.name;
    if (row.closed) continue;
    EXPECT_EQ(visible(row.report), visible(outcome.slot.report)) << row.name;
    EXPECT_EQ(row.kind, outcome.slot.kind) << row.name;
    EXPECT_EQ(0, outcome.slot.keptLength) << row.name << ": nothing left waiting";
    EXPECT_EQ(0, outcome.slot.ignoredRest) << row.name << ": nothing left to drop";
  }
}

// The first bytes of a prefix are nobody's yet: a family switched off shows
// once the prefix is whole.
TEST(ReportIntake, TheFirstBytesOfAPrefixDecideNothingYet) {
  RelayOptions options = storeOnlyOptions();
  options.kindEnabled[KindRoGps] = 0;
  ClientSlot slot;
  acceptedSlot(slot);
  EXPECT_STREQ("ignored", resultName(takeReceived(slot, "R", 1, options, kTables)));
  EXPECT_EQ(1, slot.keptLength);
  EXPECT_STREQ("close", resultName(takeReceived(slot, "O\x01" "a\x02", 4, options, kTables)));
  EXPECT_STREQ("ignored", resultName(takeReceived(slot, "L", 1, options, kTables)));
  const std::string rest = "=19\x01" "abcdefR=1\x01I=a\x01M=b\x01\x02";
  EXPECT_STREQ("stored", resultName(takeReceived(slot, rest.data(), static_cast<int>(rest.size()),
                                                 options, kTables)));
  EXPECT_EQ(KindRagPos, slot.kind);
}

// Eight reports of one AcoNavi tool sent at once, each record a key: however
// the receives cut them, every record is applied in order, so the entry
// shows the newest values.
TEST(ReportIntake, AppliesEveryRecordOfABurstLongerThanAReceive) {
  std::string burst;
  for (int i = 1; i <= 8; ++i)
    burst += "set\x01id\x01" "ace\x01\x02set\x01hp\x01" + std::to_string(100 + i) +
             "\x01\x02set\x01text\x01report " + std::to_string(i) + std::string(150, '.') + "\x01\x02";
  ASSERT_GT(burst.size(), static_cast<size_t>(kReceiveSize));
  ASSERT_NE('\x02', burst[kReceiveSize - 1]) << "the first receive ends inside a record";
  const std::string lastText = "report 8" + std::string(150, '.');
  for (size_t size : {static_cast<size_t>(kReceiveSize), size_t{700}, size_t{333}, size_t{1}}) {
    std::string name = "receives of " + std::to_string(size);
    Outcome outcome = takeAll(inReceives(burst, size), defaultRelayOptions());
    ASSERT_FALSE(outcome.closed) << name;
    EXPECT_EQ(KindAcoNavi, outcome.slot.kind) << name;
    EXPECT_EQ(108, outcome.slot.hp) << name;
    EXPECT_STREQ(lastText.c_str(), outcome.slot.text) << name;
    EXPECT_STREQ("ace", outcome.slot.charId) << name;
    EXPECT_EQ(0, outcome.slot.keptLength) << name;
    // The raw report is the last records taken, whole.
    std::string report = outcome.slot.report;
    EXPECT_EQ(burst.substr(burst.size() - report.size()), report) << name;
  }
}

// A record longer than a receive's text can never be taken whole: it is
// given up up to its \x02, and the records after it are read as usual.
TEST(ReportIntake, GivesUpARecordLongerThanAText) {
  const std::string stream = "set\x01id\x01" "ann\x01\x02set\x01text\x01" + std::string(1500, 'x') +
                             "\x01\x02set\x01hp\x01" "77\x01\x02";
  for (size_t size : {static_cast<size_t>(kReceiveSize), size_t{500}}) {
    std::string name = "receives of " + std::to_string(size);
    Outcome outcome = takeAll(inReceives(stream, size), defaultRelayOptions());
    ASSERT_FALSE(outcome.closed) << name;
    EXPECT_EQ(77, outcome.slot.hp) << name;
    EXPECT_STREQ("ann", outcome.slot.charId) << name;
    EXPECT_STREQ("", outcome.slot.text) << name << ": the long record is not applied";
    EXPECT_EQ(visible("set\x01hp\x01" "77\x01\x02"), visible(outcome.slot.report)) << name;
    EXPECT_EQ(0, outcome.slot.keptLength) << name;
  }
  // One byte longer, in a receive of its own: never taken, and nothing waits.
  const std::string oneTooLong = "set\x01text\x01" + std::string(1013, 'y') + "\x01\x02";
  ASSERT_EQ(static_cast<size_t>(kReceiveSize), oneTooLong.size());
  Outcome tooLong = takeAll({oneTooLong}, defaultRelayOptions());
  EXPECT_FALSE(tooLong.closed);
  EXPECT_EQ(KindNone, tooLong.slot.kind);
  EXPECT_STREQ("", tooLong.slot.text);
  EXPECT_EQ(0, tooLong.slot.keptLength);
  // A record of exactly a text's length is still taken.
  const std::string fits = "set\x01text\x01" + std::string(1012, 'y') + "\x01\x02";
  ASSERT_EQ(1023u, fits.size());
  Outcome outcome = takeAll({fits.substr(0, 600), fits.substr(600)}, defaultRelayOptions());
  EXPECT_FALSE(outcome.closed);
  EXPECT_EQ(visible(fits), visible(outcome.slot.report));
  EXPECT_EQ(std::string(kTextSize - 1, 'y'), std::string(outcome.slot.text)) << "cut to its field";
}

// ---- Hostile input ---------------------------------------------------------

// The slot between guard bytes, so a write past either end of it shows.
struct GuardedSlot {
  unsigned char before[128];
  ClientSlot slot;
  unsigned char after[128];
};

void prepare(GuardedSlot& guarded) {
  std::memset(&guarded, 0xA5, sizeof guarded);
  guarded.slot.socket = 7;
  resetClientRecord(guarded.slot);
  putText(guarded.slot.report, kReportSize, "old report");
}

// Deterministic inputs that lean towards the family prefixes and separators,
// so every cut rule meets odd layouts, with plenty of 1024-byte receives.
std::string hostileInput(std::mt19937& random) {
  static const char* const kPrefixes[] = {"L=",   "L=99\x01", "L=999\x01", "L=1\x01", "L=0019\x01",
                                          "L=-9\x01", "RO", "RO\x01", "set", "set\x01ver", "set\x01",
                                          "s", ""};
  static const char kAlphabet[] = "\x01\x02\x01\x02setver0123456789L=RO\x81\x40";
  std::string input = kPrefixes[random() % (sizeof kPrefixes / sizeof kPrefixes[0])];
  size_t length = random() % 4 == 0 ? 1024 : random() % 1025;
  while (input.size() < length) {
    unsigned roll = random() % 16;
    if (roll == 0) input.push_back('\0');
    else if (roll < 4) input.push_back(static_cast<char>(random() & 0xFF));
    else if (roll == 4) input += "\x02set";
    else input.push_back(kAlphabet[random() % (sizeof kAlphabet - 1)]);
  }
  input.resize(length < input.size() ? length : input.size());
  return input;
}

// The used text: at most 1023 bytes, up to the first zero byte.
std::string usedText(const std::string& input) {
  std::string used = input.substr(0, input.size() < 1023 ? input.size() : 1023);
  size_t zero = used.find('\0');
  return zero == std::string::npos ? used : used.substr(0, zero);
}

TEST(ReportIntakeHostile, StaysInsideItsBuffersAndTheReceivedBytes) {
  std::mt19937 random(20240611u);
  RelayOptions options = storeOnlyOptions();
  for (int round = 0; round < 3000; ++round) {
    std::string input = hostileInput(random);
    std::string name = "round " + std::to_string(round) + ": " + visible(input.substr(0, 40));

    // The same bytes followed by two different baits: what lies past the
    // received length must make no difference.
    std::vector<char> withPairs(input.begin(), input.end());
    for (int i = 0; i < 32; ++i) withPairs.insert(withPairs.end(), {'\x01', '\x02', 's', 'e', 't'});
    std::vector<char> withZeros(input.begin(), input.end());
    withZeros.resize(input.size() + 160, '\0');

    GuardedSlot first;
    GuardedSlot second;
    prepare(first);
    prepare(second);
    GuardedSlot untouched = first;
    int length = static_cast<int>(input.size());
    IntakeResult result = takeReport(first.slot, withPairs.data(), length, options, kTables);
    IntakeResult again = takeReport(second.slot, withZeros.data(), length, options, kTables);
    // And once from a buffer of exactly the received length, for memory checkers.
    std::unique_ptr<char[]> exact(new char[input.size() + (input.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), input.data(), input.size());
    GuardedSlot third;
    prepare(third);
    ASSERT_EQ(result, takeReport(third.slot, exact.get(), length, options, kTables)) << name;
    ASSERT_EQ(0, std::memcmp(&first, &third, sizeof first)) << name;

    ASSERT_EQ(result, again) << name;
    ASSERT_EQ(0, std::memcmp(&first, &second, sizeof first)) << name << ": depends on bytes past the end";
    ASSERT_EQ(0, std::memcmp(first.before, untouched.before, sizeof first.before)) << name;
    ASSERT_EQ(0, std::memcmp(first.after, untouched.after, sizeof first.after)) << name;
    ASSERT_NE(nullptr, std::memchr(first.slot.report, '\0', kReportSize)) << name;
    ASSERT_TRUE(recordEqual(readIfUnframed(untouched.slot, first.slot), first.slot)) << name;

    if (result != kIntakeStored) {
      ASSERT_EQ(0, std::memcmp(&first, &untouched, sizeof first)) << name << ": slot changed";
      continue;
    }
    std::string report = first.slot.report;
    std::string used = usedText(input);
    ASSERT_FALSE(report.empty()) << name;
    ASSERT_NE(std::string::npos, used.find(report)) << name << ": kept bytes not from the text";
    switch (first.slot.kind) {
      case KindRagPos:
        ASSERT_TRUE(report.size() >= 2 && report.compare(report.size() - 2, 2, "\x01\x02") == 0)
            << name << ": " << visible(report);
        ASSERT_EQ(0u, used.find("L=")) << name;
        break;
      case KindRoGps:
        ASSERT_EQ('\x01', report[0]) << name;
        ASSERT_EQ(std::string::npos, report.find('\x02')) << name;
        ASSERT_EQ(0u, used.find("RO")) << name;
        break;
      case KindAcoNavi:
        ASSERT_EQ(0u, used.find(report)) << name << ": not kept from the start";
        ASSERT_TRUE(report == "s" || report.back() == '\x02') << name << ": " << visible(report);
        break;
      default:
        FAIL() << name << ": stored with kind " << first.slot.kind;
    }
  }
}

}  // namespace
