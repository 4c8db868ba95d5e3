#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "relay/client.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "loopback.h"
#include "test_files.h"

namespace {

// Connected clients in the process-wide table, each with a real socket; the
// table and options are put back afterwards.
class SilentClients : public ::testing::Test {
 protected:
  void SetUp() override { savedServer_ = server; }
  void TearDown() override {
    for (ClientSlot& slot : slots_)
      if (slot.socket != 0) closeNative(native(slot.socket));
    for (SocketHandle peer : peers_) closeNative(native(peer));
    server = savedServer_;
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
};

// Accepted between two ticks, a connection has had at least n - 1 seconds by
// the n-th tick: it goes at the first tick that leaves it more than 30 seconds.
TEST_F(SilentClients, ANewConnectionHasThirtySecondsToReport) {
  add(KindNone);
  add(KindRoGps);
  add(KindNone);
  publish();
  LogCapture log;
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
    handleSocketEvent(nullptr, socket, kSelectClose);
    EXPECT_EQ(0u, slot.socket) << row.name;
    EXPECT_EQ(0, server.connectedCount) << row.name;
    if (slot.socket != 0) closeNative(native(slot.socket));
    if (peer != 0) closeNative(native(peer));
    closeNative(listener);
    server = saved;
  }
}

// ---- Keep-alive on client sockets ------------------------------------------

int optionValue(SocketHandle s, int level, int name) {
  int value = 0;
  AddressLength length = sizeof value;
  if (getsockopt(native(s), level, name, reinterpret_cast<char*>(&value), &length) != 0) return -1;
  return value;
}

TEST(ClientSocket, KeepAliveIsOnWithShortIntervals) {
  SocketHandle relay = 0, peer = 0;
  ASSERT_TRUE(connectedPair(relay, peer));
  EXPECT_EQ(0, optionValue(relay, SOL_SOCKET, SO_KEEPALIVE)) << "off until it is asked for";
  enableKeepAlive(relay);
  EXPECT_NE(0, optionValue(relay, SOL_SOCKET, SO_KEEPALIVE));
#ifndef _WIN32
  // A vanished peer is found within 60 + 3 x 10 seconds.
  EXPECT_EQ(60, optionValue(relay, IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(10, optionValue(relay, IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(3, optionValue(relay, IPPROTO_TCP, TCP_KEEPCNT));
#endif
  closeNative(native(relay));
  closeNative(native(peer));
}

}  // namespace
