// The send path: messages handed to clients over real loopback sockets, with
// a clock the tests move by hand. Which clients are closed for stale data,
// the send buffer each socket is given, and, through the tick's broadcast,
// what a socket that takes a message in part is sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "relay/client.h"
#include "relay/messages.h"
#include "relay/outgoing.h"
#include "relay/server.h"
#include "support/text.h"
#include "loopback.h"
#include "send_test_support.h"

namespace {

long long fakeNow = 0;
long long fakeClock() { return fakeNow; }

// What a socket reports as its send buffer.
int sendBufferOf(SocketHandle s) {
  int bytes = 0;
  AddressLength length = sizeof bytes;
  getsockopt(native(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&bytes), &length);
  return bytes;
}

// What the platform reports for a socket given `bytes` of send buffer (Linux
// reports twice what it was given, and caps it at its own limit).
int reportedSendBuffer(int bytes) {
  SocketHandle relay = 0, peer = 0;
  if (!connectedPair(relay, peer)) return -1;
  setsockopt(native(relay), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
  int reported = sendBufferOf(relay);
  closeNative(native(relay));
  closeNative(native(peer));
  return reported;
}

// Clients in the process-wide table, each the relay's end of a loopback pair;
// the table, the options and the clock are put back afterwards.
class SendPath : public ::testing::Test {
 protected:
  void SetUp() override {
    savedServer_ = server;
    savedOptions_ = relayOptions;
    savedClock_ = server.clock;
    relayOptions = defaultRelayOptions();
    server.clock = fakeClock;
    fakeNow = 5000000;
    slots_.reserve(8);
  }
  void TearDown() override {
    for (ClientSlot& slot : slots_) {
      dropOutgoing(slot);
      if (slot.socket != 0) closeNative(native(slot.socket));
    }
    for (SocketHandle peer : peers_) closeNative(native(peer));
    server = savedServer_;
    relayOptions = savedOptions_;
    server.clock = savedClock_;
  }

  // One client; a peerReceiveBuffer above 0 shrinks the tool's receive buffer.
  int add(int peerReceiveBuffer = 0) {
    SocketHandle relay = 0, peer = 0;
    EXPECT_TRUE(connectedPair(relay, peer, peerReceiveBuffer));
    EXPECT_TRUE(makeNonBlocking(relay));
    ClientSlot slot;
    std::memset(&slot, 0, sizeof slot);
    resetClientRecord(slot);
    slot.socket = relay;
    slot.kind = KindRoGps;
    std::snprintf(slot.peerAddress, sizeof slot.peerAddress, "127.0.0.%d",
                  static_cast<int>(slots_.size() % 200) + 1);
    slots_.push_back(slot);
    peers_.push_back(peer);
    server.slots = slots_.data();
    server.slotCount = static_cast<int>(slots_.size());
    server.connectedCount = server.slotCount;
    return server.slotCount - 1;
  }
  ClientSlot& slot(int i) { return slots_[static_cast<size_t>(i)]; }

  // A tick of the relay at `atMs`: the clients in the middle of a message are
  // sent what their sockets take, and the stale ones are closed.
  void tick(long long atMs) {
    fakeNow = atMs;
    sendOnOrCloseStalled(fakeNow);
  }
  // Hands the client a message of these bytes, as a tick's broadcast does.
  void handOut(int i, const std::string& bytes) {
    std::string text = bytes;
    OutgoingMessage* message = newOutgoing(text, fakeNow);
    startSending(slot(i), message);
    releaseOutgoing(message);
  }
  // One receive by the tool of at most `most` bytes, after waiting up to 20 ms for any.
  std::string readAtMost(int i, size_t most) {
    SocketHandle s = peers_[static_cast<size_t>(i)];
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(s), &readable);
    timeval wait = {0, 20000};
    if (select(static_cast<int>(native(s)) + 1, &readable, nullptr, nullptr, &wait) <= 0) return "";
    std::string buffer(most < 65536 ? most : 65536, '\0');
    int received =
        static_cast<int>(recv(native(s), &buffer[0], static_cast<int>(buffer.size()), 0));
    return received > 0 ? buffer.substr(0, static_cast<size_t>(received)) : "";
  }
  // The tool reads `count` bytes, the relay sending on as its write events would make it.
  std::string pump(int i, size_t count) {
    std::string bytes;
    for (int idle = 0; idle < 20 && bytes.size() < count;) {
      continueSending(slot(i));
      size_t before = bytes.size();
      bytes += readAtMost(i, count - bytes.size());
      idle = bytes.size() > before ? 0 : idle + 1;
    }
    return bytes;
  }
  // The relay's side sends until its socket takes no more; what was sent.
  std::string fillSendBuffer(int i) {
    std::string bytes;
    std::string chunk(4096, 'J');
    while (bytes.size() < (16u << 20)) {
      int taken = sendBytes(slot(i).socket, chunk.data(), static_cast<int>(chunk.size()));
      if (taken <= 0) break;
      bytes.append(chunk, 0, static_cast<size_t>(taken));
    }
    return bytes;
  }
  // Up to 10 ms for the relay's socket to have room again.
  void waitWritable(int i) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(native(slot(i).socket), &writable);
    timeval wait = {0, 10000};
    select(static_cast<int>(native(slot(i).socket)) + 1, nullptr, &writable, nullptr, &wait);
  }

