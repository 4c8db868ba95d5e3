// What the two programs do beyond the relaying itself: the client limit's
// bound, and (Linux only: the daemon has no window) the termination signals,
// the debug copy on stdout and the standard descriptors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "message_box_watch.h"
#include "test_files.h"

namespace {

// Each test writes its own settings, runs a relay on a free port and compares what it leaves
// behind: log, standard output, standard error or the saved settings file. Keys a test leaves out
// of the settings fall to the relay's defaults, which some tests then look for in the saved file.
// Saved settings are read only after the relay has exited, since a running relay may not have
// written them yet. Only the client limit test runs for both programs; the others skip themselves
// under Wine.
std::string settingsFor(int port, const std::string& set = "", const std::string& detail = "") {
  return "[set]\r\nport=" + std::to_string(port) + "\r\n" + set + "[detail]\r\n" + detail;
}

// One tool reports and waits for the message that lists it; the message got.
std::string reportAndReceive(TestClient& client, int port) {
  // A failed connection or send gives an empty string, which then fails the caller's comparison
  // with kMessage.
  if (!client.connectTo(port) || !client.sendBytes("RO-GPS" + kRecord + "\x02")) return "";
  std::string received;
  // Early messages may predate the report, so up to five are read; if none matches, the last one
  // is returned and shows up in the failure output.
  for (int i = 0; i < 5 && received != kMessage; ++i) received = client.receiveRoGpsMessage();
  return received;
}

class DaemonEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
  }
  bool linuxOnly() { return !programUnderTest().wine; }
};

TEST_F(DaemonEndToEnd, AClientLimitOutOfRangeIsBoundedServedAndSaved) {
  struct Row {
    const char* name;
    const char* written;
    const char* served;
  };
  // Both directions are covered: 10001 is one past the upper bound, 2147483647 is the largest
  // 32-bit int, and -3 must become 0 rather than a huge unsigned number.
  const Row rows[] = {
      {"above the bound", "10001", "10000"},
      {"far above the bound", "2147483647", "10000"},
      {"negative", "-3", "0"},
  };
  for (const Row& row : rows) {
    int port = freePort();
    RelayProcess relay(settingsFor(port, std::string("maxsocket=") + row.written + "\r\n"));
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << row.name << "\n" << relay.stderrText();
    const std::string note = std::string("最大接続人数を") + row.served + "にしました。";
    // A limit of 0 leaves no slot for a client, so that row checks only the log and the saved
    // value.
    if (std::string(row.served) != "0") {
      TestClient client;
      EXPECT_EQ(visible(kMessage), visible(reportAndReceive(client, port))) << row.name;
      client.closeGracefully();
    }
    EXPECT_EQ(0, relay.stop()) << row.name;
    // Only the head of the log is compared, because client lines follow in some rows. The 2 counts
    // the \r\n after the note; the note must come before the server's start line.
    EXPECT_EQ(visible(std::string(kStarted) + note + "\r\n" + kServerStarted),
              visible(relay.readLog().substr(0, std::strlen(kStarted) + note.size() + 2 +
                                                    std::strlen(kServerStarted))))
        << row.name;
    // The prefix above proves the place of the note; this count proves that it is not repeated
    // later, for example at the save.
    EXPECT_EQ(1, countOf(relay.readLog(), note)) << row.name;
    if (linuxOnly()) {
      EXPECT_EQ(1, countOf(relay.stderrText(), utf8(u8"最大接続人数を") + row.served +
                                                  utf8(u8"にしました。") + "\n"))
          << row.name;
    }
    // The bounded number replaces the written one in the file: 10001 comes back as 10000.
    EXPECT_EQ(row.served, iniValue(relay.settingsPath(), "set", "maxsocket")) << row.name;
  }
}

