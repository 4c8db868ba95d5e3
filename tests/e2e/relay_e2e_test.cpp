// The built relay program end to end: started in a directory of its own with
// a settings file, driven by real TCP clients on 127.0.0.1, its messages, log
// and settings file checked byte for byte. The same cases run against the
// Linux daemon and, under Wine, against the Windows program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "platform/platform.h"
#include "relay/outgoing.h"
#include "first_run_settings.h"
#include "message_box_watch.h"
#include "test_files.h"

namespace {

std::string settingsFor(int port, const std::string& set = "", const std::string& detail = "") {
  return "[set]\r\nport=" + std::to_string(port) + "\r\n" + set + "[detail]\r\n" + detail;
}

// An RO-GPS record as the relay keeps it (from the first \x01 on) and the
// report a tool sends for it.
std::string roGpsRecord(const char* id, const char* name) {
  return std::string("\x01") + "KESTRO-TEST" + "\x01\"" + id + "\"\x01Loki\x01\"" + name +
         "\"\x01\"プロンテラ\"\x01" + "100\x01" + "200\x01" + "30\x01" + "40\x01\"" +
         "騎士/50/30\"\x01\"hello\"";
}
std::string roGpsReport(const std::string& record) { return "RO-GPS/C04" + record + "\x02"; }

std::string roGpsMessage(const std::string& entries, int count) {
  return "RO-GPS/S04\x01" + std::to_string(count) + entries + "\x02";
}

// Reads RO-GPS messages until one has the expected count (earlier ticks may
// have been sent before every report arrived).
std::string roGpsMessageWithCount(TestClient& client, int count) {
  std::string prefix = "RO-GPS/S04\x01" + std::to_string(count) + "\x01";
  for (int i = 0; i < 6; ++i) {
    std::string message = client.receiveRoGpsMessage();
    if (message.empty() || message.compare(0, prefix.size(), prefix) == 0) return message;
  }
  return "";
}

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
  }
};

TEST_F(RelayEndToEnd, SameFamilyClientsSeeEveryReportAndTheLogTellsTheStory) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  std::string first = roGpsRecord("id1", "Alice");
  std::string second = roGpsRecord("id2", "Bob");
  TestClient a, b;
  ASSERT_TRUE(a.connectTo(port));
  ASSERT_TRUE(a.sendBytes(roGpsReport(first)));
  // A tool sees its own entry in the next tick's message.
  EXPECT_EQ(visible(roGpsMessage(first, 1)), visible(roGpsMessageWithCount(a, 1)));

  ASSERT_TRUE(b.connectTo(port));
  ASSERT_TRUE(b.sendBytes(roGpsReport(second)));
  std::string expected = roGpsMessage(first + second, 2);
  EXPECT_EQ(visible(expected), visible(roGpsMessageWithCount(a, 2)));
  EXPECT_EQ(visible(expected), visible(roGpsMessageWithCount(b, 2)));

  a.closeGracefully();
  ASSERT_TRUE(relay.waitForLog(std::string(kConnected) + kConnected + kClosed));
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kConnected + kClosed +
                    kClosed + kServerStopped + kEnded),
            visible(relay.readLog()));
}

// Milliseconds of a steady clock.
long long steadyMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string ragPosReport(const std::string& record) {
  return "L=" + std::to_string(6 + record.size()) +
         "\x01"
         "abcdef" +
         record;
}

