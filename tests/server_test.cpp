#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/platform.h"
#include "relay/client.h"
#include "relay/intake.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "intake_test_support.h"
#include "loopback.h"
#include "message_box_watch.h"
#include "platform_test_support.h"
#include "test_files.h"

namespace {

// Connected clients in the process-wide table, each with a real socket; the
// table and options are put back afterwards.
class SilentClients : public ::testing::Test {
 protected:
  // The options of a first run, as the program has them once it has loaded.
  void SetUp() override {
    savedServer_ = server;
    savedOptions_ = relayOptions;
    relayOptions = defaultRelayOptions();
  }
  void TearDown() override {
    for (ClientSlot& slot : slots_)
      if (slot.socket != 0) closeNative(native(slot.socket));
    for (SocketHandle peer : peers_) closeNative(native(peer));
    server = savedServer_;
    relayOptions = savedOptions_;
  }

  void add(int kind) {
    SocketHandle relay = 0, peer = 0;
    ASSERT_TRUE(connectedPair(relay, peer));
    ClientSlot slot;
    std::memset(&slot, 0, sizeof slot);
    resetClientRecord(slot);
    slot.socket = relay;
    slot.kind = kind;
    std::snprintf(slot.peerAddress, sizeof slot.peerAddress, "127.0.0.%d",
                  static_cast<int>(slots_.size() % 200) + 1);
    slots_.push_back(slot);
    peers_.push_back(peer);
  }
  void publish() {
    server.slots = slots_.data();
    server.slotCount = static_cast<int>(slots_.size());
    server.connectedCount = server.slotCount;
  }
  void ticks(int count) {
    for (int i = 0; i < count; ++i) closeSilentClients();
  }
  bool open(int i) const { return slots_[static_cast<size_t>(i)].socket != 0; }
  static std::string closedLine(int i) {
    char line[128], address[16];
    std::snprintf(address, sizeof address, "127.0.0.%d", i % 200 + 1);
    std::snprintf(line, sizeof line, kLogClientClosed, address);
    return line;
  }

  std::vector<ClientSlot> slots_;
  std::vector<SocketHandle> peers_;
  ServerState savedServer_;
  RelayOptions savedOptions_;
};

// Accepted between two ticks, a connection has had at least n - 1 seconds by
// the n-th tick: it goes at the first tick that leaves it more than 30 seconds.
TEST_F(SilentClients, ANewConnectionHasThirtySecondsToReport) {
  add(KindNone);
  add(KindRoGps);
  add(KindNone);
  publish();
  LogCapture log;
  MirrorCapture mirror;
  ticks(kFirstReportTicks);
  EXPECT_TRUE(open(0));
  EXPECT_TRUE(open(2));
  EXPECT_EQ(3, server.connectedCount);
  ticks(1);
  EXPECT_FALSE(open(0));
  EXPECT_TRUE(open(1)) << "a client that has reported stays";
  EXPECT_FALSE(open(2));
  EXPECT_EQ(1, server.connectedCount);
  EXPECT_EQ(visible(closedLine(0) + closedLine(2)), visible(log.text()))
      << "logged like any other close";
  // The journal says why.
  EXPECT_EQ(visible(mirroredClose("127.0.0.1", 0, "never reported in 30 s") +
                    mirroredClose("127.0.0.3", 0, "never reported in 30 s")),
            visible(mirror.text()));
}

// Heard from is any receive of a served family, also one whose report is
// ignored: a tool that only ever announces its version, or reports with a
// length field the relay cannot read, is no silent socket.
TEST_F(SilentClients, AConnectionHeardFromOnlyThroughIgnoredReportsStays) {
  const char* const ignored[] = {
      "set\x01ver\x01"
      "1.2\x01\x02",
      "L=1234\x01"
      "abcdefR=1\x01\x02"};
  for (const char* report : ignored) {
    add(KindNone);
    ASSERT_EQ(static_cast<int>(std::strlen(report)),
              send(native(peers_.back()), report, static_cast<int>(std::strlen(report)), 0));
  }
  add(KindNone);
  publish();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(waitReadable(slots_[static_cast<size_t>(i)].socket));
    readReport(slots_[static_cast<size_t>(i)]);
    EXPECT_EQ(KindNone, slots_[static_cast<size_t>(i)].kind) << "the report was ignored";
  }
  ticks(kFirstReportTicks + 5);
  EXPECT_TRUE(open(0)) << "a version announcement only";
  EXPECT_TRUE(open(1)) << "a RagPos report with a four-digit length only";
  EXPECT_FALSE(open(2)) << "never heard from";
}

// A close(2) that fails has freed the descriptor all the same on Linux, so
// the slot is freed with its close line; WinSock keeps a socket whose close
// failed, and the slot stays occupied.
TEST_F(SilentClients, AFailedCloseFreesTheSlotOnlyWhereTheSocketIsGone) {
  add(KindRoGps);
  publish();
  LogCapture log;
  // Closed behind the server's back: its own close then fails on every platform.
  SocketHandle socket = slots_[0].socket;
  closeNative(native(socket));
  EXPECT_EQ(kErr, closeClient(slots_[0]));
  std::string expected = kLogClientCloseFailed;
  if (failedCloseReleasesSocket()) {
    expected += closedLine(0);
    EXPECT_FALSE(open(0));
    EXPECT_EQ(0, server.connectedCount);
  } else {
    EXPECT_EQ(socket, slots_[0].socket);
    EXPECT_EQ(1, server.connectedCount);
    slots_[0].socket = 0;  // already closed: nothing for TearDown to close
  }
  EXPECT_EQ(visible(expected), visible(log.text()));
  EXPECT_EQ(failedCloseFreesSocket(), failedCloseReleasesSocket());
}

TEST_F(SilentClients, AClientThatReportedOnceStaysHoweverQuiet) {
  add(KindAcoNavi);
  add(KindRagPos);
  add(KindNone);
  publish();
  ticks(5);
  slots_[2].kind = KindRoGps;  // its first report, late but in time
  ticks(10 * kFirstReportTicks);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(open(i)) << i;
  EXPECT_EQ(3, server.connectedCount);
}

