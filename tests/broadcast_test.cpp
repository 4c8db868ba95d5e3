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

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "protocols/protocols.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/intake.h"
#include "relay/messages.h"
#include "relay/outgoing.h"
#include "relay/server.h"
#include "support/log.h"
#include "support/settings_path.h"
#include "support/text.h"
#include "loopback.h"
#include "protocol_test_support.h"
#include "send_test_support.h"
#include "test_files.h"

// Literals below break after every hex escape ("\x01" "b"): a hex digit
// following the escape would otherwise become part of it.

namespace {


// Raw reports with their family's whole framing, which are relayed as they
// stand: an RO-GPS record of 11 fields, a RagPos record of 21.
std::string roGpsRecord(const std::string& first) { return "\x01" + first + std::string(10, '\x01'); }
std::string ragPosRecord(const std::string& id) {
  return "R=1\x01I=" + id + "\x01M=\x01" + std::string(18, '\x01') + "\x02";
}

std::vector<ClientSlot> makeSlots(const std::vector<SlotSetup>& setups) {
  std::vector<ClientSlot> slots;
  for (size_t i = 0; i < setups.size(); ++i) slots.push_back(makeSlot(setups[i], static_cast<int>(i)));
  return slots;
}

struct OptionSet {
  int mutualConnection;
  int kindEnabled[kKindCount];
  int forceConversion[kKindCount];
};

constexpr OptionSet kDefaults = {1, {0, 1, 1, 1}, {0, 0, 0, 1}};
constexpr OptionSet kOwnFamilyOnly = {0, {0, 1, 1, 1}, {0, 0, 0, 0}};

RelayOptions toOptions(const OptionSet& set) {
  RelayOptions options = defaultRelayOptions();
  options.mutualConnection = set.mutualConnection;
  for (int k = 0; k < kKindCount; ++k) {
    options.kindEnabled[k] = set.kindEnabled[k];
    options.forceConversion[k] = set.forceConversion[k];
  }
  return options;
}

// The family's message form around an entry list, written out independently
// of the code under test.
std::string wrapped(int family, int count, const std::string& entries) {
  if (family == KindRoGps) return "RO-GPS/S04\x01" + std::to_string(count) + entries + "\x02";
  if (family == KindRagPos) {
    std::string body = "P=200\x01" "V=2.21\x01" "C=" + std::to_string(count) + "\x01" + entries + "\x02";
    return "L=" + std::to_string(body.size()) + "\x01" + body;
  }
  return entries + "\x02";
}

std::string written(int family, const ClientSlot& slot) {
  std::string entry;
  formatEntry(family, slot, entry);
  return entry;
}

const std::string kRoGpsA = roGpsRecord("ro-a");
const std::string kRoGpsB = roGpsRecord("ro-b");
const std::string kRagPosText = ragPosRecord("rp");
const char* const kRagPosRaw = kRagPosText.c_str();

// ---- Message forms, byte for byte ------------------------------------------

struct FormCase {
  const char* name;
  OptionSet options;
  std::vector<SlotSetup> slots;
  int family;
  std::string expected;
  int count;
};

const std::vector<FormCase>& formCases() {
  static const std::vector<FormCase> rows = {
      {"two RO-GPS clients without mutual connection",
       kOwnFamilyOnly,
       {{11, KindRoGps, kRoGpsA.c_str(), 1}, {12, KindRoGps, kRoGpsB.c_str(), 1}},
       KindRoGps,
       "RO-GPS/S04\x01" "2" + kRoGpsA + kRoGpsB + "\x02",
       2},
      {"AcoNavi raw reports when its conversion is not forced",
       kOwnFamilyOnly,
       {{11, KindAcoNavi, "set\x01id\x01" "c\x01\x02", 1}, {12, KindAcoNavi, "set\x01hp\x01" "5\x01\x02", 1}},
       KindAcoNavi,
       "set\x01id\x01" "c\x01\x02" "set\x01hp\x01" "5\x01\x02" "\x02",
       2},
      {"connected clients without a report and free slots give nothing",
       kDefaults,
       {{11, KindNone, "", 0}, {0, KindRoGps, "\x01" "stale", 1}, {12, KindNone, "\x01" "x", 1}},
       KindRoGps,
       "RO-GPS/S04\x01" "0\x02",
       0},
  };
  return rows;
}

TEST(FamilyMessage, HasEachFamilysFormByteForByte) {
  for (const FormCase& row : formCases()) {
    std::vector<ClientSlot> slots = makeSlots(row.slots);
    std::string entries;
    std::string message;
    int count = buildFamilyMessage(row.family, slots.data(), static_cast<int>(slots.size()),
                                   toOptions(row.options), entries, message);
    EXPECT_EQ(visible(row.expected), visible(message)) << row.name;
    EXPECT_EQ(row.count, count) << row.name;
  }
}

// ---- Which slots contribute, and how ----------------------------------------

struct Piece {
  bool written;  // an entry written from the record, else the raw report
  int slot;
};

struct SelectionCase {
  const char* name;
  OptionSet options;
  std::vector<SlotSetup> slots;
  int family;
  std::vector<Piece> pieces;  // in message order
};


// One client of each family, a connected client without a report and a free
// slot that still holds an old RO-GPS report.
const std::vector<SlotSetup> kMixed = {{11, KindRoGps, kRoGpsA.c_str(), 1},
                                       {12, KindRagPos, kRagPosRaw, 1},
                                       {13, KindAcoNavi, kAcoNaviRaw, 1},
                                       {14, KindNone, "", 0},
                                       {0, KindRoGps, kRoGpsB.c_str(), 1}};

const std::vector<SelectionCase>& selectionCases() {
  constexpr OptionSet kRagPosOff = {1, {0, 1, 0, 1}, {0, 0, 0, 1}};
  constexpr OptionSet kRoGpsForced = {0, {0, 1, 1, 1}, {0, 1, 0, 0}};
  constexpr OptionSet kRagPosForced = {1, {0, 1, 1, 1}, {0, 0, 1, 1}};
  constexpr OptionSet kAllForced = {1, {0, 1, 1, 1}, {0, 1, 1, 1}};
  static const std::vector<SelectionCase> rows = {
      {"own family only, RO-GPS", kOwnFamilyOnly, kMixed, KindRoGps, {{false, 0}}},
      {"own family only, RagPos", kOwnFamilyOnly, kMixed, KindRagPos, {{false, 1}}},
      {"own family only, AcoNavi", kOwnFamilyOnly, kMixed, KindAcoNavi, {{false, 2}}},
      {"defaults, RO-GPS: raw own, written others", kDefaults, kMixed, KindRoGps,
       {{false, 0}, {true, 1}, {true, 2}}},
      {"defaults, RagPos: raw own, written others", kDefaults, kMixed, KindRagPos,
       {{true, 0}, {false, 1}, {true, 2}}},
      {"defaults, AcoNavi: every entry written", kDefaults, kMixed, KindAcoNavi,
       {{true, 0}, {true, 1}, {true, 2}}},
      {"RagPos switched off, RO-GPS", kRagPosOff, kMixed, KindRoGps, {{false, 0}, {true, 2}}},
      {"RagPos switched off, AcoNavi", kRagPosOff, kMixed, KindAcoNavi, {{true, 0}, {true, 2}}},
      {"every conversion forced, RO-GPS", kAllForced, kMixed, KindRoGps,
       {{true, 0}, {true, 1}, {true, 2}}},
      {"RO-GPS conversion forced without mutual connection", kRoGpsForced,
       {{11, KindRoGps, kRoGpsA.c_str(), 1}, {12, KindRagPos, kRagPosRaw, 1}, {13, KindRoGps, kRoGpsB.c_str(), 1}},
       KindRoGps, {{true, 0}, {true, 2}}},
      {"RagPos conversion forced", kRagPosForced,
       {{11, KindRagPos, kRagPosRaw, 1}, {12, KindRoGps, kRoGpsA.c_str(), 1}, {13, KindRagPos, kRagPosRaw, 3}},
       KindRagPos, {{true, 0}, {true, 1}, {true, 2}}},
      {"no-data and logging-in records are written and counted", kDefaults,
       {{11, KindRoGps, kRoGpsA.c_str(), 1}, {12, KindRagPos, kRagPosRaw, 0}, {13, KindAcoNavi, kAcoNaviRaw, 3}},
       KindRoGps, {{false, 0}, {true, 1}, {true, 2}}},
      {"entries follow table order", kDefaults,
       {{11, KindRagPos, kRagPosRaw, 1},
        {12, KindRoGps, kRoGpsA.c_str(), 1},
        {0, KindRagPos, kRagPosRaw, 1},
        {13, KindAcoNavi, kAcoNaviRaw, 1},
        {14, KindRoGps, kRoGpsB.c_str(), 1}},
       KindRoGps, {{true, 0}, {false, 1}, {true, 3}, {false, 4}}},
      {"only clients without a report, RagPos", kAllForced,
       {{11, KindNone, "", 0}, {12, KindNone, "", 1}}, KindRagPos, {}},
      {"only clients without a report, AcoNavi", kAllForced,
       {{11, KindNone, "", 0}, {12, KindNone, "", 1}}, KindAcoNavi, {}},
  };
  return rows;
}

TEST(FamilyMessage, ListsTheSlotsTheFamilyMaySee) {
  for (const SelectionCase& row : selectionCases()) {
    std::vector<ClientSlot> slots = makeSlots(row.slots);
    std::string expectedEntries;
    for (const Piece& piece : row.pieces) {
      const ClientSlot& slot = slots[static_cast<size_t>(piece.slot)];
      if (piece.written) {
        std::string entry = written(row.family, slot);
        ASSERT_FALSE(entry.empty()) << row.name << ": the writer gives no entry for slot " << piece.slot;
        expectedEntries += entry;
      } else {
        expectedEntries += slot.report;
      }
    }
    int expectedCount = static_cast<int>(row.pieces.size());

    std::string entries;
    std::string message;
    int count = buildFamilyMessage(row.family, slots.data(), static_cast<int>(slots.size()),
                                   toOptions(row.options), entries, message);
    EXPECT_EQ(visible(wrapped(row.family, expectedCount, expectedEntries)), visible(message))
        << row.name;
    EXPECT_EQ(expectedCount, count) << row.name;
  }
}

// A status that no writer has a form for (only a RagPos report can carry one)
// gives no entry and is not counted; as a raw RagPos report it is relayed as is.
TEST(FamilyMessage, UnusualStatusContributesNothingWhenWritten) {
  std::vector<ClientSlot> slots = makeSlots({{11, KindRagPos, kRagPosRaw, 7},
                                             {12, KindRoGps, kRoGpsA.c_str(), 1},
                                             {13, KindAcoNavi, kAcoNaviRaw, 1}});
  for (int family = KindRoGps; family <= KindAcoNavi; ++family)
    ASSERT_TRUE(written(family, slots[0]).empty()) << "family " << family;

  struct Row {
    const char* name;
    OptionSet options;
    int family;
    std::vector<Piece> pieces;
  };
  const Row rows[] = {
      {"RO-GPS receivers", kDefaults, KindRoGps, {{false, 1}, {true, 2}}},
      {"AcoNavi receivers", kDefaults, KindAcoNavi, {{true, 1}, {true, 2}}},
      {"RagPos receivers with RagPos conversion forced", {1, {0, 1, 1, 1}, {0, 0, 1, 1}}, KindRagPos,
       {{true, 1}, {true, 2}}},
      {"RagPos receivers get the raw report", kDefaults, KindRagPos,
       {{false, 0}, {true, 1}, {true, 2}}},
  };
  for (const Row& row : rows) {
    std::string expectedEntries;
    for (const Piece& piece : row.pieces)
      expectedEntries += piece.written ? written(row.family, slots[static_cast<size_t>(piece.slot)])
                                       : std::string(slots[static_cast<size_t>(piece.slot)].report);
    int expectedCount = static_cast<int>(row.pieces.size());
    std::string entries;
    std::string message;
    int count = buildFamilyMessage(row.family, slots.data(), static_cast<int>(slots.size()),
                                   toOptions(row.options), entries, message);
    EXPECT_EQ(visible(wrapped(row.family, expectedCount, expectedEntries)), visible(message))
        << row.name;
    EXPECT_EQ(expectedCount, count) << row.name;
  }
}

// ---- Malformed records never break a receiver's framing -------------------

// The message as a Shift-JIS reader sees it: a lead byte and whatever follows
// it are one character, so a separator right after a lead byte is no longer
// a separator.
std::string asShiftJisReaderSees(const std::string& message) {
  std::string seen;
  for (size_t i = 0; i < message.size(); ++i) {
    if (isShiftJisLeadByte(static_cast<unsigned char>(message[i])) && i + 1 < message.size()) {
      seen += "XX";
      ++i;
    } else {
      seen += message[i];
    }
  }
  return seen;
}

std::vector<std::string> splitAfter(const std::string& text, char end) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != end) continue;
    pieces.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// The message of family `kind` holds exactly `count` entries as its receivers