// A full party of five is held by connections that send, every 12 s, bytes
// the relay takes from a served family but that name no character; beside
// them one tool reports its character every second. Four tools wait. A
// holder that names nobody is quiet however often it sends, so each waiting
// tool takes one of their slots once they have been quiet for 30 s (were
// their sends counted, they would never be), and the reporting tool keeps its
// own.
TEST_F(RelayEndToEnd, HoldersThatNameNoCharacterGiveUpTheirSlotsToWaitingTools) {
  struct Holder {
    const char* name;
    std::string sends;
    bool keeps;
  };
  const Holder holders[] = {
      {"\"RO\"", "RO", false},
      {"\"RO\\x01\" and junk", "RO\x01junk junk junk", false},
      {"\"set\"", "set", false},
      {"a RagPos report with empty fields",
       ragPosReport("R=\x01I=\x01M=\x01" + std::string(18, '\x01') + "\x02"), false},
      {"a tool reporting its character", roGpsReport(roGpsRecord("kept", "Kay")), true},
  };
  constexpr int kHolders = sizeof holders / sizeof holders[0];
  constexpr int kWaiting = 4;
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=5\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  TestClient held[kHolders];
  for (int i = 0; i < kHolders; ++i) {
    ASSERT_TRUE(held[i].connectTo(port)) << holders[i].name;
    ASSERT_TRUE(held[i].sendBytes(holders[i].sends)) << holders[i].name;
  }
  ASSERT_TRUE(relay.waitForLog(std::string(kConnected) + kConnected + kConnected + kConnected +
                               kConnected));
  const long long heldAt = steadyMs();
  TestClient waiting[kWaiting];
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(waiting[i].connectTo(port)) << i;
    const std::string id = "w" + std::to_string(i);
    ASSERT_TRUE(waiting[i].sendBytes(roGpsReport(roGpsRecord(id.c_str(), "Wai")))) << i;
  }
  bool served[kWaiting] = {};
  bool closed[kHolders] = {};
  long long lastJunk = heldAt;
  int servedCount = 0;
  // Past the 30 s of quiet, and long before a holder counted as heard from
  // at its last send would be quiet.
  while (steadyMs() - heldAt < 45000 && servedCount < kWaiting) {
    usleep(500000);
    const bool junkDue = steadyMs() - lastJunk >= 12000;
    if (junkDue) lastJunk = steadyMs();
    for (int i = 0; i < kHolders; ++i) {
      if (closed[i]) continue;
      if (holders[i].keeps || junkDue) held[i].sendBytes(holders[i].sends);
      closed[i] = held[i].closedByPeer(10);
    }
    for (int i = 0; i < kWaiting; ++i) {
      if (!served[i] && !waiting[i].receiveAtMost(65536).empty()) {
        served[i] = true;
        ++servedCount;
      }
    }
  }
  for (int i = 0; i < kWaiting; ++i) EXPECT_TRUE(served[i]) << "waiting tool " << i;
  for (int i = 0; i < kHolders; ++i) {
    if (!closed[i] && !holders[i].keeps) closed[i] = held[i].closedByPeer(2000);
    EXPECT_EQ(!holders[i].keeps, closed[i]) << holders[i].name;
  }
  // The reporting tool is still served, with the newcomers in its message.
  held[kHolders - 1].receiveBurst(1500, 100);
  std::string message = roGpsMessageWithCount(held[kHolders - 1], 5);
  EXPECT_NE(std::string::npos, message.find("\"kept\"")) << visible(message);
  EXPECT_NE(std::string::npos, message.find("\"w3\"")) << visible(message);
  EXPECT_EQ(0, relay.stop());
}

// A tool that gave up waiting for a full party and hung up closes nobody's
// connection when the relay gets to it: the member quiet for 30 s stays.
TEST_F(RelayEndToEnd, AToolThatHungUpWhileWaitingClosesNobody) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=1\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  TestClient member, gaveUp;
  ASSERT_TRUE(member.connectTo(port));
  ASSERT_TRUE(member.sendBytes(roGpsReport(roGpsRecord("m", "Mem"))));
  ASSERT_TRUE(relay.waitForLog(std::string(kConnected)));
  const long long heardAt = steadyMs();
  ASSERT_TRUE(gaveUp.connectTo(port));
  gaveUp.close();
  // The member stays quiet past 30 s and keeps being sent its messages.
  bool closed = false;
  while (!closed && steadyMs() - heardAt < 36000) closed = member.closedByPeer(1000);
  EXPECT_FALSE(closed) << "the quiet member was closed for a tool that had gone";
  EXPECT_FALSE(member.receiveBurst(2000, 100).empty());
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected), visible(relay.readLog()));
  EXPECT_EQ(0, relay.stop());
}