// ---- Close events ------------------------------------------------------------

struct CloseEventCase {
  const char* name;
  int peerDoes;  // 0 nothing, 1 closes, 2 resets
};

// A close event closes its slot's client, whatever the connection's state:
// the platform lets no event of an earlier socket with the same handle value
// through, so there is nothing to second-guess.
TEST(CloseEvent, ClosesTheClientOfItsSlot) {
  const CloseEventCase rows[] = {
      {"a connection still open", 0},
      {"a peer that closed", 1},
      {"a peer that reset", 2},
  };
  for (const CloseEventCase& row : rows) {
    ServerState saved = server;
    sockaddr_in address;
    NativeSocket listener = openLoopbackListener(address);
    ASSERT_NE(kInvalidNative, listener) << row.name;
    ASSERT_TRUE(makeNonBlocking(static_cast<SocketHandle>(listener))) << row.name;
    ClientSlot slot;
    std::memset(&slot, 0, sizeof slot);
    resetClientRecord(slot);
    SocketHandle peer = 0;
    ASSERT_TRUE(connectedPair(slot.socket, peer)) << row.name;
    ASSERT_TRUE(makeNonBlocking(slot.socket)) << row.name;
    slot.kind = KindRoGps;
    server.listener = static_cast<SocketHandle>(listener);
    server.slots = &slot;
    server.slotCount = 1;
    server.connectedCount = 1;
    if (row.peerDoes == 2) {
      linger abort = {1, 0};
      setsockopt(native(peer), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
    }
    if (row.peerDoes != 0) {
      closeNative(native(peer));
      peer = 0;
      ASSERT_TRUE(waitReadable(slot.socket)) << row.name;
    }
    SocketHandle socket = slot.socket;
    handleSocketEvent(socket, kSelectClose);
    EXPECT_EQ(0u, slot.socket) << row.name;
    EXPECT_EQ(0, server.connectedCount) << row.name;
    if (slot.socket != 0) closeNative(native(slot.socket));
    if (peer != 0) closeNative(native(peer));
    closeNative(listener);
    server = saved;
  }
}

// ---- A running server: accepts into a full table ----------------------------

// The server's clock, moved by hand.
long long fakeNow = 0;
long long fakeClock() { return fakeNow; }

// True when something (data, or the end of the stream) can be read at once.
bool readableNow(SocketHandle s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(s), &readable);
  timeval none = {0, 0};
  return select(static_cast<int>(native(s)) + 1, &readable, nullptr, nullptr, &none) == 1;
}

// True when the relay ended the tool's connection.
bool closedByRelay(SocketHandle tool) {
  if (!waitReadable(tool)) return false;
  char byte;
  return recv(native(tool), &byte, 1, 0) <= 0;
}

std::string lineWithAddress(const char* format) {
  char line[128];
  std::snprintf(line, sizeof line, format, "127.0.0.1");
  return line;
}

const std::string kHeardReport =
    "RO\x01"
    "src\x01\"id\"\x01"
    "Loki\x02";

// startServer on a free port with the clock in the test's hands; tools are
// real loopback connections, accepted by the accept event the loop delivers.
class RunningServer : public ::testing::Test {
 protected:
  void SetUp() override {
    savedServer_ = server;
    savedOptions_ = relayOptions;
    relayOptions = defaultRelayOptions();
    savedClock_ = server.clock;
    server.clock = fakeClock;
    fakeNow = 1000000;
    relayOptions.allow[0] = '\0';
    window_ = eventTarget();
  }
  void TearDown() override {
    stop();
    server = savedServer_;
    relayOptions = savedOptions_;
    server.clock = savedClock_;
  }

  void start(int slots) {
    LogCapture quiet;
    ASSERT_EQ(kOk, startServer(window_, 0, slots));
    port_ = localPort(server.listener);
  }
  void stop() {
    if (serverRunning()) {
      LogCapture quiet;
      stopServer();
    }
    for (SocketHandle tool : tools_) closeNative(native(tool));
    tools_.clear();
  }
  // A tool connects, from 127.0.0.1 or the loopback address `from`; it
  // waits in the listener's queue until accepted.
  SocketHandle connectTool(const char* from = nullptr) {
    NativeSocket tool = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = inet_addr(from);
      EXPECT_EQ(0, bind(tool, reinterpret_cast<sockaddr*>(&source), sizeof source)) << from;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(0, connect(tool, reinterpret_cast<sockaddr*>(&address), sizeof address));
    tools_.push_back(static_cast<SocketHandle>(tool));
    return static_cast<SocketHandle>(tool);
  }
  void acceptEvent() {
    handleQueuedMessages(window_);
    handleSocketEvent(server.listener, kSelectAccept);
  }
  void tick() {
    handleQueuedMessages(window_);
    admitIntoQuietSlot();
  }
  // A tool connects (from 127.0.0.1 or `from`) and is accepted; returns its
  // slot number.
  int connectAndAccept(const char* from = nullptr) {
    int before = server.connectedCount;
    connectTool(from);
    acceptEvent();
    EXPECT_EQ(before + 1, server.connectedCount);
    for (int i = 0; i < server.slotCount; ++i)
      if (server.slots[i].socket != 0 && !server.slots[i].heard && heldBy_.count(i) == 0) {
        heldBy_[i] = tools_.back();
        return i;
      }
    return -1;
  }
  // The tool in the slot sends `bytes`, and the relay reads them.
  void hear(int slot, const std::string& bytes) {
    SocketHandle tool = heldBy_[slot];
    ASSERT_EQ(static_cast<int>(bytes.size()),
              send(native(tool), bytes.data(), static_cast<int>(bytes.size()), 0));
    ASSERT_TRUE(waitReadable(server.slots[slot].socket));
    handleSocketEvent(server.slots[slot].socket, kSelectRead);
    ASSERT_NE(0u, server.slots[slot].socket) << "closed for what it sent";
  }
  std::vector<SocketHandle> slotSockets() const {
    std::vector<SocketHandle> sockets;
    for (int i = 0; i < server.slotCount; ++i) sockets.push_back(server.slots[i].socket);
    return sockets;
  }