 private:
  ServerState savedServer_;
  RelayOptions savedOptions_;
  long long (*savedClock_)();
  std::vector<ClientSlot> slots_;
  std::vector<SocketHandle> peers_;
};

// ---- Stale data ------------------------------------------------------------

// A client is closed when the message it is still taking was built more than
// ten seconds ago and its socket would take no more of it at the tick's
// attempt, the ten seconds counted only while the relay keeps its ticks: a
// tick that comes late adds no age beyond one tick. Taking bytes now and then
// saves no client whose message has gone stale.
TEST_F(SendPath, OnlyAStaleMessageTheSocketRefusesClosesItsClient) {
  struct Row {
    const char* name;
    long long firstGapMs;  // from the hand-out to the first tick
    long long gapMs;       // between the later ticks
    size_t readPerTick;    // what the tool reads before each tick
    int drainBeforeTick;   // the tool reads everything before this tick (0: never)
    int ticks;
    long long closedAtMs;  // after the hand-out; 0: never closed
  };
  const Row rows[] = {
      {"a tool that never reads", 1000, 1000, 0, 0, 14, 11000},
      {"a tool reading 500 bytes a second, too slow for its message", 1000, 1000, 500, 0, 14,
       11000},
      {"a stale message the socket takes whole at the tick", 1000, 1000, 0, 11, 14, 0},
      {"a tool that reads it all within ten seconds", 1000, 1000, 0, 8, 14, 0},
      {"the relay late: ticks five seconds apart", 5000, 5000, 0, 0, 12, 50000},
      {"the relay held up for 30 s, then on time", 30000, 1000, 0, 0, 12, 39000},
      {"the relay held up for 30 s, and the socket takes it at the next tick", 30000, 1000, 0, 1,
       12, 0},
  };
  // Larger than what a few reads of the tool free in the buffers.
  const std::string message(32000, 'm');
  for (const Row& row : rows) {
    LogCapture log;
    int c = add(4096);
    std::string address = slot(c).peerAddress;
    // A first message of the same size, which the socket takes whole (and
    // which gives it its send buffer), then bytes until it takes no more.
    handOut(c, std::string(message.size(), 'w'));
    ASSERT_EQ(nullptr, slot(c).outgoing) << row.name;
    std::string ahead = std::string(message.size(), 'w') + fillSendBuffer(c);

    long long start = fakeNow;
    handOut(c, message);
    ASSERT_NE(nullptr, slot(c).outgoing) << row.name << ": the socket refused the message";
    std::string stream;
    long long at = start;
    long long closedAt = 0;
    for (int t = 1; t <= row.ticks && closedAt == 0; ++t) {
      at += t == 1 ? row.firstGapMs : row.gapMs;
      if (row.readPerTick > 0) stream += readAtMost(c, row.readPerTick);
      if (t == row.drainBeforeTick)
        for (std::string got = readAtMost(c, 65536); !got.empty(); got = readAtMost(c, 65536))
          stream += got;
      if (row.readPerTick > 0 || t == row.drainBeforeTick) waitWritable(c);
      tick(at);
      if (slot(c).socket == 0) closedAt = at - start;
    }
    EXPECT_EQ(row.closedAtMs, closedAt) << row.name;
    if (row.closedAtMs != 0) {
      char closed[128];
      std::snprintf(closed, sizeof closed, kLogClientClosed, address.c_str());
      EXPECT_EQ(visible(std::string(kLogSendFailed) + closed), visible(log.text())) << row.name;
    } else {
      EXPECT_EQ(nullptr, slot(c).outgoing) << row.name << ": the message has gone whole";
      stream += pump(c, ahead.size() + message.size() - stream.size());
      EXPECT_EQ(ahead.size() + message.size(), stream.size()) << row.name;
      EXPECT_TRUE(stream.substr(ahead.size()) == message) << row.name << ": the message, whole";
      EXPECT_EQ("", visible(log.text())) << row.name;
    }
  }
}