// A tool whose PC slept connects again from the same address while its old
// connection still holds a slot: once that has been quiet for 5 s, the first
// report of the tool back closes it, and the character is listed once.
TEST_F(RelayEndToEnd, AToolThatComesBackFromTheSameAddressReplacesItsGhost) {
  int port = freePort();
  RelayProcess relay(settingsFor(port));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  const std::string record = roGpsRecord("id1", "Alice");
  TestClient ghost, back;
  ASSERT_TRUE(ghost.connectTo(port));
  ASSERT_TRUE(ghost.sendBytes(roGpsReport(record)));
  EXPECT_EQ(visible(roGpsMessage(record, 1)), visible(roGpsMessageWithCount(ghost, 1)));
  const long long lastReport = steadyMs();
  // It sends nothing more (and reads nothing): its peer is asleep.
  while (steadyMs() - lastReport < 6000) usleep(100000);
  ASSERT_TRUE(back.connectTo(port));
  ASSERT_TRUE(back.sendBytes(roGpsReport(record)));
  EXPECT_EQ(visible(roGpsMessage(record, 1)), visible(roGpsMessageWithCount(back, 1)))
      << "listed once";
  EXPECT_TRUE(ghost.closedByPeer(3000));
  EXPECT_EQ(visible(roGpsMessage(record, 1)), visible(back.receiveRoGpsMessage()));
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kConnected + kClosed +
                    kClosed + kServerStopped + kEnded),
            visible(relay.readLog()));
}

// Two tools that report the same character from one address, both every
// half second, are both served for as long as they report.
TEST_F(RelayEndToEnd, TwoLiveToolsOfOneCharacterAreBothKept) {
  int port = freePort();
  RelayProcess relay(settingsFor(port));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  const std::string record = roGpsRecord("id1", "Alice");
  TestClient tools[2];
  for (TestClient& tool : tools) ASSERT_TRUE(tool.connectTo(port));
  const long long start = steadyMs();
  while (steadyMs() - start < 9000) {
    for (TestClient& tool : tools) {
      ASSERT_TRUE(tool.sendBytes(roGpsReport(record)));
      tool.receiveAtMost(65536);
    }
    usleep(500000);
  }
  for (TestClient& tool : tools) {
    EXPECT_EQ(visible(roGpsMessage(record + record, 2)), visible(roGpsMessageWithCount(tool, 2)));
  }
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kConnected + kClosed +
                    kClosed + kServerStopped + kEnded),
            visible(relay.readLog()));
}

TEST_F(RelayEndToEnd, FirstRunWritesTheRelaySettingsOnly) {
  // No settings file at all: every default, port 5963 among them.
  ASSERT_TRUE(waitUntilPortFree(5963)) << "another program holds the default port 5963";
  RelayProcess relay("");
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  TestClient probe;
  EXPECT_TRUE(probe.connectTo(5963));
  probe.closeGracefully();
  EXPECT_EQ(0, relay.stop());

  for (const FirstRunKey& row : kFirstRunKeys)
    EXPECT_EQ(row.value, iniValue(relay.settingsPath(), row.section, row.key)) << row.key;
  for (const char* key : kKeysNeverWritten) {
    EXPECT_EQ("\x01missing", iniValue(relay.settingsPath(), "set", key)) << key;
    EXPECT_EQ("\x01missing", iniValue(relay.settingsPath(), "detail", key)) << key;
  }
}

TEST_F(RelayEndToEnd, AClientAboveTheLimitWaitsUntilASlotFrees) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=2\r\n", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  std::string records[3] = {roGpsRecord("a", "A"), roGpsRecord("b", "B"), roGpsRecord("c", "C")};
  TestClient clients[3];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i].connectTo(port));
    ASSERT_TRUE(clients[i].sendBytes(roGpsReport(records[i])));
  }
  EXPECT_FALSE(roGpsMessageWithCount(clients[0], 2).empty());
  ASSERT_TRUE(clients[2].connectTo(port));
  ASSERT_TRUE(clients[2].sendBytes(roGpsReport(records[2])));
  // Two ticks later it has still been given nothing, and nothing was logged.
  EXPECT_EQ("", visible(clients[2].receiveBurst(2500)));
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kConnected),
            visible(relay.readLog()));

  clients[0].closeGracefully();
  // The waiting client takes the freed first slot, so it is listed first.
  std::string expected = roGpsMessage(records[2] + records[1], 2);
  EXPECT_EQ(visible(expected), visible(roGpsMessageWithCount(clients[2], 2)));
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kConnected + kClosed +
                    kConnected + kClosed + kClosed + kServerStopped + kEnded),
            visible(relay.readLog()));
}