  WindowHandle window_ = nullptr;
  uint16_t port_ = 0;
  std::vector<SocketHandle> tools_;
  std::map<int, SocketHandle> heldBy_;
  ServerState savedServer_;
  RelayOptions savedOptions_;
  long long (*savedClock_)() = nullptr;
};

struct QuietCase {
  const char* name;
  long long quietMs[3];  // how long ago each slot was last heard from
  bool waiting;          // a tool waits for a slot
  int taken;             // the slot the newcomer takes, or -1
};

TEST_F(RunningServer, AConnectionWaitingForAFullTableTakesTheSlotQuietLongest) {
  const QuietCase rows[] = {
      {"every slot heard from lately", {0, 1000, 29999}, true, -1},
      {"one slot quiet for 30 s", {0, 30000, 5000}, true, 1},
      {"two quiet slots", {40000, 2000, 50000}, true, 2},
      {"two slots quiet as long", {1000, 31000, 31000}, true, 1},
      {"a quiet slot and nobody waiting", {60000, 60000, 60000}, false, -1},
  };
  for (const QuietCase& row : rows) {
    heldBy_.clear();
    start(3);
    const long long now = fakeNow + 100000;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(i, connectAndAccept()) << row.name;
    }
    for (int i = 0; i < 3; ++i) {
      fakeNow = now - row.quietMs[i];
      hear(i, kHeardReport);
    }
    fakeNow = now;
    SocketHandle waiting = row.waiting ? connectTool() : 0;
    acceptEvent();  // the table is full: the event takes nobody
    EXPECT_EQ(3, server.connectedCount) << row.name;
    std::vector<SocketHandle> before = slotSockets();

    SocketHandle evicted = row.taken >= 0 ? server.slots[row.taken].socket : 0;
    const uint16_t evictedPort = row.taken >= 0 ? server.slots[row.taken].peerPort : 0;
    LogCapture log;
    MirrorCapture mirror;
    tick();
    std::vector<SocketHandle> after = slotSockets();
    EXPECT_EQ(3, server.connectedCount) << row.name;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(i == row.taken, before[static_cast<size_t>(i)] != after[static_cast<size_t>(i)])
          << row.name << ", slot " << i;
      EXPECT_NE(0u, after[static_cast<size_t>(i)]) << row.name << ", slot " << i;
    }
    if (row.taken >= 0) {
      EXPECT_EQ(visible(lineWithAddress(kLogClientClosed) + lineWithAddress(kLogClientConnected)),
                visible(log.text()))
          << row.name;
      ASSERT_NE(0u, evicted);
      EXPECT_NE(0u, evictedPort) << row.name;
      EXPECT_EQ(0u, mirror.text().find(
                        mirroredClose("127.0.0.1", evictedPort, "quiet, evicted for a newcomer")))
          << row.name << ": " << mirror.text();
      EXPECT_TRUE(closedByRelay(heldBy_[row.taken])) << row.name;
      EXPECT_FALSE(server.slots[row.taken].heard) << row.name;
      EXPECT_EQ(KindNone, server.slots[row.taken].kind) << row.name << ": a fresh record";
      // The newcomer is served from its slot: its report is taken there.
      heldBy_[row.taken] = waiting;
      hear(row.taken, kHeardReport);
      EXPECT_EQ(KindRoGps, server.slots[row.taken].kind) << row.name;
    } else {
      EXPECT_EQ("", visible(log.text())) << row.name;
    }
    for (int i = 0; i < 3; ++i) {
      if (i == row.taken) continue;
      EXPECT_FALSE(readableNow(heldBy_[i])) << row.name << ", slot " << i;
    }
    stop();
  }
}

// A peer the access list refuses is taken only to be closed: no quiet slot
// is given up for it.
TEST_F(RunningServer, ARefusedNewcomerTakesNobodysSlot) {
  start(2);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(i, connectAndAccept());
  hear(0, kHeardReport);
  hear(1, kHeardReport);
  fakeNow += 60000;
  char bad[kAllowBadEntrySize];
  ASSERT_EQ(kOk, parseAllowList("10.0.0.1", server.allowList, bad));
  SocketHandle stranger = connectTool();
  std::vector<SocketHandle> before = slotSockets();
  LogCapture log;
  tick();
  EXPECT_EQ(visible(lineWithAddress(kLogClientRefused)), visible(log.text()));
  EXPECT_TRUE(closedByRelay(stranger));
  EXPECT_TRUE(before == slotSockets());
  EXPECT_EQ(2, server.connectedCount);
  EXPECT_FALSE(readableNow(heldBy_[0]));
  EXPECT_FALSE(readableNow(heldBy_[1]));
}