// Clients handed the same message at different ticks each have the age of
// the message, not of their hand-out: a message is as old as its tick.
TEST_F(SendPath, TheAgeIsTheMessagesNotTheHandOuts) {
  LogCapture log;
  int early = add(4096);
  int late = add(4096);
  for (int c : {early, late}) {
    handOut(c, std::string(8000, 'w'));
    fillSendBuffer(c);
  }
  long long start = fakeNow;
  std::string text(8000, 'm');
  OutgoingMessage* message = newOutgoing(text, fakeNow);
  startSending(slot(early), message);
  tick(start + 1000);
  tick(start + 2000);
  tick(start + 3000);
  // Handed the same (now three-second-old) message three ticks later.
  startSending(slot(late), message);
  releaseOutgoing(message);
  long long closedAt[2] = {0, 0};
  for (int t = 4; t <= 14; ++t) {
    tick(start + t * 1000);
    for (int c : {early, late})
      if (slot(c).socket == 0 && closedAt[c] == 0) closedAt[c] = t * 1000;
  }
  EXPECT_EQ(11000, closedAt[early]);
  EXPECT_EQ(11000, closedAt[late]);
}

// ---- The send buffer -------------------------------------------------------

// Twice the message, within 16 KiB and 2 MiB: what each socket is given.
TEST(SendBuffer, IsTwiceTheMessageWithinItsBounds) {
  struct Row {
    size_t messageBytes;
    int wanted;
  };
  const Row rows[] = {
      {0, 16384},         {100, 16384},         {8192, 16384},
      {8193, 16386},      {100000, 200000},     {1048576, 2097152},
      {1048577, 2097152}, {50u << 20, 2097152}, {static_cast<size_t>(-1), 2097152},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.wanted, wantedSendBuffer(row.messageBytes)) << row.messageBytes;
}