// Every report and every close finds its own client's slot, however the
// clients came and went: a third of a full party leaves, newcomers take the
// freed slots, and then everybody reports again.
TEST_F(RelayEndToEnd, ClientsComingAndGoingAreEachFoundByTheirSocket) {
  constexpr int kParty = 40;
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=" + std::to_string(kParty) + "\r\n",
                                 "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<std::string> ids;
  auto join = [&](const std::string& id) {
    clients.push_back(std::make_unique<TestClient>());
    ids.push_back(id);
    return clients.back()->connectTo(port) &&
           clients.back()->sendBytes(roGpsReport(roGpsRecord(id.c_str(), "first")));
  };
  for (int i = 0; i < kParty; ++i) ASSERT_TRUE(join("a" + std::to_string(i)));
  ASSERT_FALSE(roGpsMessageWithCount(*clients[0], kParty).empty());

  std::vector<std::string> gone;
  for (int i = 1; i < kParty; i += 3) {
    clients[i]->closeGracefully();
    gone.push_back(ids[i]);
    ids[i].clear();
  }
  ASSERT_TRUE(relay.waitForLog(std::string(kClosed)));
  for (size_t i = 0; i < gone.size(); ++i) ASSERT_TRUE(join("b" + std::to_string(i)));
  // Their first reports are in before the second ones go (one receive would
  // otherwise take both, and keep the first).
  for (int tick = 0; tick < 8; ++tick) {
    std::string message = roGpsMessageWithCount(*clients[0], kParty);
    if (message.find("\"b" + std::to_string(gone.size() - 1) + "\"") != std::string::npos) break;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (ids[i].empty()) continue;
    ASSERT_TRUE(clients[i]->sendBytes(roGpsReport(roGpsRecord(ids[i].c_str(), "again"))));
  }

  // The first message that lists the whole party with every second report.
  std::string message;
  for (int tick = 0; tick < 8; ++tick) {
    message = roGpsMessageWithCount(*clients[0], kParty);
    size_t seconds = 0;
    for (size_t at = message.find("\"again\""); at != std::string::npos;
         at = message.find("\"again\"", at + 1))
      ++seconds;
    if (seconds == static_cast<size_t>(kParty)) break;
  }
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    EXPECT_NE(std::string::npos, message.find("\"" + id + "\"\x01Loki\x01\"again\"")) << id;
  }
  for (const std::string& id : gone)
    EXPECT_EQ(std::string::npos, message.find("\"" + id + "\"")) << id;
  EXPECT_EQ(0, relay.stop());
}