// Only a stored report that names a character (an id or a name) keeps a slot
// from being quiet: whatever else a tool sends holds the slot without keeping
// it from a newcomer. Slot 0 named its character 60 s ago and sends the row's
// bytes 2 s ago; slot 1 has been quiet for 35 s, slot 2 for 1 s.
TEST_F(RunningServer, OnlyAReportNamingACharacterKeepsASlotFromBeingQuiet) {
  const std::string statusSeven = "R=7\x01I=id\x01M=hi\x01" + std::string(18, '\x01') + "\x02";
  const std::string emptyFields = "R=\x01I=\x01M=\x01" + std::string(18, '\x01') + "\x02";
  const std::string noData = "R=0\x01I=\x01M=hi\x01\x02";
  auto ragPos = [](const std::string& record) {
    return "L=" + std::to_string(6 + record.size()) +
           "\x01"
           "abcdef" +
           record;
  };
  struct Row {
    const char* name;
    std::string sent;
    bool keeps;        // slot 0 keeps its slot (and slot 1 gives its up)
    int times;         // receives of `sent`, one after another
    std::string rest;  // a receive after them
  };
  const Row rows[] = {
      {"a RagPos record of status 7 with an id", ragPos(statusSeven), true, 1, ""},
      {"an RO-GPS report with a name and no id", "RO\x01src\x01\"\"\x01Loki\x01\"Alice\"\x02", true,
       1, ""},
      {"an AcoNavi name record",
       "set\x01name\x01"
       "Alice\x01\x02",
       true, 1, ""},
      {"\"RO\"", "RO", false, 1, ""},
      {"\"RO\\x01\" and junk", "RO\x01junk junk junk\x02", false, 1, ""},
      {"\"set\"", "set", false, 1, ""},
      {"a RagPos report with empty fields", ragPos(emptyFields), false, 1, ""},
      {"a RagPos record without data or id", ragPos(noData), false, 1, ""},
      {"an RO-GPS report with an empty id and name", "RO\x01src\x01\"\"\x01Loki\x01\"\"\x02", false,
       1, ""},
      {"an AcoNavi version announcement",
       "set\x01ver\x01"
       "1\x01\x02",
       false, 1, ""},
      {"a RagPos length of four digits",
       "L=1234\x01"
       "abcdefR=1\x01\x02",
       false, 1, ""},
      // Each receive is the rest of the start before it, until the joined
      // text has every field of a report: it still never ends.
      {"\"RO\\x01\" and junk without an end, again and again", "RO\x01junk junk junk", false, 14,
       ""},
      {"an RO-GPS report in two pieces", "RO\x01src\x01\"\"\x01Lo", true, 1, "ki\x01\"Alice\"\x02"},
  };
  for (const Row& row : rows) {
    heldBy_.clear();
    start(3);
    const long long now = fakeNow + 100000;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(i, connectAndAccept()) << row.name;
    const long long heardAt[] = {now - 60000, now - 35000, now - 1000};
    for (int i = 0; i < 3; ++i) {
      fakeNow = heardAt[i];
      hear(i, kHeardReport);
    }
    fakeNow = now - 2000;
    for (int t = 0; t < row.times; ++t) hear(0, row.sent);
    if (!row.rest.empty()) hear(0, row.rest);
    EXPECT_TRUE(server.slots[0].heard) << row.name << ": heard from all the same";
    fakeNow = now;
    connectTool();
    std::vector<SocketHandle> before = slotSockets();
    tick();
    std::vector<SocketHandle> after = slotSockets();
    EXPECT_EQ(row.keeps, before[0] == after[0]) << row.name << ": slot 0";
    EXPECT_EQ(row.keeps, before[1] != after[1]) << row.name << ": slot 1";
    EXPECT_EQ(before[2], after[2]) << row.name;
    stop();
  }
}