// count them, each with the family's number of fields.
void expectWellFramed(int kind, const std::string& message, int count, const std::string& name) {
  std::string seen = asShiftJisReaderSees(message);
  ASSERT_FALSE(seen.empty()) << name;
  EXPECT_EQ('\x02', seen.back()) << name << ": " << visible(message);
  if (kind == KindRoGps) {
    EXPECT_EQ(1, countOf(seen, "\x02")) << name << ": " << visible(message);
    std::string head = "RO-GPS/S04\x01" + std::to_string(count);
    ASSERT_EQ(head, seen.substr(0, head.size())) << name;
    std::string entries = seen.substr(head.size(), seen.size() - head.size() - 1);
    EXPECT_EQ(11 * count, countOf(entries, "\x01")) << name << ": " << visible(message);
    if (count > 0) {
      EXPECT_EQ('\x01', entries[0]) << name;
    }
  } else if (kind == KindRagPos) {
    std::string head = "P=200\x01" "V=2.21\x01" "C=" + std::to_string(count) + "\x01";
    size_t body = seen.find('\x01') + 1;
    ASSERT_EQ(head, seen.substr(body, head.size())) << name << ": " << visible(message);
    EXPECT_EQ("L=" + std::to_string(seen.size() - body), seen.substr(0, body - 1)) << name;
    std::string entries = seen.substr(body + head.size(), seen.size() - body - head.size() - 1);
    std::vector<std::string> pieces = splitAfter(entries, '\x02');
    ASSERT_EQ(static_cast<size_t>(count), pieces.size()) << name << ": " << visible(message);
    for (const std::string& entry : pieces) {
      int fields = countOf(entry, "\x01");
      bool noData = entry.compare(0, 4, "R=0\x01") == 0;
      EXPECT_TRUE(fields == 21 || (noData && fields == 3)) << name << ": " << visible(entry);
      EXPECT_EQ("\x01\x02", entry.substr(entry.size() - 2)) << name << ": " << visible(entry);
      EXPECT_EQ("R=", entry.substr(0, 2)) << name << ": " << visible(entry);
    }
  } else {
    EXPECT_EQ(1, countOf(seen, "\x02")) << name << ": " << visible(message);
    std::vector<std::string> pieces = splitAfter(seen.substr(0, seen.size() - 1), '\x04');
    ASSERT_EQ(static_cast<size_t>(count), pieces.size()) << name << ": " << visible(message);
    for (const std::string& entry : pieces) {
      EXPECT_EQ(20, countOf(entry, "\x03")) << name << ": " << visible(entry);
      EXPECT_EQ('\x04', entry.back()) << name << ": " << visible(entry);
    }
  }
}