// While the relay is held still, a tick falls due, one reporting client is
// reset and a new one connects; then everything reaches the relay at once, so
// the events of the old socket are still waiting when its slot frees. The new
// client must take the slot, stay and be served; the only error is the send
// to the client that was reset.
TEST_F(RelayEndToEnd, AClientTakingAFreedSlotGetsNoneOfTheOldSocketsEvents) {
  struct Case {
    const char* name;
    bool resetFirst;  // the reset reaches the relay before the new connection
  };
  const Case cases[] = {{"reset, then a new connection", true},
                        {"a new connection, then the reset", false}};
  const std::string sendFailed = "Error:送信失敗。\r\n";
  const std::string before = std::string(kStarted) + kServerStarted + kConnected;
  for (const Case& row : cases) {
    int port = freePort();
    RelayProcess relay(settingsFor(port, "", "MutualConect=0\r\n"));
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << row.name << relay.stderrText();
    const std::string oldRecord = roGpsRecord("a", "A"), newRecord = roGpsRecord("b", "B");
    TestClient reporter, newcomer;
    ASSERT_TRUE(reporter.connectTo(port)) << row.name;
    ASSERT_TRUE(reporter.sendBytes(roGpsReport(oldRecord))) << row.name;
    ASSERT_EQ(visible(roGpsMessage(oldRecord, 1)), visible(roGpsMessageWithCount(reporter, 1)))
        << row.name;

    relay.signal(SIGSTOP);
    usleep(1300 * 1000);
    if (row.resetFirst) reporter.reset();
    ASSERT_TRUE(newcomer.connectTo(port)) << row.name;
    if (!row.resetFirst) reporter.reset();
    usleep(100 * 1000);
    relay.signal(SIGCONT);
    // The new client reports only once that batch is through: data of its
    // own waiting would make a stale hang-up look like a read.
    usleep(300 * 1000);

    ASSERT_TRUE(newcomer.sendBytes(roGpsReport(newRecord))) << row.name;
    EXPECT_EQ(visible(roGpsMessage(newRecord, 1)), visible(roGpsMessageWithCount(newcomer, 1)))
        << row.name;
    // The reset client may be found gone by the send or by its own event,
    // whichever the relay meets first, and the new client may be taken into
    // a slot of its own before that; either way the old one is closed once,
    // and the new one is connected and stays.
    std::string log = relay.readLog();
    size_t failure = log.find(sendFailed);
    if (failure != std::string::npos) log.erase(failure, sendFailed.size());
    const std::string closedFirst = before + kClosed + kConnected;
    const std::string connectedFirst = before + kConnected + kClosed;
    EXPECT_TRUE(log == closedFirst || log == connectedFirst) << row.name << ": " << visible(log);
    newcomer.closeGracefully();
    EXPECT_EQ(0, relay.stop()) << row.name;
  }
}