// With the table full and a quiet slot to give, the connections the access
// list refuses that wait before an allowed one are all taken and closed in
// the same tick; the allowed one is admitted and the one after it waits.
TEST_F(RunningServer, RefusedConnectionsWaitingBeforeANewcomerAreAllClosedAtOnce) {
  start(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(i, connectAndAccept());
  for (int i = 0; i < 4; ++i) {
    fakeNow += 1000;
    hear(i, kHeardReport);
  }
  fakeNow += 60000;
  char bad[kAllowBadEntrySize];
  ASSERT_EQ(kOk, parseAllowList("127.0.0.1", server.allowList, bad));
  std::vector<SocketHandle> strangers;
  for (int i = 0; i < 3; ++i) strangers.push_back(connectTool("127.0.0.2"));
  SocketHandle newcomer = connectTool();
  SocketHandle next = connectTool();
  std::vector<SocketHandle> before = slotSockets();
  LogCapture log;
  tick();
  char refused[128];
  std::snprintf(refused, sizeof refused, kLogClientRefused, "127.0.0.2");
  EXPECT_EQ(visible(std::string(refused) + refused + refused + lineWithAddress(kLogClientClosed) +
                    lineWithAddress(kLogClientConnected)),
            visible(log.text()));
  for (SocketHandle stranger : strangers) EXPECT_TRUE(closedByRelay(stranger));
  EXPECT_NE(before[0], server.slots[0].socket) << "the newcomer takes the quietest slot";
  EXPECT_TRUE(closedByRelay(heldBy_[0]));
  heldBy_[0] = newcomer;
  hear(0, kHeardReport);
  EXPECT_FALSE(readableNow(next)) << "the next one goes on waiting";
  EXPECT_EQ(4, server.connectedCount);
}

// A newcomer that hung up while it waited is closed when it is taken, and no
// member is closed for it; a live one waiting behind it is admitted.
TEST_F(RunningServer, ANewcomerThatHungUpEvictsNobody) {
  struct Row {
    const char* name;
    bool liveBehind;  // a live newcomer waits behind the one that hung up
  };
  const Row rows[] = {{"a newcomer that hung up", false},
                      {"a newcomer that hung up, a live one behind it", true}};
  for (const Row& row : rows) {
    heldBy_.clear();
    start(2);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(i, connectAndAccept()) << row.name;
    hear(0, kHeardReport);
    hear(1, kHeardReport);
    fakeNow += 60000;
    SocketHandle gone = connectTool();
    SocketHandle live = row.liveBehind ? connectTool() : 0;
    closeNative(native(gone));
    tools_.erase(tools_.begin() + static_cast<long>(tools_.size() - (row.liveBehind ? 2 : 1)));
    std::vector<SocketHandle> before = slotSockets();
    {
      LogCapture log;
      tick();
      if (row.liveBehind) {
        EXPECT_EQ(visible(lineWithAddress(kLogClientClosed) + lineWithAddress(kLogClientConnected)),
                  visible(log.text()))
            << row.name;
      } else {
        EXPECT_EQ("", visible(log.text())) << row.name << ": nothing to log for it";
      }
    }
    std::vector<SocketHandle> after = slotSockets();
    EXPECT_EQ(row.liveBehind, before[0] != after[0]) << row.name;
    EXPECT_EQ(before[1], after[1]) << row.name;
    EXPECT_EQ(2, server.connectedCount) << row.name;
    EXPECT_FALSE(readableNow(heldBy_[1])) << row.name << ": still served";
    if (row.liveBehind) {
      EXPECT_TRUE(closedByRelay(heldBy_[0])) << row.name;
      heldBy_[0] = live;
      hear(0, kHeardReport);
    } else {
      EXPECT_FALSE(readableNow(heldBy_[0])) << row.name << ": still served";
    }
    stop();
  }
}

// An RO-GPS report of the character `name` on `server`, with id `id`.
std::string roGpsOf(const char* id, const char* name, const char* server) {
  return std::string("RO\x01src\x01\"") + id + "\"\x01" + server + "\x01\"" + name + "\"\x02";
}

// A tool that comes back from the same address replaces the connection it
// left behind once that has been quiet for 5 s: slot 0 is the old one, slot
// 1 the tool back, both reporting the row's reports.
TEST_F(RunningServer, AToolThatComesBackReplacesItsGhost) {
  const std::string aliceOnLoki = roGpsOf("id", "Alice", "Loki");
  struct Row {
    const char* name;
    std::string old;       // what slot 0 last reported
    long long quietMs;     // how long ago
    const char* backFrom;  // where slot 1 connects from (nullptr: 127.0.0.1)
    std::string back;      // what slot 1 reports
    bool replaced;
  };
  const Row rows[] = {
      {"the same character, quiet for 5 s", aliceOnLoki, 5000, nullptr, aliceOnLoki, true},
      {"the same character under another id", aliceOnLoki, 9000, nullptr,
       roGpsOf("other", "Alice", "Loki"), true},
      {"quiet for less than 5 s", aliceOnLoki, 4999, nullptr, aliceOnLoki, false},
      {"from another address", aliceOnLoki, 60000, "127.0.0.2", aliceOnLoki, false},
      {"another character", aliceOnLoki, 60000, nullptr, roGpsOf("id", "Bob", "Loki"), false},
      {"another server", aliceOnLoki, 60000, nullptr, roGpsOf("id", "Alice", "Sara"), false},
      {"no server", roGpsOf("id", "Alice", ""), 60000, nullptr, roGpsOf("id", "Alice", ""), false},
      {"no name", roGpsOf("id", "", "Loki"), 60000, nullptr, roGpsOf("id", "", "Loki"), false},
      {"another family",
       "set\x01name\x01"
       "Alice\x01\x02set\x01gameservername\x01Loki\x01\x02",
       60000, nullptr, aliceOnLoki, false},
  };
  for (const Row& row : rows) {
    heldBy_.clear();
    start(3);
    const long long now = fakeNow + 100000;
    ASSERT_EQ(0, connectAndAccept()) << row.name;
    fakeNow = now - row.quietMs;
    hear(0, row.old);
    ASSERT_EQ(1, connectAndAccept(row.backFrom)) << row.name;
    fakeNow = now;
    SocketHandle old = server.slots[0].socket;
    const uint16_t oldPort = server.slots[0].peerPort;
    LogCapture log;
    MirrorCapture mirror;
    hear(1, row.back);
    EXPECT_EQ(row.replaced, server.slots[0].socket == 0) << row.name;
    if (row.replaced) {
      EXPECT_TRUE(closedByRelay(heldBy_[0])) << row.name;
    } else {
      EXPECT_EQ(old, server.slots[0].socket) << row.name;
      EXPECT_FALSE(readableNow(heldBy_[0])) << row.name;
    }
    EXPECT_EQ(row.replaced ? visible(lineWithAddress(kLogClientClosed)) : "", visible(log.text()))
        << row.name;
    EXPECT_EQ(row.replaced,
              mirror.text().find(mirroredClose("127.0.0.1", oldPort,
                                               "replaced by its own return")) != std::string::npos)
        << row.name << ": " << mirror.text();
    EXPECT_EQ(row.replaced ? 1 : 2, server.connectedCount) << row.name;
    stop();
  }
}

// Two tools of one character that both go on reporting keep their slots; once
// one stops, the other's reports find it 5 s after its last and close it.
TEST_F(RunningServer, TwoLiveToolsOfOneCharacterKeepEachOtherUntilOneGoesQuiet) {
  const std::string report = roGpsOf("id", "Alice", "Loki");
  start(3);
  ASSERT_EQ(0, connectAndAccept());
  ASSERT_EQ(1, connectAndAccept());
  for (int second = 0; second < 20; ++second) {
    fakeNow += 1000;
    hear(second % 2, report);
    hear(1 - second % 2, report);
  }
  EXPECT_EQ(2, server.connectedCount) << "both reporting";
  // Slot 0 goes quiet; slot 1 reports every second.
  for (int second = 1; second <= 4; ++second) {
    fakeNow += 1000;
    hear(1, report);
    EXPECT_NE(0u, server.slots[0].socket) << second << " s quiet";
  }
  fakeNow += 1000;
  LogCapture log;
  hear(1, report);
  EXPECT_EQ(0u, server.slots[0].socket) << "5 s quiet";
  EXPECT_TRUE(closedByRelay(heldBy_[0]));
  EXPECT_EQ(visible(lineWithAddress(kLogClientClosed)), visible(log.text()));
}

// The first free slot in table order, however many slots are held and in
// whatever order they were freed, so that entries keep their order.
TEST_F(RunningServer, ANewClientTakesTheFirstFreeSlotInTableOrder) {
  const int kSlots = 150;
  start(kSlots);
  for (int i = 0; i < kSlots; ++i) ASSERT_EQ(i, connectAndAccept());
  const int freed[] = {129, 3, 64, 65, 149, 0};
  for (int slot : freed) {
    LogCapture quiet;
    ASSERT_EQ(kOk, closeClient(server.slots[slot]));
    heldBy_.erase(slot);
  }
  for (int expected : {0, 3, 64, 65, 129, 149}) {
    connectTool();
    acceptEvent();
    EXPECT_NE(0u, server.slots[expected].socket) << expected;
    int free = 0;
    for (int i = 0; i < kSlots; ++i) free += server.slots[i].socket == 0 ? 1 : 0;
    EXPECT_EQ(kSlots - server.connectedCount, free);
  }
  EXPECT_EQ(kSlots, server.connectedCount);
  connectTool();
  acceptEvent();
  EXPECT_EQ(kSlots, server.connectedCount) << "a full table takes nobody";
}

// Connections that queued while the program was busy are all taken at the
// next accept event, as far as slots are free and up to the bound of one
// event. (A refused one closed on the way holds the rest back on Windows
// until its events are through: that is the close's rule, not this one's.)
struct WaitingCase {
  const char* name;
  int slots;     // the table
  int accepted;  // clients already in it
  int waiting;   // connections queued before the event
  int taken;     // clients the event adds
};

TEST_F(RunningServer, OneAcceptEventTakesTheConnectionsWaiting) {
  const WaitingCase cases[] = {
      {"three waiting, room for all", 5, 0, 3, 3},
      {"more waiting than free slots", 5, 2, 6, 3},
      {"more waiting than one event takes", kMostAcceptsAnEvent + 10, 0, kMostAcceptsAnEvent + 5,
       kMostAcceptsAnEvent},
  };
  for (const WaitingCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.slots);
    heldBy_.clear();
    for (int i = 0; i < c.accepted; ++i) connectAndAccept();
    for (int i = 0; i < c.waiting; ++i) connectTool();
    {
      LogCapture quiet;
      acceptEvent();
    }
    EXPECT_EQ(c.accepted + c.taken, server.connectedCount);
    stop();
  }
}