std::string ragPosReport(const std::string& record) {
  return "L=" + std::to_string(6 + record.size()) + "\x01" "abcdef" + record;
}

struct MalformedCase {
  const char* name;
  std::string received;
};

std::vector<MalformedCase> malformedCases() {
  const std::string roGpsHead = "RO-GPS/C04\x01" "src\x01\"id\"\x01Loki\x01\"nm\"\x01\"map\"\x01";
  const std::string roGpsNumbers = "1\x01" "2\x01" "3\x01" "4\x01\"剣/50/40\"\x01";
  std::string twentyTwo = "RO";
  for (int i = 0; i < 22; ++i) twentyTwo += "\x01" "f";
  const std::string fakeInside = "R=1\x01I=real\x01M=\x01" + std::string(18, '\x01') + "\x02" +
                                 "R=1\x01I=FAKE\x01M=\x01" + std::string(18, '\x01') + "\x02";
  return {
      {"RO-GPS of one field", "RO\x01" "src\x02"},
      {"RO-GPS of 22 fields", twentyTwo + "\x02"},
      {"RO-GPS of 1,020 separators", "RO" + std::string(1020, '\x01') + "\x02"},
      {"RO-GPS ending in a lone lead byte", roGpsHead + roGpsNumbers + "\"hi\x83\x02"},
      {"RagPos with a record inside its record", ragPosReport(fakeInside)},
      {"AcoNavi with an entry separator in a value", "set\x01id\x01" "a\x04" "b\x03\x01\x02"},
  };
}