// A tool that reads 2 KB a second, among tools that read at once: the relay
// serves it at its pace with whole messages only, skipping the ticks it cannot
// take, and never closes it; the others miss no tick. It runs until the
// buffers between the relay and the slow tool must have filled, so that the
// relay's sends to it have been refused, and then the slow tool reads all
// that has come. One fast tool reports anew after every message, so that
// every tick's message differs and a tool that missed one would get another
// tool's next.
TEST_F(RelayEndToEnd, ASlowReaderGetsWholeMessagesAndTheOthersMissNoTick) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=9\r\n", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  constexpr int kFast = 8;
  constexpr size_t kSlowRead = 2048;
  auto fastReport = [](int i, int tick) {
    std::string id = "fast" + std::to_string(i);
    std::string name = "tick" + std::to_string(tick) + std::string(600, static_cast<char>('a' + i));
    return roGpsReport(roGpsRecord(id.c_str(), name.c_str()));
  };
  std::vector<std::unique_ptr<TestClient>> fast;
  for (int i = 0; i < kFast; ++i) {
    fast.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(fast.back()->connectTo(port));
    ASSERT_TRUE(fast.back()->sendBytes(fastReport(i, 0)));
  }
  TestClient slow;
  ASSERT_TRUE(slow.connectTo(port, static_cast<int>(kSlowRead)));
  ASSERT_TRUE(slow.sendBytes(roGpsReport(roGpsRecord("slow", "Slow"))));

  // From the first message that lists all nine, every message fast tool 0 got.
  std::vector<std::string> seen = {roGpsMessageWithCount(*fast[0], kFast + 1)};
  ASSERT_FALSE(seen[0].empty());
  for (int i = 1; i < kFast; ++i)
    ASSERT_EQ(visible(seen[0]), visible(roGpsMessageWithCount(*fast[i], kFast + 1))) << i;
  // The ticks after which the slow tool's receive buffer and the relay's send
  // buffer (twice what the relay gives it) are full even if it read all the
  // time, with a margin.
  size_t message = seen[0].size();
  ASSERT_GT(message, kSlowRead * 2);
  size_t buffers = static_cast<size_t>(slow.receiveBufferSize()) +
                   2 * static_cast<size_t>(wantedSendBuffer(message));
  const int slowTicks = static_cast<int>(buffers / (message - kSlowRead)) + 4;
  constexpr int kDrainTicks = 3;
  std::string slowStream;
  auto fastTick = [&](int tick) {
    EXPECT_TRUE(fast[0]->sendBytes(fastReport(0, tick))) << "tick " << tick;
    std::string next = fast[0]->receiveRoGpsMessage();
    EXPECT_FALSE(next.empty()) << "tick " << tick;
    EXPECT_NE(seen.back(), next) << "tick " << tick;
    seen.push_back(next);
    for (int i = 1; i < kFast; ++i)
      EXPECT_EQ(visible(next), visible(fast[static_cast<size_t>(i)]->receiveRoGpsMessage()))
          << "tool " << i << ", tick " << tick;
  };
  for (int tick = 1; tick <= slowTicks + kDrainTicks && !HasFailure(); ++tick) {
    fastTick(tick);
    if (tick <= slowTicks) {
      slowStream += slow.receiveAtMost(kSlowRead);
      continue;
    }
    // At last the slow tool reads everything that has come.
    for (std::string got = slow.receiveBurst(300, 100); !got.empty();
         got = slow.receiveAtMost(1 << 20))
      slowStream += got;
  }
  // A message that came to the slow tool after the last tick's went to fast tool 0.
  fastTick(slowTicks + kDrainTicks + 1);

  // Whole messages, each of them one tick's, in order; at least one tick
  // skipped where the relay could not hand the slow tool its message.
  size_t next = 0;
  int whole = 0;
  int lastIndex = -1;
  bool skipped = false;
  for (size_t end = slowStream.find('\x02'); end != std::string::npos;
       end = slowStream.find('\x02', next)) {
    std::string piece = slowStream.substr(next, end + 1 - next);
    int index = -1;
    for (size_t i = 0; i < seen.size() && index < 0; ++i)
      if (seen[i] == piece) index = static_cast<int>(i);
    EXPECT_GE(index, 0) << "message " << whole << " of the slow tool: " << visible(piece);
    EXPECT_GT(index, lastIndex) << "message " << whole << " of the slow tool";
    skipped = skipped || (lastIndex >= 0 && index > lastIndex + 1);
    lastIndex = index;
    ++whole;
    next = end + 1;
  }
  EXPECT_GT(whole, slowTicks / 2) << "the slow tool was served";
  EXPECT_TRUE(skipped) << "the relay's sends to the slow tool were never refused";
  EXPECT_FALSE(slow.closedByPeer(500)) << "the slow tool is not closed";
  EXPECT_EQ(std::string::npos, relay.readLog().find("Error:")) << visible(relay.readLog());
  EXPECT_EQ(0, relay.stop());
}