TEST_F(DaemonEndToEnd, SettingsSavedThroughALinkGoWhereItPoints) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: the Windows program saves through KERNEL32";
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=3\r\n"));
  // The settings kept elsewhere, as an administrator links them in.
  const std::string kept = relay.dir() + "/conf/kestro.ini";
  // The directory has to exist before the rename, which does not create it. All of this happens
  // before the start, so the relay meets the link from its first read.
  std::filesystem::create_directories(relay.dir() + "/conf");
  std::filesystem::rename(relay.settingsPath(), kept);
  // A relative target is resolved from the directory of the link, not from the working directory
  // of the relay.
  std::filesystem::create_symlink("conf/kestro.ini", relay.settingsPath());
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  EXPECT_EQ(0, relay.stop());
  // A save that renamed a new file over this path would replace the link with a plain file and
  // leave the kept file stale.
  EXPECT_TRUE(std::filesystem::is_symlink(relay.settingsPath()));
  EXPECT_EQ("3", iniValue(kept, "set", "maxsocket"));
  // The test never wrote this key, so finding it proves that the relay saved, where maxsocket=3
  // could be the original text.
  EXPECT_EQ("1", iniValue(kept, "detail", "mutualconect")) << "the save reached the file";
  // Nothing may be printed before the first tray line. Without any tray line find returns npos and
  // the whole output must be empty.
  EXPECT_EQ("", relay.stderrText().substr(0, relay.stderrText().find("tray:")));
}

TEST_F(DaemonEndToEnd, EveryTerminationSignalClosesInOrder) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: Windows has no signals, WM_CLOSE is tested instead";
  // A signal ends the process, so each one gets a fresh relay.
  for (int number : {SIGTERM, SIGINT}) {
    int port = freePort();
    RelayProcess relay(settingsFor(port));
    relay.start();
    ASSERT_TRUE(relay.waitForLog(kServerStarted)) << number;
    relay.signal(number);
    EXPECT_EQ(0, relay.waitExit()) << number;
    EXPECT_EQ(visible(std::string(kStarted) + kServerStarted + kServerStopped + kEnded),
              visible(relay.readLog()))
        << number;
    EXPECT_EQ(std::to_string(port), iniValue(relay.settingsPath(), "set", "port")) << number;
    // maxsocket was left out of the settings, so 5 is the default written by the save.
    EXPECT_EQ("5", iniValue(relay.settingsPath(), "set", "maxsocket")) << number;
  }
}

TEST_F(DaemonEndToEnd, DebugModeCopiesEveryMessageToStandardOutput) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: on Windows the copy goes to the debug window";
  int port = freePort();
  RelayProcess relay(settingsFor(port, "debug=1\r\n", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient client;
  ASSERT_EQ(visible(kMessage), visible(reportAndReceive(client, port)));
  client.closeGracefully();
  EXPECT_EQ(0, relay.stop());

  // Every tick's copy: the three family messages, each followed by the line.
  const std::string separator = "\r\n---- ---- ----\r\n";
  // With mutual connection off the other two families have no entries. L=18 counts the bytes after
  // its own \x01: 6 for P=200, 7 for V=2.21, 4 for C=0, each with its separator, and 1 for \x02.
  // The last family's message is \x02 alone.
  const std::string tick = kMessage + separator + "L=18\x01P=200\x01V=2.21\x01" "C=0\x01\x02" +
                           separator + "\x02" + separator;
  std::string out = relay.stdoutText();
  EXPECT_NE(std::string::npos, out.find(tick)) << visible(out);
}

TEST_F(DaemonEndToEnd, NoClientSocketIsEverDescriptorZero) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: descriptors are a Linux matter";
  int port = freePort();
  RelayProcess relay(settingsFor(port, "", "MutualConect=0\r\n"));
  // Linux hands out the lowest free descriptor, so with 0 free a socket could receive it; the
  // client must be served all the same.
  relay.startWithoutStandardInput();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient client;
  EXPECT_EQ(visible(kMessage), visible(reportAndReceive(client, port)));
  client.closeGracefully();
  EXPECT_EQ(0, relay.stop());
}