// One well-formed client of each family beside the malformed one, and every
// family's message checked as its receivers read it.
TEST(FamilyMessage, MalformedRecordsKeepEveryReceiversFraming) {
  const std::string valid[] = {
      "RO-GPS/C04\x01" "src\x01\"ok\"\x01Loki\x01\"nm\"\x01\"map\"\x01" "1\x01" "2\x01" "3\x01"
      "4\x01\"剣/50/40\"\x01\"hi\"\x02",
      ragPosReport("R=1\x01I=ok\x01M=hi\x01" + std::string(18, '\x01') + "\x02"),
      "set\x01id\x01" "ok\x01\x02set\x01" "areaname\x01map\x01\x02",
  };
  // Without mutual connection each family sees only its own: the raw
  // reports, unless they lack their framing. AcoNavi stays forced, as by
  // default: its raw reports have another form than its entries.
  constexpr OptionSet kOwnFamilyAcoNaviForced = {0, {0, 1, 1, 1}, {0, 0, 0, 1}};
  const OptionSet optionSets[] = {kDefaults, kOwnFamilyAcoNaviForced};
  for (const MalformedCase& row : malformedCases()) {
    for (const OptionSet& set : optionSets) {
      RelayOptions options = toOptions(set);
      std::string name = std::string(row.name) + (set.mutualConnection ? ", defaults" : ", own family only");
      std::vector<ClientSlot> slots(4);
      for (size_t i = 0; i < slots.size(); ++i) {
        std::memset(&slots[i], 0, sizeof slots[i]);
        resetClientRecord(slots[i]);
        slots[i].socket = static_cast<SocketHandle>(100 + i);
        const std::string& received = i == 0 ? row.received : valid[i - 1];
        ASSERT_EQ(kIntakeStored, takeReport(slots[i], received.data(), static_cast<int>(received.size()),
                                            options, tabledouble::tables))
            << name << ", client " << i;
      }
      for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
        std::string entries;
        std::string message;
        int count = buildFamilyMessage(kind, slots.data(), static_cast<int>(slots.size()), options,
                                       entries, message);
        int sameFamily = slots[0].kind == kind ? 2 : 1;
        EXPECT_EQ(set.mutualConnection ? 4 : sameFamily, count) << name << ", family " << kind;
        expectWellFramed(kind, message, count, name + ", family " + std::to_string(kind));
      }
    }
  }
}

