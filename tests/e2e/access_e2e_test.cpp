// Who may connect, end to end: the access list of the settings file against
// real connections from 127.0.0.1, on the Linux daemon and, under Wine, on the
// Windows program.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "message_box_watch.h"
#include "test_files.h"

namespace {

// Each test gives the relay a different allow line, starts it on a free port and connects as
// 127.0.0.1. The verdict comes from the log, the exit code and what the settings file holds
// afterwards, so these are read only once the relay has ended. Accepted cases share one helper
// that goes from start to stop; the refused and malformed cases drive the relay themselves.
const char kRefused[] = "クライアント拒否(127.0.0.1)\r\n";

// Milliseconds of a steady clock.
long long steadyMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The set argument must end its own line with \r\n, because [detail] follows it directly. With
// maxsocket=1 a single leaked slot would already show.
std::string settingsFor(int port, const std::string& set) {
  return "[set]\r\nport=" + std::to_string(port) + "\r\nmaxsocket=1\r\n" + set +
         "[detail]\r\nMutualConect=0\r\n";
}

class AccessEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
  }
  bool linux() { return !programUnderTest().wine; }

  // Starts the relay, has 127.0.0.1 report once and expects its own entry
  // back in a message, then stops the relay in order.
  void expectServedThenStop(RelayProcess& relay, int port) {
    // The ASSERT macros leave only this helper, not the test that calls it, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
    TestClient client;
    ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(client.sendBytes("RO-GPS" + kRecord + "\x02"));
    // The literal is split after \x01 because a hex escape takes every hex digit that follows;
    // unsplit, the count 1 would become part of the escape.
    const std::string message = "RO-GPS/S04\x01" "1" + kRecord + "\x02";
    std::string received;
    // A message sent before the report was taken in lacks the entry, so up to five are read.
    for (int i = 0; i < 5 && received != message; ++i) received = client.receiveRoGpsMessage();
    EXPECT_EQ(visible(message), visible(received));
    client.closeGracefully();
    EXPECT_EQ(0, relay.stop());
  }
};

TEST_F(AccessEndToEnd, AConnectionFromOutsideTheListIsClosedAtOnceAndTakesNoSlot) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "allow=10.0.0.0/8, 203.0.113.7\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  // More refused connections than the table has slots: none of them keeps one.
  for (int i = 0; i < 3; ++i) {
    TestClient client;
    ASSERT_TRUE(client.connectTo(port)) << i;
    // The result is ignored on purpose: the relay may have closed the connection before the bytes
    // go out.
    client.sendBytes("RO-GPS" + kRecord + "\x02");
    EXPECT_TRUE(client.closedByPeer()) << i;
  }
  EXPECT_EQ(0, relay.stop());
  // The whole log is compared, so a connection line or a fourth refusal would fail the test too.
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kRefused + kRefused + kRefused +
                    kServerStopped + kEnded),
            visible(relay.readLog()));
  EXPECT_EQ("10.0.0.0/8, 203.0.113.7", iniValue(relay.settingsPath(), "set", "allow"))
      << "the list stays as written";
  if (linux()) {
    EXPECT_EQ(0, countOf(relay.stderrText(), utf8(u8"1名"))) << "the tray never counted one";
  }
}