TEST_F(DaemonEndToEnd, RunningOutOfDescriptorsDoesNotFloodTheLog) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: descriptor limits are a Linux matter";
  int port = freePort();
  RelayProcess relay(settingsFor(port, "maxsocket=50\r\n", "MutualConect=0\r\n"));
  // The limit has to be set before the start. At 16 it lies below both the 20 clients and
  // maxsocket=50, so descriptors run out before slots do.
  relay.limitDescriptors(16);
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient clients[20];
  // These connects succeed even for clients the relay cannot accept, because the kernel completes
  // the handshake while they wait in the listen queue.
  for (TestClient& client : clients) ASSERT_TRUE(client.connectTo(port));
  // Connections it cannot take stay pending; it tries again once a tick.
  clients[0].receiveBurst(2500);
  const std::string log = relay.readLog();
  int accepted = countOf(log, "クライアント接続(127.0.0.1)\r\n");
  int failures = countOf(log, "Error:受け入れ失敗。\r\n");
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 20);
  EXPECT_GT(failures, 0);
  // A pending connection keeps the listening socket readable, so retrying at once would add an
  // error line on every pass.
  EXPECT_LE(failures, 8) << "a failed accept must not be retried at once";

  // Freed descriptors let the waiting connections in.
  for (int i = 0; i < accepted; ++i) clients[i].closeGracefully();
  int later = accepted;
  for (int i = 0; i < 40 && later <= accepted; ++i) {
    // Clients connected in order, so the first accepted ones are closed by now and
    // clients[accepted] heads the queue: with 7 accepted, 0 to 6 are closed and 7 waits. The loop
    // ends as soon as one more connection is logged.
    clients[accepted].receiveBurst(100, 1);
    later = countOf(relay.readLog(), "クライアント接続(127.0.0.1)\r\n");
  }
  EXPECT_GT(later, accepted);
  EXPECT_EQ(0, relay.stop());
}

TEST_F(DaemonEndToEnd, TrayLinesFollowTheServerState) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: on Windows the tip is the tray icon's";
  int port = freePort();
  const std::string running = "tray: " + utf8(u8"KESTRO 0.5β 稼働中(") + std::to_string(port) + ")";
  const std::string stopped = "tray: " + utf8(u8"KESTRO 0.5β 　停止中") + "\n";
  RelayProcess relay(settingsFor(port));
  relay.start();
  // Changes within one tick make one line: each step waits for its line.
  ASSERT_TRUE(relay.waitForStderr(running + utf8(u8"0名")));
  TestClient client;
  ASSERT_TRUE(client.connectTo(port));
  ASSERT_TRUE(relay.waitForStderr(running + utf8(u8"1名")));
  client.closeGracefully();
  // The start already printed a line with 0名, so the second occurrence is awaited; waiting for the
  // first would return at once.
  ASSERT_TRUE(relay.waitForStderr(running + utf8(u8"0名"), 2));
  EXPECT_EQ(0, relay.stop());
  // The exact comparison also rules out duplicate lines and any other output, and fixes the order
  // up to the removal of the icon.
  EXPECT_EQ(stopped + running + utf8(u8"0名") + "\n" + running + utf8(u8"1名") + "\n" + running +
                utf8(u8"0名") + "\n" + stopped + "tray: removed\n",
            relay.stderrText());
}

// A burst of connections makes at most one line a tick, and the last line
// shows the state after it.
TEST_F(DaemonEndToEnd, TrayLinesComeAtMostOnceATick) {
  if (!linuxOnly()) GTEST_SKIP() << "Linux only: on Windows the tip is the tray icon's";
  int port = freePort();
  const std::string running = "tray: " + utf8(u8"KESTRO 0.5β 稼働中(") + std::to_string(port) + ")";
  // 40 slots exceed the 30 rounds, so no connection is turned away even if the relay has not yet
  // noticed the earlier closes.
  RelayProcess relay(settingsFor(port, "maxsocket=40\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForStderr(running + utf8(u8"0名")));
  for (int round = 0; round < 30; ++round) {
    TestClient client;
    ASSERT_TRUE(client.connectTo(port));
    client.closeGracefully();
  }
  const std::string closed = "クライアント終了(127.0.0.1)\r\n";
  // Polls for at most about five seconds (100 times 50 ms) until all 30 closes are logged, since
  // the relay handles them after the clients are gone.
  for (int i = 0; i < 100 && countOf(relay.readLog(), closed) < 30; ++i) ::usleep(50000);
  ASSERT_EQ(30, countOf(relay.readLog(), closed));
  // The tick after the burst shows where it ended.
  ASSERT_TRUE(relay.waitForStderr(running + utf8(u8"0名"), 2, 3000));
  EXPECT_EQ(0, relay.stop());
  std::string lines = relay.stderrText();
  int statusLines = countOf(lines, "tray: ");
  // The count takes in the stopped and removed lines as well, so 10 leaves room for them and for a
  // few ticks during the burst.
  EXPECT_LE(statusLines, 10) << lines << "sixty changes, a few ticks: far fewer lines";
}

}  // namespace