// With AcoNavi conversion off, raw AcoNavi reports stand in its message as
// they came; one whose byte after "set" is a byte of the message's own
// framing is written from its record instead.
TEST(FamilyMessage, AnAcoNaviRecordWithAFramingByteAfterItsSetIsWritten) {
  RelayOptions options = toOptions(kOwnFamilyOnly);
  const std::string good = "set\x01id\x01" "ok\x01\x02";
  const char separators[] = {'\x02', '\x03', '\x04'};
  for (char separator : separators) {
    std::string bad = std::string("set") + separator + "id\x01" "bad\x01\x02";
    std::vector<ClientSlot> slots(2);
    const std::string* received[] = {&good, &bad};
    for (size_t i = 0; i < slots.size(); ++i) {
      std::memset(&slots[i], 0, sizeof slots[i]);
      resetClientRecord(slots[i]);
      slots[i].socket = static_cast<SocketHandle>(100 + i);
      ASSERT_EQ(kIntakeStored, takeReport(slots[i], received[i]->data(),
                                          static_cast<int>(received[i]->size()), options,
                                          tabledouble::tables));
    }
    std::string entries, message;
    ASSERT_EQ(2, buildFamilyMessage(KindAcoNavi, slots.data(), 2, options, entries, message));
    std::string written;
    formatEntry(KindAcoNavi, slots[1], written);
    EXPECT_EQ(visible(good + written + "\x02"), visible(message)) << static_cast<int>(separator);
    EXPECT_EQ(std::string::npos, message.find(bad.substr(0, 4))) << static_cast<int>(separator);
  }
}

// The work texts a caller passes in may hold anything from an earlier family.
TEST(FamilyMessage, StartsFromEmptyWorkTexts) {
  std::vector<ClientSlot> slots = makeSlots(kMixed);
  RelayOptions options = toOptions(kDefaults);
  for (int family = KindRoGps; family <= KindAcoNavi; ++family) {
    std::string freshEntries;
    std::string freshMessage;
    int freshCount = buildFamilyMessage(family, slots.data(), static_cast<int>(slots.size()), options,
                                        freshEntries, freshMessage);
    std::string usedEntries(3000, 'e');
    std::string usedMessage(5000, 'm');
    int usedCount = buildFamilyMessage(family, slots.data(), static_cast<int>(slots.size()), options,
                                       usedEntries, usedMessage);
    EXPECT_EQ(freshCount, usedCount) << family;
    EXPECT_EQ(visible(freshMessage), visible(usedMessage)) << family;
  }
}

// ---- The cycle, without anyone to send to ----------------------------------

// The cycle works on the process-wide table and options; each test puts them back.
class BroadcastCycle : public ::testing::Test {
 protected:
  // The options of a first run, as the program has them once it has loaded.
  void SetUp() override {
    savedOptions_ = relayOptions;
    relayOptions = defaultRelayOptions();
    savedServer_ = server;
  }
  void TearDown() override {
    relayOptions = savedOptions_;
    server = savedServer_;
  }