// Tools that never read, among nine that read at once, three of each family,
// with 400-byte texts: once the buffers between the relay and a non-reader
// are full, the message it is left taking goes stale, and it is closed as a
// failed send. One has its receive buffer fixed at 16 KiB: it goes within
// (its receive buffer + 2 x the relay's send buffer, as Linux keeps them) /
// the message rate + 12 s from its first message. One keeps the system's
// default buffer and goes within 60 s. The readers are served throughout and
// never closed.
TEST_F(RelayEndToEnd, ANonReaderIsClosedOnceItsMessageIsStale) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=20\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  const std::string text(400, 't');
  auto report = [&](int family, int i) {
    std::string id = "p" + std::to_string(i);
    if (family == 0) return roGpsReport(roGpsRecord(id.c_str(), ("R" + text).c_str()));
    if (family == 1) {
      std::string record = "R=1\x01I=" + id + "\x01M=" + text +
                           "\x01" "5\x01" "1000\x01" "2000\x01" "300\x01" "400\x01" "500\x01"
                           "600\x01" "70\x01" "40\x01" "700\x01" "800\x01" "90\x01" "95\x01"
                           "Bob\x01prontera\x01prontera.rsw\x01lo\x01" "7\x01\x02";
      return "L=" + std::to_string(6 + record.size()) + "\x01P=200\x01" + record;
    }
    return "set\x01id\x01" + id + "\x01\x02set\x01name\x01" "Carol\x01\x02set\x01text\x01" + text +
           "\x01\x02";
  };
  std::vector<std::unique_ptr<TestClient>> readers;
  for (int i = 0; i < 9; ++i) {
    readers.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(readers.back()->connectTo(port)) << i;
    ASSERT_TRUE(readers.back()->sendBytes(report(i % 3, i))) << i;
  }
  struct NonReader {
    const char* name;
    const char* address;
    int receiveBuffer;  // 0: the system's
    TestClient client;
    long long firstMs;  // when its first message had come (polled: at most 100 ms late)
    long long closedMs;
  };
  NonReader nonReaders[] = {{"receive buffer 16 KiB", "127.0.0.2", 16384, {}, 0, 0},
                            {"the default receive buffer", "127.0.0.3", 0, {}, 0, 0}};
  for (NonReader& n : nonReaders) {
    ASSERT_TRUE(n.client.connectTo(port, n.receiveBuffer, n.address)) << n.name;
    ASSERT_TRUE(n.client.sendBytes(report(0, 100 + n.receiveBuffer))) << n.name;
  }
  // The RO-GPS message the non-readers are sent, once it lists all eleven.
  const long long start = monotonicMilliseconds();
  std::string message = roGpsMessageWithCount(*readers[0], 11);
  ASSERT_FALSE(message.empty());

  std::vector<size_t> got(readers.size(), 0);
  for (;;) {
    long long now = monotonicMilliseconds();
    std::string log = relay.readLog();
    bool open = false;
    for (NonReader& n : nonReaders) {
      if (n.firstMs == 0 && n.client.queuedBytes() > 0) n.firstMs = now;
      if (n.closedMs == 0 &&
          log.find(std::string("クライアント終了(") + n.address + ")") != std::string::npos)
        n.closedMs = now;
      open = open || n.closedMs == 0;
    }
    if (!open || now - start > 90000) break;
    for (size_t i = 0; i < readers.size(); ++i) got[i] += readers[i]->receiveAtMost(1 << 20).size();
    usleep(100 * 1000);
  }

  const double bytesPerSecond = static_cast<double>(message.size());
  for (NonReader& n : nonReaders) {
    ASSERT_NE(0, n.closedMs) << n.name << ": not closed in 90 s";
    ASSERT_NE(0, n.firstMs) << n.name << ": sent nothing";
    double seconds = static_cast<double>(n.closedMs - n.firstMs) / 1000.0;
    double buffers = n.client.receiveBufferSize() + 2.0 * wantedSendBuffer(message.size());
    if (n.receiveBuffer > 0) {
      EXPECT_LE(seconds, buffers / bytesPerSecond + 12.0)
          << n.name << " (" << buffers << " bytes of buffers, messages of " << message.size()
          << ")";
    }
    EXPECT_LE(seconds, 60.0) << n.name;
    std::printf("%s: closed %.1f s after its first message (buffers %.0f bytes, messages %zu)\n",
                n.name, seconds, buffers, message.size());
    EXPECT_GT(seconds, 10.0) << n.name << ": closed before any message of its was 10 s old";
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    EXPECT_GT(got[i], 10 * message.size() / 2) << "reader " << i << " was served";
    EXPECT_FALSE(readers[i]->closedByPeer(200)) << "reader " << i;
  }
  std::string log = relay.readLog();
  // The Linux daemon's sockets give up on a peer whose window has stayed shut
  // for 20 s (the user timeout): the system may close a non-reader before its
  // message goes stale, with a close line and no failed send. The Windows
  // program has no such timeout, so each goes as a failed send.
  if (programUnderTest().wine)
    EXPECT_EQ(2, countOf(log, "Error:送信失敗。\r\n")) << visible(log);
  else
    EXPECT_GE(2, countOf(log, "Error:送信失敗。\r\n")) << visible(log);
  EXPECT_EQ(0, relay.stop());
}