// A reload that changes the client limit moves the clients into a new table;
// the free-slot bits are made for it too, so a connect still finds the lowest
// free slot without walking the table.
struct ResizeCase {
  const char* name;
  int slots;        // the table at the start
  int clients;      // accepted into slots 0 to clients - 1
  int closed;       // one of them closed before the resize; -1: none
  int limit;        // the new table
  int freeAfter;    // the lowest free slot after the resize, -1: full
  int closedAfter;  // a slot closed after the resize; -1: none
  int taken;        // the slot the next client takes
};

TEST_F(RunningServer, AfterAResizeANewClientTakesTheLowestFreeSlot) {
  const ResizeCase rows[] = {
      {"growing", 3, 3, 1, 130, 2, -1, 2},
      {"shrinking, every client kept", 130, 70, 5, 100, 69, -1, 69},
      {"shrinking past the clients, then one leaves", 70, 70, -1, 66, -1, 64, 64},
  };
  for (const ResizeCase& row : rows) {
    start(row.slots);
    for (int i = 0; i < row.clients; ++i) ASSERT_EQ(i, connectAndAccept()) << row.name;
    {
      LogCapture quiet;
      if (row.closed >= 0) {
        ASSERT_EQ(kOk, closeClient(server.slots[row.closed])) << row.name;
      }
      ASSERT_EQ(kOk, resizeClientTable(row.limit)) << row.name;
    }
    ASSERT_EQ(row.limit, server.slotCount) << row.name;
    EXPECT_EQ((row.limit + 63) / 64, server.freeSlots.wordCount) << row.name << ": no walk";
    EXPECT_EQ(row.freeAfter, lowestFreeSlot(server.freeSlots)) << row.name;
    if (row.closedAfter >= 0) {
      LogCapture quiet;
      ASSERT_EQ(kOk, closeClient(server.slots[row.closedAfter])) << row.name;
    }
    int before = server.connectedCount;
    connectTool();
    acceptEvent();
    EXPECT_EQ(before + 1, server.connectedCount) << row.name;
    EXPECT_NE(0u, server.slots[row.taken].socket) << row.name;
    int firstFree = -1;
    for (int i = 0; i < server.slotCount && firstFree < 0; ++i)
      if (server.slots[i].socket == 0) firstFree = i;
    EXPECT_EQ(firstFree, lowestFreeSlot(server.freeSlots)) << row.name << ": the bits follow";
    stop();
    heldBy_.clear();
  }
}

// A start whose timer cannot be started is a failed start: without its tick
// nobody would be sent anything. The listener and the table go again, the
// box says why, and a later start runs as any other.
TEST_F(RunningServer, AStartWhoseTimerCannotStartFails) {
  {
    TimerRefused refused;
    MessageBoxWatch boxes;
    LogCapture log;
    EXPECT_EQ(kErr, startServer(refused.window(), 0, 3));
    std::vector<SeenMessageBox> seen = boxes.finish();
    EXPECT_FALSE(serverRunning());
    EXPECT_FALSE(server.timerRunning);
    EXPECT_EQ(nullptr, server.slots);
    EXPECT_EQ(0, server.slotCount);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(utf8(u8"タイマーを開始できませんでした。"), seen[0].text);
    EXPECT_EQ(visible(std::string("Error:") + kBoxTimerFailed + "\r\n"), visible(log.text()))
        << "no start line";
  }
  start(3);
  EXPECT_TRUE(serverRunning());
  EXPECT_TRUE(server.timerRunning);
}

// A listener that refuses the new backlog says so with the listener's box;
// it goes on listening as it did, and the table is the new one all the same.
TEST_F(RunningServer, AResizeTellsOfAListenerThatRefusesTheNewBacklog) {
  start(3);
  ASSERT_EQ(0, connectAndAccept());
  SocketHandle listener = server.listener;
  // A socket that no listen can be asked of stands in for it meanwhile.
  NativeSocket datagram = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(kInvalidNative, datagram);
  server.listener = static_cast<SocketHandle>(datagram);
  std::vector<SeenMessageBox> seen;
  std::string logged;
  {
    MessageBoxWatch boxes;
    LogCapture log;
    EXPECT_EQ(kOk, resizeClientTable(5));
    seen = boxes.finish();
    logged = log.text();
  }
  server.listener = listener;
  closeNative(datagram);
  EXPECT_EQ(5, server.slotCount);
  EXPECT_EQ(1, server.connectedCount);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(utf8(u8"ソケットを受動待機モードに設定できませんでした。"), seen[0].text);
  EXPECT_EQ(visible(std::string("Error:") + kBoxListenFailed + "\r\n"), visible(logged));
  EXPECT_EQ(1, connectAndAccept()) << "still listening";
}

// ---- Keep-alive on client sockets ------------------------------------------