  // Clients that are connected but have sent nothing, and free slots: they are
  // listed nowhere and sent nothing, so their handles need not be real sockets.
  void useSilentTable() {
    table_ = makeSlots({{0, KindRoGps, kRoGpsA.c_str(), 1}, {9001, KindNone, "", 0}, {0, KindAcoNavi, kAcoNaviRaw, 1},
                        {9002, KindNone, "\x01" "x", 1}});
    server.slots = table_.data();
    server.slotCount = static_cast<int>(table_.size());
  }

  RelayOptions savedOptions_;
  ServerState savedServer_;
  std::vector<ClientSlot> table_;
};


const std::string kEmptyRoGps = "RO-GPS/S04\x01" "0\x02";
const std::string kEmptyRagPos = "L=18\x01" "P=200\x01" "V=2.21\x01" "C=0\x01\x02";
const std::string kEmptyAcoNavi = "\x02";

struct CopyCase {
  const char* name;
  int kindEnabled[kKindCount];
  bool stopped;  // no table at all
  std::string expected;
};

TEST(BroadcastSize, FollowsTheDebugCopyTheClientCountAndTheSocketLayer) {
  struct Row {
    const char* name;
    bool debugCopy;
    int connected;
    int maxSockets;
    int kib;
  };
  static const Row rows[] = {
      {"debug copy, few clients", true, 0, 32767, 6},
      {"debug copy, many clients", true, 1000, 32767, 6},
      {"no clients", false, 0, 32767, 5},
      {"15 clients", false, 15, 32767, 5},
      {"16 clients: Wine's socket count", false, 16, 32767, 31},
      {"many clients: the largest count the layer can report", false, 1000, 65535, 63},
      {"a layer reporting no count", false, 16, 0, 5},
      {"a layer reporting fewer than 1024", false, 16, 1023, 5},
      {"a layer reporting 4096", false, 16, 4096, 5},
      {"a layer reporting 6144", false, 16, 6144, 6},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.kib, broadcastSizeKiB(row.debugCopy, row.connected, row.maxSockets)) << row.name;
}

TEST_F(BroadcastCycle, CopiesEveryEnabledFamilysMessageEvenWithoutClients) {
  const std::string sep = kDebugSeparator;
  const CopyCase rows[] = {
      {"all families", {0, 1, 1, 1}, false, kEmptyRoGps + sep + kEmptyRagPos + sep + kEmptyAcoNavi + sep},
      {"server stopped", {0, 1, 1, 1}, true, kEmptyRoGps + sep + kEmptyRagPos + sep + kEmptyAcoNavi + sep},
      {"RagPos switched off", {0, 1, 0, 1}, false, kEmptyRoGps + sep + kEmptyAcoNavi + sep},
      {"only AcoNavi", {0, 0, 0, 1}, false, kEmptyAcoNavi + sep},
      {"every family switched off", {0, 0, 0, 0}, false, ""},
  };
  for (const CopyCase& row : rows) {
    relayOptions = defaultRelayOptions();
    for (int k = 0; k < kKindCount; ++k) relayOptions.kindEnabled[k] = row.kindEnabled[k];
    if (row.stopped) {
      server.slots = nullptr;
      server.slotCount = 0;
    } else {
      useSilentTable();
    }
    std::vector<char> copy = guardedCopy();
    broadcastCycle(server, 5, true, copy.data());
    EXPECT_EQ(visible(row.expected), visible(copy.data())) << row.name;
  }
}

TEST_F(BroadcastCycle, LeavesTheCopyAloneWhenNoneIsWanted) {
  useSilentTable();
  std::vector<char> copy(kDebugCopySize, 'Z');
  broadcastCycle(server, 5, false, copy.data());
  EXPECT_EQ(std::vector<char>(kDebugCopySize, 'Z'), copy);
}

TEST_F(BroadcastCycle, WorksFromAnySizeItIsGiven) {
  useSilentTable();
  const std::string sep = kDebugSeparator;
  for (int size : {0, 1, 5, 6, 31}) {
    std::vector<char> copy = guardedCopy();
    broadcastCycle(server, size, true, copy.data());
    EXPECT_EQ(visible(kEmptyRoGps + sep + kEmptyRagPos + sep + kEmptyAcoNavi + sep), visible(copy.data()))
        << size;
  }
}

// ---- The cycle, sending to real sockets -----------------------------------