// A socket is given a new size only when the wanted one differs from what it
// was last given by more than a quarter of that.
TEST(SendBuffer, IsSetAgainOnlyForAChangeOfMoreThanAQuarter) {
  struct Row {
    int current;  // 0: never set
    int wanted;
    bool setAgain;
  };
  const Row rows[] = {
      {0, 16384, true},          {16384, 16384, false},   {16384, 20480, false},
      {16384, 20481, true},      {100000, 125000, false}, {100000, 125001, true},
      {100000, 75000, false},    {100000, 74999, true},   {2097152, 16384, true},
      {2097152, 2097152, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.setAgain, sendBufferNeedsSetting(row.current, row.wanted))
        << row.current << " -> " << row.wanted;
}

// Each message handed to a client sizes its socket's send buffer by the
// message, and sizes it again once the message has grown or shrunk by more
// than a quarter.
TEST_F(SendPath, TheSocketsSendBufferFollowsTheMessage) {
  struct Step {
    size_t messageBytes;
    int given;  // what the socket has been given after it
  };
  const Step steps[] = {
      {5000, 16384},    // the least
      {50000, 100000},  // twice the message
      {60000, 100000},  // 20 % more: left as it is
      {65000, 130000},  // 30 % more
      {40000, 80000},   // 38 % less
      {45000, 80000},   // 12 % more
  };
  int c = add();
  for (const Step& step : steps) {
    std::string message(step.messageBytes, 'm');
    handOut(c, message);
    EXPECT_EQ(step.messageBytes, pump(c, step.messageBytes).size()) << step.messageBytes;
    EXPECT_EQ(reportedSendBuffer(step.given), sendBufferOf(slot(c).socket)) << step.messageBytes;
  }
}

// ---- Sends the socket takes in part, in the tick's broadcast --------------

// The broadcast works on the process-wide table, options and clock; each
// test puts them back.
class PartialSends : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOptions_ = relayOptions;
    savedServer_ = server;
    server.clock = fakeClock;
    fakeNow = 1000000;
    relayOptions = defaultRelayOptions();
  }
  void TearDown() override {
    relayOptions = savedOptions_;
    server = savedServer_;
  }

  // Client 0 with a few KiB of buffers between the relay and the tool, client
  // 1 with the system's, and `reporters` more RO-GPS clients whose reports of
  // about 1000 bytes make the RO-GPS message far larger than client 0's
  // buffers. Every report is whole, so it is relayed as it stands.
  void addClients(ConnectedTable& clients, int reporters) {
    std::string fields;
    for (int f = 0; f < 10; ++f)
      fields +=
          "\x01"
          "f";
    ASSERT_TRUE(clients.add(KindRoGps,
                            fields + "\x01"
                                     "slow",
                            1, 1, 1));
    ASSERT_TRUE(clients.add(KindRoGps, fields + "\x01"
                                                "fast"));
    for (int i = 0; i < reporters; ++i)
      ASSERT_TRUE(clients.add(
          KindRoGps, fields + "\x01" + std::string(1000, static_cast<char>('a' + i % 26))));
    clients.publish();
  }
  // A new report for client i, so that every tick's message differs.
  void changeReport(ConnectedTable& clients, int i, int tick) {
    std::string fields;
    for (int f = 0; f < 10; ++f)
      fields +=
          "\x01"
          "f";
    std::string report = fields +
                         "\x01"
                         "tick" +
                         std::to_string(tick);
    putText(clients.slot(i).report, sizeof clients.slot(i).report, report);
  }

  // A first tick, taken whole by every tool: it gives each socket the send
  // buffer the messages want, so that bytes sent on it before the next tick
  // fill what that tick's sends find.
  void settle(ConnectedTable& clients, int count) {
    std::string messages[kKindCount];
    for (int k = KindRoGps; k <= KindAcoNavi; ++k) messages[k] = clients.message(k);
    broadcastCycle(server, 5, false, nullptr);
    for (int i = 0; i < count; ++i) {
      const std::string& message = messages[clients.slot(i).kind];
      ASSERT_EQ(message.size(), clients.pump(i, message.size()).size()) << i;
    }
  }

  RelayOptions savedOptions_;
  ServerState savedServer_;
};

