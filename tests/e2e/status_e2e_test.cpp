// Linux only: who is connected and why someone was dropped, as a host sees it
// on a running daemon: `kestro --status` and its file, and the journal's
// connect, report and close lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e/log_lines.h"
#include "e2e/relay_process.h"
#include "message_box_watch.h"
#include "test_files.h"

namespace {

constexpr char kLinuxOnly[] = "Linux only: the Windows program has no status file or journal";

std::string settingsFor(int port, const std::string& set = "", const std::string& detail = "") {
  return "[set]\r\nport=" + std::to_string(port) + "\r\n" + set + "[detail]\r\n" + detail;
}

// One report of each family (Shift-JIS), naming a character and a map.
const std::string kRoGpsReport =
    "RO-GPS/C04\x01src\x01\"r1\"\x01Loki\x01\"ノービス\"\x01\"プロンテラ\"\x01"
    "1\x01"
    "2\x01"
    "3\x01"
    "4\x01\"xx/10/20\"\x01\"t\"\x02";
std::string ragPosReport() {
  const std::string record =
      "R=1\x01I=g1\x01M=hi\x01"
      "5\x01"
      "1000\x01"
      "2000\x01"
      "300\x01"
      "400\x01"
      "500\x01"
      "600\x01"
      "70\x01"
      "40\x01"
      "700\x01"
      "800\x01"
      "90\x01"
      "95\x01"
      "Bob\x01geffen\x01geffen.rsw\x01lo\x01"
      "7\x01\x02";
  return "L=" + std::to_string(6 + record.size()) + "\x01P=200\x01" + record;
}
std::string acoNaviRecord(const char* key, const char* value) {
  return std::string("set\x01") + key + "\x01" + value + "\x01\x02";
}
std::string acoNaviReport() {
  return acoNaviRecord("id", "n1") + acoNaviRecord("name", "Carol") +
         acoNaviRecord("areaname", "[payon]") + acoNaviRecord("gameservername", "Loki");
}

class StatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
    if (programUnderTest().wine) GTEST_SKIP() << kLinuxOnly;
  }
  // A daemon with its journal on stderr, its settings in a state folder.
  RelayLayout layout() {
    return {programUnderTest().program,
            {"--log-stderr", "-c", state_.path("party.ini")},
            state_.path("party.ini"),
            ""};
  }
  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run status(bool json) {
    std::vector<std::string> arguments = {"--status", "-c", state_.path("party.ini")};
    if (json) arguments.insert(arguments.begin() + 1, "--json");
    RelayProcess command({programUnderTest().program, arguments, state_.path("party.ini"), ""}, "");
    command.start();
    int code = command.waitExit();
    return {code, command.stdoutText(), command.stderrText()};
  }
  // Asks until the JSON holds every part (a tick may pass before the file
  // shows a change); the last answer.
  Run statusShowing(const std::vector<std::string>& parts) {
    Run run{};
    for (int i = 0; i < 40; ++i) {
      run = status(true);
      bool all = run.code == 0;
      for (const std::string& part : parts) all = all && run.out.find(part) != std::string::npos;
      if (all) return run;
      usleep(100000);
    }
    return run;
  }
  std::string statusPath() { return state_.path("party.status"); }

  TempDir state_;
};