// The clients are a ConnectedTable (send_test_support.h).
TEST_F(BroadcastCycle, SendsEveryClientItsFamilysWholeMessageOnEveryTick) {
  relayOptions = defaultRelayOptions();
  ConnectedTable clients;
  ASSERT_TRUE(clients.add(KindRoGps, roGpsRecord("one")));
  ASSERT_TRUE(clients.add(KindRagPos, kRagPosRaw));
  ASSERT_TRUE(clients.add(KindAcoNavi, kAcoNaviRaw));
  ASSERT_TRUE(clients.add(KindNone, ""));
  ASSERT_TRUE(clients.add(KindRoGps, roGpsRecord("two")));
  clients.publish();
  std::string roGps = clients.message(KindRoGps);
  std::string ragPos = clients.message(KindRagPos);
  std::string acoNavi = clients.message(KindAcoNavi);
  ASSERT_NE(std::string::npos, roGps.find(roGpsRecord("one"))) << visible(roGps);

  std::vector<char> copy = guardedCopy();
  broadcastCycle(server, 5, true, copy.data());
  broadcastCycle(server, 5, true, copy.data());

  EXPECT_EQ(visible(roGps + roGps), visible(clients.received(0)));
  EXPECT_EQ(visible(ragPos + ragPos), visible(clients.received(1)));
  EXPECT_EQ(visible(acoNavi + acoNavi), visible(clients.received(2)));
  EXPECT_EQ("", visible(clients.received(3))) << "a client without a report gets nothing";
  EXPECT_EQ(visible(roGps + roGps), visible(clients.received(4)));
  const std::string sep = kDebugSeparator;
  EXPECT_EQ(visible(roGps + sep + ragPos + sep + acoNavi + sep), visible(copy.data()))
      << "the copy holds the last tick only";
  for (int i = 0; i < 5; ++i) EXPECT_NE(0u, clients.slot(i).socket) << i;
}

TEST_F(BroadcastCycle, FailedSendClosesOnlyThatClient) {
  relayOptions = defaultRelayOptions();
  LogCapture log;
  ConnectedTable clients;
  ASSERT_TRUE(clients.add(KindRoGps, roGpsRecord("one")));
  ASSERT_TRUE(clients.add(KindRagPos, kRagPosRaw));
  ASSERT_TRUE(clients.add(KindRagPos, kRagPosRaw));
  ASSERT_TRUE(clients.add(KindAcoNavi, kAcoNaviRaw));
  ASSERT_TRUE(clients.add(KindRoGps, roGpsRecord("two")));
  clients.publish();
  std::string roGps = clients.message(KindRoGps);
  std::string ragPos = clients.message(KindRagPos);
  std::string address = clients.slot(1).peerAddress;
  clients.breakSending(1);
  MirrorCapture mirror;

  std::vector<char> copy = guardedCopy();
  broadcastCycle(server, 5, true, copy.data());
  std::string acoNavi = clients.message(KindAcoNavi);  // built after the close
  EXPECT_EQ(std::string::npos, acoNavi.find("id1")) << visible(acoNavi);

  EXPECT_EQ(visible(roGps), visible(clients.received(0)));
  EXPECT_EQ(visible(roGps), visible(clients.received(4)));
  EXPECT_EQ(0u, clients.slot(1).socket) << "the failed client is closed";
  EXPECT_EQ(visible(ragPos), visible(clients.received(2))) << "later clients of the family get it";
  EXPECT_EQ(visible(acoNavi), visible(clients.received(3))) << "later families get theirs";
  EXPECT_NE(0u, clients.slot(2).socket);
  EXPECT_EQ(4, server.connectedCount);
  const std::string sep = kDebugSeparator;
  EXPECT_EQ(visible(roGps + sep + ragPos + sep + acoNavi + sep), visible(copy.data()));

  char closed[128];
  std::snprintf(closed, sizeof closed, kLogClientClosed, address.c_str());
  EXPECT_EQ(visible(std::string(kLogSendFailed) + closed), visible(log.text()));
  // The journal is told the system's reason, and why the client went.
  const std::string mirrored = mirror.text();
  EXPECT_EQ(0u, mirrored.find("Error:送信失敗。 (send: ")) << visible(mirrored);
  EXPECT_NE(std::string::npos,
            mirrored.find(mirroredClose(address.c_str(), clients.slot(1).peerPort, "send failed")))
      << visible(mirrored);
}