// The part a full socket does not take goes out once it has room, and the
// tool gets the message whole; nothing is closed or logged.
TEST_F(PartialSends, TheRestGoesOutWhenTheSocketHasRoom) {
  LogCapture log;
  ConnectedTable clients;
  addClients(clients, 40);
  std::string message = clients.message(KindRoGps);
  ASSERT_GT(message.size(), 40000u);
  settle(clients, 42);
  std::string junk = clients.fillSendBuffer(0);
  ASSERT_FALSE(junk.empty());

  std::vector<char> copy = guardedCopy();
  broadcastCycle(server, 5, true, copy.data());
  ASSERT_NE(nullptr, clients.slot(0).outgoing) << "the slow client has taken only part";
  EXPECT_LT(clients.slot(0).outgoingSent, message.size());
  EXPECT_NE(0u, clients.slot(0).socket);

  EXPECT_EQ(visible(junk + message), visible(clients.pump(0, junk.size() + message.size())));
  EXPECT_EQ(nullptr, clients.slot(0).outgoing) << "the whole message has gone";
  EXPECT_EQ(visible(message), visible(clients.pump(1, message.size())));
  EXPECT_EQ("", visible(clients.readAtMost(0, 1))) << "nothing after the message";
  EXPECT_EQ("", visible(log.text())) << "a short send is no failure";
}

// A client still taking one message when the next tick comes is not handed
// that tick's: it gets the one it is taking whole, then the next tick's. The
// others get every tick's; the copy holds each tick's messages once, and the
// clients taking the same message share it.
TEST_F(PartialSends, AClientStillTakingAMessageSkipsTheTicksThatComeMeanwhile) {
  LogCapture log;
  ConnectedTable clients;
  addClients(clients, 2);
  ASSERT_TRUE(clients.add(KindRoGps,
                          "\x01"
                          "second slow" +
                              std::string(10, '\x01'),
                          1, 1, 1));
  ASSERT_TRUE(clients.add(KindAcoNavi, kAcoNaviRaw));
  clients.publish();
  const int slow = 0, fast = 1, secondSlow = 4, acoNavi = 5;
  settle(clients, 6);
  // Full sockets, as if the tools had not yet read what was sent before.
  std::string junk = clients.fillSendBuffer(slow);
  std::string secondJunk = clients.fillSendBuffer(secondSlow);
  ASSERT_FALSE(junk.empty());

  std::string first = clients.message(KindRoGps);
  broadcastCycle(server, 5, false, nullptr);
  ASSERT_NE(nullptr, clients.slot(slow).outgoing);
  EXPECT_EQ(clients.slot(slow).outgoing, clients.slot(secondSlow).outgoing)
      << "one message, shared";
  EXPECT_EQ(2, clients.slot(slow).outgoing->holders);
  EXPECT_EQ(visible(first), visible(clients.pump(fast, first.size())));

  changeReport(clients, fast, 2);
  std::string second = clients.message(KindRoGps);
  ASSERT_NE(first, second);
  std::vector<char> copy = guardedCopy();
  broadcastCycle(server, 5, true, copy.data());
  ASSERT_NE(nullptr, clients.slot(slow).outgoing);
  EXPECT_EQ(visible(first), visible(clients.slot(slow).outgoing->bytes))
      << "still the first tick's";
  EXPECT_EQ(visible(second), visible(clients.pump(fast, second.size())));
  std::string acoNaviMessage = clients.message(KindAcoNavi);
  const std::string sep = kDebugSeparator;
  EXPECT_EQ(visible(second + sep + clients.message(KindRagPos) + sep + acoNaviMessage + sep),
            visible(copy.data()))
      << "each family's message once, as built";

  EXPECT_EQ(visible(junk + first), visible(clients.pump(slow, junk.size() + first.size())));
  EXPECT_EQ(nullptr, clients.slot(slow).outgoing);
  EXPECT_EQ("", visible(clients.readAtMost(slow, 1))) << "the skipped message never comes";

  changeReport(clients, fast, 3);
  std::string third = clients.message(KindRoGps);
  broadcastCycle(server, 5, false, nullptr);
  EXPECT_EQ(visible(third), visible(clients.pump(slow, third.size())));
  EXPECT_EQ(visible(third), visible(clients.pump(fast, third.size())));
  // Still taking the first tick's message when the third came: skipped too.
  EXPECT_EQ(visible(secondJunk + first),
            visible(clients.pump(secondSlow, secondJunk.size() + first.size())));
  EXPECT_EQ("", visible(clients.readAtMost(secondSlow, 1)));
  EXPECT_EQ(visible(acoNaviMessage + acoNaviMessage + acoNaviMessage),
            visible(clients.pump(acoNavi, 3 * acoNaviMessage.size())));
  for (int i = 0; i < 6; ++i) EXPECT_NE(0u, clients.slot(i).socket) << i;
  EXPECT_EQ("", visible(log.text()));
}