TEST_F(StatusEndToEnd, StatusListsTheClientsOfEachFamilyFromAPrivateFile) {
  int port = freePort();
  RelayProcess relay(layout(), settingsFor(port, "", "MutualConect=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient roGps, ragPos, acoNavi, silent;
  ASSERT_TRUE(roGps.connectTo(port));
  ASSERT_TRUE(ragPos.connectTo(port));
  ASSERT_TRUE(acoNavi.connectTo(port));
  ASSERT_TRUE(silent.connectTo(port));
  ASSERT_TRUE(roGps.sendBytes(kRoGpsReport));
  ASSERT_TRUE(ragPos.sendBytes(ragPosReport()));
  ASSERT_TRUE(acoNavi.sendBytes(acoNaviReport()));

  Run json = statusShowing(
      {"\"family\":\"RO-GPS\",\"name\":\"" + utf8(u8"ノービス") +
           "\",\"server\":\"Loki\",\"map\":\"" + utf8(u8"プロンテラ") + "\"",
       "\"family\":\"RagPos\",\"name\":\"Bob\",\"server\":\"lo\",\"map\":\"geffen\"",
       "\"family\":\"AcoNavi\",\"name\":\"Carol\",\"server\":\"Loki\",\"map\":\"payon\"",
       "\"family\":null,\"name\":\"\""});
  ASSERT_EQ(0, json.code) << json.err;
  EXPECT_EQ(0u, json.out.find("{\"running\":true,\"pid\":")) << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"port\":" + std::to_string(port) + ",\"clients\":["))
      << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"family\":null,\"name\":\"\",\"server\":\"\","
                                             "\"map\":\"\",\"connected_since\":"))
      << json.out;
  EXPECT_NE(std::string::npos, json.out.find("\"last_heard\":null")) << "the silent one";

  // Each client's port, as the journal's connect line gives it.
  std::string err = relay.stderrText();
  const std::string connected = utf8(u8"<6>クライアント接続(127.0.0.1:");
  size_t at = err.find(connected);
  ASSERT_NE(std::string::npos, at) << err;
  std::string firstPort =
      err.substr(at + connected.size(), err.find(')', at) - at - connected.size());
  EXPECT_NE(std::string::npos,
            json.out.find("\"address\":\"127.0.0.1\",\"port\":" + firstPort + ","))
      << json.out;
  // Whom each first report names, in the journal alone.
  EXPECT_NE(std::string::npos, err.find(utf8(u8"<6>クライアント報告(127.0.0.1:") + firstPort +
                                        ") RO-GPS: " + utf8(u8"ノービス (Loki) プロンテラ\n")))
      << err;
  EXPECT_NE(std::string::npos, err.find(") RagPos: Bob (lo) geffen\n")) << err;
  EXPECT_NE(std::string::npos, err.find(") AcoNavi: Carol (Loki) payon\n")) << err;

  Run table = status(false);
  EXPECT_EQ(0, table.code) << table.err;
  EXPECT_NE(std::string::npos, table.out.find("relay: running (pid ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("port " + std::to_string(port) + ", 4 clients\n"))
      << table.out;
  EXPECT_NE(std::string::npos, table.out.find(utf8(u8"ノービス (Loki) @ プロンテラ\n")))
      << table.out;
  EXPECT_NE(std::string::npos, table.out.find("127.0.0.1:" + firstPort + " ")) << table.out;

  // Addresses and names are for root and the relay's own user alone.
  struct stat file {};
  ASSERT_EQ(0, stat(statusPath().c_str(), &file));
  EXPECT_EQ(0600u, file.st_mode & 0777);

  EXPECT_EQ(0, relay.stop());
  // The log file keeps its lines as they always were.
  EXPECT_EQ(4, countOf(relay.readLog(), kConnected));
  EXPECT_EQ(std::string::npos, relay.readLog().find("127.0.0.1:"));
  EXPECT_EQ(std::string::npos, relay.readLog().find("クライアント報告"));
  // A relay that stopped is no relay running.
  Run after = status(false);
  EXPECT_EQ(1, after.code);
  EXPECT_NE(std::string::npos,
            after.err.find("no relay is running for " + state_.path("party.ini")))
      << after.err;
}

// A client that has said all it has to say, and a relay with nothing to do:
// the file stays as it is, tick after tick.
TEST_F(StatusEndToEnd, TheFileIsNotRewrittenWhileNothingChanges) {
  int port = freePort();
  RelayProcess relay(layout(), settingsFor(port));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  TestClient client;
  ASSERT_TRUE(client.connectTo(port));
  ASSERT_TRUE(client.sendBytes(kRoGpsReport));
  ASSERT_EQ(0, statusShowing({"\"family\":\"RO-GPS\""}).code);
  // The second the report was heard in may still be changing the file.
  usleep(1200000);
  struct stat before {};
  ASSERT_EQ(0, stat(statusPath().c_str(), &before));
  // Three ticks, each with its message.
  for (int i = 0; i < 3; ++i) EXPECT_NE("", client.receiveRoGpsMessage());
  struct stat after {};
  ASSERT_EQ(0, stat(statusPath().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "each write is a new file renamed into place";
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A change is written at the next tick.
  client.closeGracefully();
  ASSERT_EQ(0, statusShowing({"\"clients\":[]"}).code);
  struct stat changed {};
  ASSERT_EQ(0, stat(statusPath().c_str(), &changed));
  EXPECT_NE(before.st_ino, changed.st_ino);
  EXPECT_EQ(0, relay.stop());
}

// Kept with log=0 too, where the journal is the only log.
TEST_F(StatusEndToEnd, AKilledRelaysFileDoesNotReadAsRunning) {
  int port = freePort();
  RelayProcess relay(layout(), settingsFor(port, "log=0\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitListening(port));
  ASSERT_EQ(0, statusShowing({"\"clients\":[]"}).code);
  relay.signal(SIGKILL);
  EXPECT_EQ(-1, relay.waitExit());
  EXPECT_FALSE(relay.running());
  ASSERT_TRUE(fileExists(statusPath())) << "left behind, as a killed relay leaves it";
  Run run = status(false);
  EXPECT_EQ(1, run.code);
  EXPECT_EQ("", run.out);
  EXPECT_NE(std::string::npos, run.err.find("no relay is running")) << run.err;
  EXPECT_EQ(1, status(true).code);
  EXPECT_FALSE(fileExists(relay.logPath())) << "log=0 writes no log";
  EXPECT_NE(std::string::npos, relay.stderrText().find(utf8(u8"<6>サーバー起動\n")))
      << "the journal is its log";
}

// Every close line in the journal says who and why; the log file's lines
// stay as they were.
TEST_F(StatusEndToEnd, CloseLinesInTheJournalSayWhoAndWhy) {
  int port = freePort();
  RelayProcess relay(layout(), settingsFor(port, "maxsocket=4\r\n"));
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted));
  auto waitJournal = [&](const std::string& text) {
    return relay.waitForStderr(text) ? "" : relay.stderrText();
  };
  const std::string closed = utf8(u8"<6>クライアント終了(127.0.0.1:");

  TestClient leaving;
  ASSERT_TRUE(leaving.connectTo(port));
  leaving.closeGracefully();
  EXPECT_EQ("", waitJournal(") (peer closed)\n"));

  TestClient stranger;
  ASSERT_TRUE(stranger.connectTo(port));
  ASSERT_TRUE(stranger.sendBytes("HELLO\x02"));
  EXPECT_TRUE(stranger.closedByPeer());
  EXPECT_EQ("", waitJournal(") (family not served)\n"));

  // A reload to one slot closes the rest; then an access list that lists
  // nobody here closes the one left, and turns the next one away.
  TestClient kept, dropped;
  ASSERT_TRUE(kept.connectTo(port));
  ASSERT_TRUE(relay.waitForStderr(utf8(u8"<6>クライアント接続(127.0.0.1:"), 3));
  ASSERT_TRUE(dropped.connectTo(port));
  ASSERT_TRUE(relay.waitForStderr(utf8(u8"<6>クライアント接続(127.0.0.1:"), 4));
  writeFile(relay.settingsPath(), settingsFor(port, "maxsocket=1\r\n"));
  relay.signal(SIGHUP);
  EXPECT_TRUE(dropped.closedByPeer());
  EXPECT_EQ("", waitJournal(") (table shrunk by a reload)\n"));
  writeFile(relay.settingsPath(), settingsFor(port, "maxsocket=1\r\nallow=192.0.2.0/24\r\n"));
  relay.signal(SIGHUP);
  EXPECT_TRUE(kept.closedByPeer());
  EXPECT_EQ("", waitJournal(") (refused by allow)\n"));
  TestClient refused;
  ASSERT_TRUE(refused.connectTo(port));
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_EQ("", waitJournal(utf8(u8"<6>クライアント拒否(127.0.0.1:")));

  writeFile(relay.settingsPath(), settingsFor(port, "maxsocket=1\r\n"));
  relay.signal(SIGHUP);
  ASSERT_TRUE(relay.waitForStderr(utf8(u8"<6>設定を読み直しました"), 3));
  TestClient last;
  ASSERT_TRUE(last.connectTo(port));
  ASSERT_TRUE(relay.waitForStderr(utf8(u8"<6>クライアント接続(127.0.0.1:"), 5));
  EXPECT_EQ(0, relay.stop());
  std::string err = relay.stderrText();
  EXPECT_EQ(1, countOf(err, ") (server stopped)\n")) << err;
  EXPECT_EQ(5, countOf(err, closed)) << err;
  EXPECT_EQ(0, countOf(err, ") (closed)\n")) << "every close has its reason: " << err;
  const std::string log = relay.readLog();
  EXPECT_EQ(5, countOf(log, kClosed)) << visible(log);
  EXPECT_EQ(1, countOf(log, "クライアント拒否(127.0.0.1)\r\n")) << visible(log);
}

// A port the relay cannot have is named with the reason.
TEST_F(StatusEndToEnd, ABindFailureNamesThePort) {
  int port = freePort();
  RelayProcess holder(settingsFor(port));
  holder.start();
  ASSERT_TRUE(holder.waitForLog(kServerStarted));
  RelayProcess relay(layout(), settingsFor(port));
  relay.start();
  EXPECT_EQ(1, relay.waitExit());
  EXPECT_NE(std::string::npos, relay.stderrText().find("(bind 0.0.0.0:" + std::to_string(port) +
                                                       ": Address already in use)\n"))
      << relay.stderrText();
  EXPECT_EQ(0, holder.stop());
}

}  // namespace