// Every client placed before the readers fails: the readers still get every tick.
TEST_F(BroadcastCycle, FailuresEarlyInTheTableCostTheOthersNothing) {
  relayOptions = defaultRelayOptions();
  LogCapture log;
  ConnectedTable clients;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clients.add(KindRoGps, "\x01" "broken" + std::to_string(i)));
  ASSERT_TRUE(clients.add(KindRoGps, "\x01" "reader"));
  ASSERT_TRUE(clients.add(KindRagPos, kRagPosRaw));
  clients.publish();
  for (int i = 0; i < 4; ++i) clients.breakSending(i);
  std::string roGps = clients.message(KindRoGps);

  broadcastCycle(server, 5, false, nullptr);
  std::string roGpsAfter = clients.message(KindRoGps);  // the closed ones are gone from it
  std::string ragPosAfter = clients.message(KindRagPos);
  broadcastCycle(server, 5, false, nullptr);

  EXPECT_EQ(visible(roGps + roGpsAfter), visible(clients.received(4)));
  EXPECT_EQ(visible(ragPosAfter + ragPosAfter), visible(clients.received(5)));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, clients.slot(i).socket) << i;
  EXPECT_EQ(2, server.connectedCount);
  EXPECT_EQ(4, countOf(log.text(), kLogSendFailed));
}

// The copy takes a message with its separator only when both fit whole, with
// the terminator, in the 10240 bytes; after one that does not, nothing more.
TEST_F(BroadcastCycle, DebugCopyHoldsWholeMessagesOnly) {
  const std::string sep = kDebugSeparator;
  const int room = kDebugCopySize - 1 - static_cast<int>(sep.size());  // the largest first message
  struct Row {
    const char* name;
    int roGpsLength;    // the RO-GPS message's length
    int ragPosClients;  // RagPos clients with 1000-byte records; 0 switches RagPos off
    bool roGpsCopied;
    bool ragPosCopied;
    bool acoNaviCopied;
  };
  const Row rows[] = {
      {"a first message that just fits", room, 0, true, false, false},
      {"a first message one byte too long", room + 1, 0, false, false, false},
      {"a small message after one left out", room + 1, 1, false, false, false},
      {"a later message that does not fit", 6000, 5, true, false, false},
      {"three messages that fit", 4000, 5, true, true, true},
  };
  for (const Row& row : rows) {
    relayOptions = defaultRelayOptions();
    relayOptions.mutualConnection = 0;
    relayOptions.forceConversion[KindAcoNavi] = 0;
    relayOptions.kindEnabled[KindRagPos] = row.ragPosClients > 0 ? 1 : 0;
    ConnectedTable clients;
    // Eleven RO-GPS reports, the last sized so that the message has the length wanted.
    const int reports = 11;
    const int overhead = 11 + 2 + 1;  // header, the count 11, closing byte
    int remaining = row.roGpsLength - overhead;
    ASSERT_GT(remaining, reports) << row.name;
    for (int i = 0; i < reports; ++i) {
      int length = i < reports - 1 ? remaining / reports : remaining - (reports - 1) * (remaining / reports);
      ASSERT_LE(length, kReportSize - 1) << row.name;
      ASSERT_TRUE(clients.add(KindRoGps, roGpsRecord(std::string(static_cast<size_t>(length - 11), 'a'))));
    }
    std::string longRecord = ragPosRecord(std::string(969, 'r'));  // 998 bytes
    for (int i = 0; i < row.ragPosClients; ++i) ASSERT_TRUE(clients.add(KindRagPos, longRecord));
    ASSERT_TRUE(clients.add(KindAcoNavi, kAcoNaviRaw));
    clients.publish();
    std::string roGps = clients.message(KindRoGps);
    std::string ragPos = clients.message(KindRagPos);
    std::string acoNavi = clients.message(KindAcoNavi);
    ASSERT_EQ(static_cast<size_t>(row.roGpsLength), roGps.size()) << row.name;

    std::vector<char> copy = guardedCopy();
    broadcastCycle(server, 5, true, copy.data());

    std::string expected;
    if (row.roGpsCopied) expected += roGps + sep;
    if (row.ragPosClients > 0 && row.ragPosCopied) expected += ragPos + sep;
    if (row.acoNaviCopied) expected += acoNavi + sep;
    EXPECT_EQ(visible(expected), visible(copy.data())) << row.name;
    EXPECT_EQ('\0', copy[kDebugCopySize]) << row.name;
    // What the copy leaves out is still sent whole.
    EXPECT_EQ(roGps.size(), clients.received(0).size()) << row.name;
    if (row.ragPosClients > 0) {
      EXPECT_EQ(visible(ragPos), visible(clients.received(reports))) << row.name;
    }
    EXPECT_EQ(visible(acoNavi), visible(clients.received(reports + row.ragPosClients))) << row.name;
  }
}

}  // namespace