// A socket that still refuses part of a message more than ten seconds old at
// a tick closes its client; one that takes a little at a time, enough to
// finish each message it is handed within that, is never closed, and gets
// only whole messages. The reader beside it misses no tick.
TEST_F(PartialSends, OnlyASocketStillRefusingAStaleMessageIsClosed) {
  struct Row {
    const char* name;
    size_t readPerTick;  // what the slow tool reads before each tick
    int ticks;
    long long closedAtMs;  // after the first tick; 0: never closed
  };
  const Row rows[] = {
      {"a tool that never reads", 0, 14, 10001},
      {"a tool that reads 2 KB a second", 2048, 60, 0},
  };
  for (const Row& row : rows) {
    LogCapture log;
    MirrorCapture mirror;
    ConnectedTable clients;
    addClients(clients, 2);
    settle(clients, 4);
    std::string address = clients.slot(0).peerAddress;
    const unsigned port = clients.slot(0).peerPort;
    std::string junk = clients.fillSendBuffer(0);
    ASSERT_FALSE(junk.empty()) << row.name;
    std::vector<std::string> sent;
    std::string slowStream;
    long long start = fakeNow;
    long long closedAt = 0;
    for (int tick = 0; tick < row.ticks && closedAt == 0; ++tick) {
      // A tick a second, with one more at the first millisecond past the bound.
      fakeNow = start + (tick <= 10 ? tick * 1000 : tick == 11 ? 10001 : (tick - 1) * 1000);
      if (row.readPerTick > 0) {
        slowStream += clients.readAtMost(0, row.readPerTick);
        clients.waitWritable(0);
      }
      changeReport(clients, 1, tick);
      std::string message = clients.message(KindRoGps);
      sent.push_back(message);
      broadcastCycle(server, 5, false, nullptr);
      if (clients.slot(0).socket == 0) {
        closedAt = fakeNow - start;
        message = clients.message(KindRoGps);  // the close came before the message was built
      }
      ASSERT_EQ(visible(message), visible(clients.pump(1, message.size())))
          << row.name << ", tick " << tick;
    }
    EXPECT_EQ(row.closedAtMs, closedAt) << row.name;
    if (row.closedAtMs != 0) {
      char closed[128];
      std::snprintf(closed, sizeof closed, kLogClientClosed, address.c_str());
      EXPECT_EQ(visible(std::string(kLogSendFailed) + closed), visible(log.text())) << row.name;
      EXPECT_NE(std::string::npos,
                mirror.text().find(mirroredClose(address.c_str(), port, "send stalled")))
          << row.name << ": " << visible(mirror.text());
      continue;
    }
    EXPECT_EQ("", visible(log.text())) << row.name;
    // What has come after the bytes sent before is whole messages, each of them
    // one of the ticks', in order, and then at most the start of one more.
    ASSERT_EQ(visible(junk), visible(slowStream.substr(0, junk.size()))) << row.name;
    std::string rest = slowStream.substr(junk.size());
    size_t next = 0;
    int whole = 0;
    for (size_t end = rest.find('\x02'); end != std::string::npos; end = rest.find('\x02', next)) {
      std::string piece = rest.substr(next, end + 1 - next);
      bool known = false;
      for (const std::string& message : sent) known = known || message == piece;
      EXPECT_TRUE(known) << row.name << ": " << visible(piece);
      ++whole;
      next = end + 1;
    }
    EXPECT_GT(whole, 0) << row.name << ": the slow tool was served at its pace";
  }
}

}  // namespace