int optionValue(SocketHandle s, int level, int name) {
  int value = 0;
  AddressLength length = sizeof value;
  if (getsockopt(native(s), level, name, reinterpret_cast<char*>(&value), &length) != 0) return -1;
  return value;
}

// The check made of a newcomer before a member is closed for it: gone only
// when a peek finds the end of its stream (or a reset), never for data
// waiting, which stays to be received.
TEST(ClientSocket, APeekTellsWhetherThePeerHasGone) {
  struct Row {
    const char* name;
    const char* sends;  // before it does the rest; nullptr: nothing
    int then;           // 0 stays, 1 closes, 2 resets
    bool gone;
  };
  const Row rows[] = {
      {"a peer that stays silent", nullptr, 0, false},
      {"a peer that sent a report", "RO\x01", 0, false},
      {"a peer that closed", nullptr, 1, true},
      {"a peer that sent a report and closed", "RO\x01", 1, false},
      {"a peer that reset", nullptr, 2, true},
  };
  for (const Row& row : rows) {
    SocketHandle relay = 0, peer = 0;
    ASSERT_TRUE(connectedPair(relay, peer)) << row.name;
    if (row.sends != nullptr) {
      int length = static_cast<int>(std::strlen(row.sends));
      ASSERT_EQ(length, send(native(peer), row.sends, length, 0)) << row.name;
    }
    if (row.then == 2) {
      linger abort = {1, 0};
      setsockopt(native(peer), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                 sizeof abort);
    }
    if (row.then != 0) closeNative(native(peer));
    if (row.then != 0 || row.sends != nullptr) {
      ASSERT_TRUE(waitReadable(relay)) << row.name;
    }
    EXPECT_EQ(row.gone, peerHasGone(relay)) << row.name;
    if (row.sends != nullptr) {
      char bytes[8];
      EXPECT_EQ(static_cast<int>(std::strlen(row.sends)), receiveBytes(relay, bytes, sizeof bytes))
          << row.name << ": the peek took nothing";
    }
    closeNative(native(relay));
    if (row.then == 0) closeNative(native(peer));
  }
}

TEST(ClientSocket, KeepAliveIsOnWithShortIntervals) {
  SocketHandle relay = 0, peer = 0;
  ASSERT_TRUE(connectedPair(relay, peer));
  EXPECT_EQ(0, optionValue(relay, SOL_SOCKET, SO_KEEPALIVE)) << "off until it is asked for";
  enableKeepAlive(relay);
  EXPECT_NE(0, optionValue(relay, SOL_SOCKET, SO_KEEPALIVE));
  expectKeepAliveIntervals(relay);
  closeNative(native(relay));
  closeNative(native(peer));
}

// ---- readReport: receiving from a real socket ------------------------------

// Connected loopback TCP sockets made straight from the socket layer: `relay`
// stands for the accepted client socket, `peer` for the tool that sends.
bool sendAll(SocketHandle s, const std::string& bytes) {
  return send(native(s), bytes.data(), static_cast<int>(bytes.size()), 0) ==
         static_cast<int>(bytes.size());
}

// True when data arrives within a short wait; false once the peer has sent
// everything and the relay has taken it.
bool waitReadableSoon(SocketHandle s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(s), &readable);
  timeval wait = {0, 200000};
  return select(static_cast<int>(native(s)) + 1, &readable, nullptr, nullptr, &wait) == 1;
}

// readReport works with the process-wide options and the server's counts; a
// connected client in a one-slot table, put back afterwards.
class ReadReport : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOptions_ = relayOptions;
    savedServer_ = server;
    relayOptions = storeOnlyOptions();
    acceptedSlot(slot_);
    putText(slot_.report, kReportSize, "old report");
    ASSERT_TRUE(connectedPair(slot_.socket, peer_));
    server.slots = &slot_;
    server.slotCount = 1;
    server.connectedCount = 1;
  }
  void TearDown() override {
    if (slot_.socket != 0) closeNative(native(slot_.socket));
    if (peer_ != 0) closeNative(native(peer_));
    relayOptions = savedOptions_;
    server = savedServer_;
  }

  std::string closedLine() {
    char line[128];
    std::snprintf(line, sizeof line, kLogClientClosed, "127.0.0.1");
    return line;
  }

  ClientSlot slot_;
  SocketHandle peer_ = 0;
  RelayOptions savedOptions_;
  ServerState savedServer_;
};

TEST_F(ReadReport, TakesWhatOneReceiveBrings) {
  ASSERT_TRUE(sendAll(peer_, "ROhdr\x01" "a\x01" "b\x02" "tail"));
  ASSERT_TRUE(waitReadable(slot_.socket));
  readReport(slot_);
  EXPECT_EQ(visible("\x01" "a\x01" "b"), visible(slot_.report));
  EXPECT_EQ(KindRoGps, slot_.kind);
  EXPECT_NE(0u, slot_.socket);

  ASSERT_TRUE(sendAll(peer_, "set\x01ver\x01" "1\x01\x02"));
  ASSERT_TRUE(waitReadable(slot_.socket));
  readReport(slot_);
  EXPECT_EQ(visible("\x01" "a\x01" "b"), visible(slot_.report)) << "a version announcement changes nothing";
  EXPECT_EQ(KindRoGps, slot_.kind);
  EXPECT_NE(0u, slot_.socket);
}

TEST_F(ReadReport, ReadsTheRecordWithTheProcessOptions) {
  relayOptions = defaultRelayOptions();
  ASSERT_TRUE(sendAll(peer_, roGpsReport()));
  ASSERT_TRUE(waitReadable(slot_.socket));
  readReport(slot_);
  EXPECT_EQ(KindRoGps, slot_.kind);
  EXPECT_EQ(120, slot_.hp);
  EXPECT_STREQ("id1", slot_.charId);
}