// While the relay is held still, a client that sent bytes of no family
// closes after a new client connected and reported. The relay then closes
// the first for its bytes, and the close event still waiting for it must
// not reach the newcomer, which may be given the same handle and has data
// waiting: the newcomer stays and is served.
TEST_F(RelayEndToEnd, AStaleCloseLeavesANewClientWithDataWaiting) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  const std::string record = roGpsRecord("c", "C");
  TestClient stranger, newcomer;
  ASSERT_TRUE(stranger.connectTo(port));
  ASSERT_TRUE(relay.waitForLog(std::string(kServerStarted) + kConnected));

  relay.signal(SIGSTOP);
  ASSERT_TRUE(stranger.sendBytes("XYZ"));
  usleep(100 * 1000);
  ASSERT_TRUE(newcomer.connectTo(port));
  ASSERT_TRUE(newcomer.sendBytes(roGpsReport(record)));
  usleep(100 * 1000);
  stranger.close();
  usleep(200 * 1000);
  relay.signal(SIGCONT);

  EXPECT_EQ(visible(roGpsMessage(record, 1)), visible(roGpsMessageWithCount(newcomer, 1)));
  EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kConnected + kClosed + kConnected),
            visible(relay.readLog()));
  newcomer.closeGracefully();
  EXPECT_EQ(0, relay.stop());
}

// A settings file the user made read-only is not written at exit, as
// Windows writes no read-only file, even for a program run as root. (Wine,
// run as root here, writes it: only the Linux program is asked.)
TEST_F(RelayEndToEnd, AReadOnlySettingsFileIsLeftAsItIs) {
  if (programUnderTest().wine) GTEST_SKIP() << "Wine run as root writes read-only files";
  int port = freePort();
  // Keys missing that the save would add.
  const std::string settings = settingsFor(port, "", "MutualConect=0\r\n");
  RelayProcess relay(settings);
  ASSERT_EQ(0, chmod(relay.settingsPath().c_str(), 0444));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(visible(settings), visible(relay.readSettings()));
  struct stat st {};
  ASSERT_EQ(0, stat(relay.settingsPath().c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 07777);
  EXPECT_NE(std::string::npos, relay.stderrText().find("(Permission denied)"))
      << relay.stderrText();
}

TEST_F(RelayEndToEnd, UnrecognisedAndDisabledFamiliesAreDisconnected) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=10\r\n", "rogps=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  struct Case {
    const char* name;
    std::string report;
    bool closed;
  };
  const Case cases[] = {
      {"unknown first byte", "XYZ", true},
      {"L without =", "LX=20\x01", true},
      {"R without O", "RX", true},
      {"s without et", "sex", true},
      {"disabled RO-GPS", roGpsReport(roGpsRecord("x", "X")), true},
      {"AcoNavi version announcement", "set\x01ver\x01" "1.0\x01\x02", false},
  };
  for (const Case& row : cases) {
    TestClient client;
    ASSERT_TRUE(client.connectTo(port)) << row.name;
    ASSERT_TRUE(client.sendBytes(row.report)) << row.name;
    EXPECT_EQ(row.closed, client.closedByPeer(row.closed ? 4000 : 2500)) << row.name;
    client.closeGracefully();
  }
  EXPECT_EQ(0, relay.stop());
}

TEST_F(RelayEndToEnd, APortInUseEndsTheProgramAndKeepsTheSettings) {
  int port = freePort();
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(blocker, 1));

  const std::string settings = settingsFor(port, "", "MutualConect=0\r\n");
  RelayProcess relay(settings);
  relay.start();
  EXPECT_TRUE(relay.answerMessageBox("Error"));
  // A failed start is a failure to a service manager; the Windows program
  // ends with 0 on every path.
  EXPECT_EQ(programUnderTest().wine ? 0 : 1, relay.waitExit());
  close(blocker);

  EXPECT_EQ(visible(settings), visible(relay.readSettings()));
  // The box came after the log began: the log says it too.
  EXPECT_EQ(visible(std::string(kStarted) + "Error:ローカルアドレスとソケット関連付けに失敗。\r\n" +
                    kEnded),
            visible(relay.readLog()));
  if (!programUnderTest().wine) {
    // The box's line says why; the box and the log line above do not.
    EXPECT_NE(std::string::npos,
              relay.stderrText().find(utf8(u8"Error: ローカルアドレスとソケット関連付けに失敗。") +
                                      " (bind 0.0.0.0:" + std::to_string(port) +
                                      ": Address already in use)\n"))
        << relay.stderrText();
  }
}

}  // namespace