// A full party whose members have all been quiet for 30 s, forty
// connections from an address the list refuses waiting, and behind them a
// listed tool: every refused one is closed at the next tick and the tool is
// served at once, not forty ticks later.
TEST_F(AccessEndToEnd, RefusedConnectionsWaitingAheadOfAListedToolAreClosedTogether) {
  constexpr int kMembers = 45;  // the listen backlog holds every waiting one
  constexpr int kRefused = 40;
  int port = freePort();
  RelayProcess relay("[set]\r\nport=" + std::to_string(port) + "\r\nmaxsocket=" +
                     std::to_string(kMembers) + "\r\nallow=127.0.0.1\r\n[detail]\r\n");
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  std::vector<std::unique_ptr<TestClient>> members;
  std::string connected;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(members.back()->connectTo(port)) << i;
    ASSERT_TRUE(members.back()->sendBytes("RO-GPS" + kRecord + "\x02")) << i;
    connected += kConnected;
  }
  ASSERT_TRUE(relay.waitForLog(connected));
  const long long heardAt = steadyMs();
  std::vector<std::unique_ptr<TestClient>> refused;
  for (int i = 0; i < kRefused; ++i) {
    refused.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(refused.back()->connectTo(port, 0, "127.0.0.2")) << i;
  }
  TestClient listed;
  ASSERT_TRUE(listed.connectTo(port));
  ASSERT_TRUE(listed.sendBytes("RO-GPS" + kRecord + "\x02"));
  while (steadyMs() - heardAt < 29000) usleep(100000);
  // Served within a few ticks of the members' 30 s of quiet.
  EXPECT_FALSE(listed.receiveBurst(8000, 100).empty()) << "the listed tool was not served";
  for (int i = 0; i < kRefused; ++i)
    EXPECT_TRUE(refused[static_cast<size_t>(i)]->closedByPeer(100)) << i;
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(kRefused, countOf(relay.readLog(), "クライアント拒否(127.0.0.2)\r\n"));
}

TEST_F(AccessEndToEnd, AListedAddressIsServed) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "allow= 192.168.0.0/16 ,127.0.0.0/8\r\n"));
  ASSERT_NO_FATAL_FAILURE(expectServedThenStop(relay, port));
  const std::string log = relay.readLog();
  EXPECT_EQ(1, countOf(log, "クライアント接続(127.0.0.1)\r\n")) << visible(log);
  EXPECT_EQ(0, countOf(log, "クライアント拒否")) << visible(log);
  EXPECT_EQ("192.168.0.0/16 ,127.0.0.0/8", iniValue(relay.settingsPath(), "set", "allow"))
      << "the list stays as written";
}

// Listed after more than a kibibyte of other entries, an address is served.
TEST_F(AccessEndToEnd, AnAddressAtTheEndOfALongListIsServed) {
  int port = freePort();
  std::string list;
  // Entries take 13 to 15 characters, so the loop ends after 208 of them at 3010 characters; the
  // third octet reaches 207 and stays valid.
  for (int i = 0; list.size() < 3000; ++i) list += "10.9." + std::to_string(i) + ".0/24, ";
  list += "127.0.0.1";
  RelayProcess relay(settingsFor(port, "allow=" + list + "\r\n"));
  ASSERT_NO_FATAL_FAILURE(expectServedThenStop(relay, port));
  EXPECT_EQ(0, countOf(relay.readLog(), "クライアント拒否")) << visible(relay.readLog());
}

TEST_F(AccessEndToEnd, AMalformedEntryStopsTheStartAndNamesTheEntry) {
  int port = freePort();
  // The first entry is valid and would admit the client, yet the bad one after it (octet 256,
  // above 255) must still stop the start.
  const std::string settings = settingsFor(port, "allow=127.0.0.1,10.0.0.256\r\n");
  RelayProcess relay(settings);
  relay.start();
  EXPECT_TRUE(relay.answerMessageBox("Error"));
  // The program ends by itself here, so the test waits for the exit instead of asking for a stop.
  EXPECT_EQ(linux() ? 1 : 0, relay.waitExit()) << "a failed start, on Linux";
  EXPECT_EQ(visible(settings), visible(relay.readSettings())) << "nothing is saved";
  EXPECT_EQ(visible(std::string(kStarted) + "Error:allowの指定が正しくありません(10.0.0.256)\r\n" +
                    kEnded),
            visible(relay.readLog()));
  if (linux()) {
    // The copy on stderr is UTF-8, has a blank after the colon and ends in \n alone, unlike the
    // log line.
    EXPECT_NE(std::string::npos,
              relay.stderrText().find(utf8(u8"Error: allowの指定が正しくありません(10.0.0.256)\n")))
        << relay.stderrText();
  }
}

}  // namespace