// One read event, one receive of at most 1024 bytes: the rest waits for the
// next event, and is skipped as the rest of the report it belongs to.
TEST_F(ReadReport, ReceivesAtMost1024BytesAtATime) {
  ASSERT_TRUE(sendAll(peer_, "RO\x01" + std::string(1500, 'a')));
  ASSERT_TRUE(waitReadable(slot_.socket));
  readReport(slot_);
  EXPECT_EQ("\x01" + std::string(1020, 'a'), std::string(slot_.report));
  EXPECT_EQ(KindRoGps, slot_.kind);
  ASSERT_NE(0u, slot_.socket);

  LogCapture log;
  ASSERT_TRUE(waitReadable(slot_.socket));
  readReport(slot_);
  EXPECT_NE(0u, slot_.socket) << "the rest of a report is no reason to close";
  EXPECT_EQ("\x01" + std::string(1020, 'a'), std::string(slot_.report));
  EXPECT_EQ("", visible(log.text()));
}

// Reports that queued up while the relay was busy arrive together, and a
// full receive ends inside one of them: each read takes the newest whole
// report, and the client stays.
TEST_F(ReadReport, TakesTheNewestOfReportsThatQueuedUp) {
  std::string five, twelve;
  for (int i = 1; i <= 5; ++i) five += "RO\x01" "report" + std::to_string(i) + std::string(290, 'x') + "\x02";
  // A receive of 1,024 bytes ends one byte into the last of these.
  for (int i = 0; i < 12; ++i) twelve += roGpsSized("q" + std::to_string(10 + i), 93);
  const std::string lastOfTwelve = roGpsSized("q21", 93);
  const struct {
    const char* name;
    std::string queued;
    std::string report;
  } rows[] = {
      {"five reports of 301 bytes", five, "\x01" "report5" + std::string(290, 'x')},
      {"twelve reports of 93 bytes", twelve, lastOfTwelve.substr(10, lastOfTwelve.size() - 11)},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(sendAll(peer_, row.queued)) << row.name;
    LogCapture log;
    for (int reads = 0; reads < 8 && waitReadableSoon(slot_.socket); ++reads) readReport(slot_);
    ASSERT_NE(0u, slot_.socket) << row.name << ": closed while reading queued reports";
    EXPECT_EQ(visible(row.report), visible(slot_.report)) << row.name;
    EXPECT_EQ(KindRoGps, slot_.kind) << row.name;
    EXPECT_EQ("", visible(log.text())) << row.name;
  }
}

// TCP may hand one report over in two receives; the client stays and the
// report is taken whole.
TEST_F(ReadReport, AReportInTwoReceivesIsTakenWhole) {
  const std::string roGps = roGpsWhole("two"), ragPos = ragPosWhole("two"), rose = ragPosRose();
  const struct {
    const std::string* report;
    size_t cut;
  } rows[] = {{&roGps, 1},  {&roGps, 5},           {&roGps, 20},          {&roGps, 60},
              {&ragPos, 1}, {&ragPos, 5},          {&ragPos, 20},         {&ragPos, 60},
              {&rose, rose.find("ROSE\x01")}, {&rose, rose.find("settle")}};
  for (const auto& row : rows) {
    std::string name = visible(row.report->substr(0, 6)) + " cut at " + std::to_string(row.cut);
    LogCapture log;
    ASSERT_TRUE(sendAll(peer_, row.report->substr(0, row.cut))) << name;
    ASSERT_TRUE(waitReadable(slot_.socket)) << name;
    readReport(slot_);
    ASSERT_TRUE(sendAll(peer_, row.report->substr(row.cut))) << name;
    ASSERT_TRUE(waitReadable(slot_.socket)) << name;
    readReport(slot_);
    ASSERT_NE(0u, slot_.socket) << name;
    std::string expected = row.report == &roGps ? roGps.substr(10, roGps.size() - 11) : row.report->substr(12);
    EXPECT_EQ(visible(expected), visible(slot_.report)) << name;
    EXPECT_EQ("", visible(log.text())) << name;
  }
}

struct CloseCase {
  const char* name;
  std::string sent;  // empty: the peer closes instead
  int disabledFamily;
};

TEST_F(ReadReport, ClosesTrafficOfNoServedFamily) {
  const CloseCase rows[] = {
      {"peer closed", "", 0},
      {"unknown family", "XYZ\x01\x02", 0},
      {"RagPos switched off", "L=19\x01" "abcdef" "R=1\x01I=a\x01M=b\x01\x02", KindRagPos},
      {"RO-GPS switched off", "RO\x01" "a\x02", KindRoGps},
      {"AcoNavi switched off", "set\x01hp\x01" "5\x01\x02", KindAcoNavi},
  };
  for (const CloseCase& row : rows) {
    if (slot_.socket == 0) {
      ASSERT_TRUE(connectedPair(slot_.socket, peer_)) << row.name;
      server.connectedCount = 1;
      putText(slot_.peerAddress, kPeerAddressSize, "127.0.0.1");
    }
    relayOptions = storeOnlyOptions();
    relayOptions.kindEnabled[row.disabledFamily] = 0;
    LogCapture log;
    if (row.sent.empty()) {
      closeNative(native(peer_));
      peer_ = 0;
    } else {
      ASSERT_TRUE(sendAll(peer_, row.sent)) << row.name;
    }
    ASSERT_TRUE(waitReadable(slot_.socket)) << row.name;
    readReport(slot_);
    EXPECT_EQ(0u, slot_.socket) << row.name;
    EXPECT_EQ(0, server.connectedCount) << row.name;
    EXPECT_EQ(visible(closedLine()), visible(log.text())) << row.name;
    if (peer_ != 0) closeNative(native(peer_));
    peer_ = 0;
  }
}

TEST_F(ReadReport, FailedReceiveIsLoggedAndChangesNothing) {
  // A receive on a socket that was never connected fails on every platform.
  NativeSocket unconnected = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(kInvalidNative, unconnected);
  closeNative(native(slot_.socket));
  slot_.socket = static_cast<SocketHandle>(unconnected);
  ClientSlot before = slot_;

  LogCapture log;
  readReport(slot_);
  EXPECT_EQ(visible(kLogReceiveFailed), visible(log.text()));
  EXPECT_EQ(0, std::memcmp(&before, &slot_, sizeof slot_)) << "slot changed";
  EXPECT_EQ(1, server.connectedCount);
}

}  // namespace
