// The three families relayed to one another by the built program: one tool of
// each family, filled name tables, every receiver's message checked byte for
// byte; then with mutual connection off, and with forced conversion on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/relay_process.h"
#include "test_files.h"

namespace {

const char kServerStarted[] = "サーバー起動\r\n";

// The name tables: a server, a job class and a map, both ways.
std::string settingsFor(int port, const std::string& detail) {
  return "[set]\r\nport=" + std::to_string(port) +
         "\r\n[detail]\r\nMapToMapjpIni=mapjp.ini\r\nMapjpToMapIni=map.ini\r\n"
         "MapToMapjpSession=maps\r\nMapjpToMapSession=maps\r\n" +
         detail +
         "[CharServers]\r\nLoki=lo\r\nlo=Loki\r\n"
         "[JobClass]\r\n騎=7\r\n7=騎\r\n";
}

void writeMapTables(const RelayProcess& relay) {
  std::ofstream(relay.dir() + "/mapjp.ini", std::ios::binary) << "[maps]\r\nprontera=プロンテラ\r\n";
  std::ofstream(relay.dir() + "/map.ini", std::ios::binary) << "[maps]\r\nプロンテラ=prontera\r\n";
}

// --- What each tool sends -------------------------------------------------

const std::string kRoGpsRecord =
    "\x01src\x01\"r1\"\x01Loki\x01\"Alice\"\x01\"プロンテラ\"\x01" "100\x01" "200\x01" "30\x01"
    "40\x01\"騎/50/30\"\x01\"hello\"";
const std::string kRoGpsReport = "RO-GPS/C04" + kRoGpsRecord + "\x02";

const std::string kRagPosRecord =
    "R=1\x01I=g1\x01M=1234/h\tgreet\x01" "5\x01" "1000\x01" "2000\x01" "300\x01" "400\x01"
    "500\x01" "600\x01" "70\x01" "40\x01" "700\x01" "800\x01" "90\x01" "95\x01"
    "Bob\x01prontera\x01prontera.rsw\x01lo\x01" "7\x01\x02";
std::string ragPosReport() {
  return "L=" + std::to_string(6 + kRagPosRecord.size()) + "\x01P=200\x01" + kRagPosRecord;
}

std::string acoNaviRecord(const char* key, const char* value) {
  return std::string("set\x01") + key + "\x01" + value + "\x01\x02";
}
std::string acoNaviReport() {
  return acoNaviRecord("id", "n1") + acoNaviRecord("name", "Carol") +
         acoNaviRecord("areaname", "プロンテラ") + acoNaviRecord("gameservername", "Loki") +
         acoNaviRecord("hp", "10") + acoNaviRecord("hpmax", "20") + acoNaviRecord("sp", "5") +
         acoNaviRecord("spmax", "6") + acoNaviRecord("baselv", "99") +
         acoNaviRecord("joblv", "50") + acoNaviRecord("classname", "騎") +
         acoNaviRecord("text", "yo");
}

// --- The entries each family's writer makes of those three characters -----

const std::string kRoGpsOfRoGps =
    "\x01KESTRO0.5β\x01\"r1\"\x01Loki\x01\"Alice\"\x01\"プロンテラ\"\x01" "100\x01" "200\x01"
    "30\x01" "40\x01\"騎/50/30\"\x01\"hello\"";
const std::string kRoGpsOfRagPos =
    "\x01KESTRO0.5β\x01\"g1\"\x01Loki\x01\"Bob\"\x01\"プロンテラ\"\x01" "700\x01" "800\x01"
    "90\x01" "95\x01\"騎/70/40\"\x01\"1234/h\tgreet\"";
const std::string kRoGpsOfAcoNavi =
    "\x01KESTRO0.5β\x01\"n1\"\x01Loki\x01\"Carol\"\x01\"プロンテラ\"\x01" "10\x01" "20\x01"
    "5\x01" "6\x01\"騎/99/50\"\x01\"yo\"";

const std::string kRagPosOfRoGps =
    "R=1\x01I=r1\x01M=hello\x01-1\x01-1\x01-1\x01-1\x01-1\x01-1\x01-1\x01" "50\x01" "30\x01"
    "100\x01" "200\x01" "30\x01" "40\x01" "Alice\x01prontera\x01prontera.rsw\x01lo\x01" "7\x01\x02";
const std::string kRagPosOfRagPos = kRagPosRecord;
const std::string kRagPosOfAcoNavi =
    "R=1\x01I=n1\x01M=yo\x01-1\x01-1\x01-1\x01-1\x01-1\x01-1\x01-1\x01" "99\x01" "50\x01"
    "10\x01" "20\x01" "5\x01" "6\x01" "Carol\x01prontera\x01prontera.rsw\x01lo\x01" "7\x01\x02";

const std::string kAcoNaviOfRoGps =
    "Unknown\x03r1\x03Loki\x03プロンテラ\x03" "Alice\x03" "100\x03" "200\x03" "30\x03" "40\x03"
    "50\x03" "30\x03騎\x03-1\x03-1\x03-1\x03-1\x03-1\x03-1\x03-1\x03" "00:00\x03hello\x04";
const std::string kAcoNaviOfRagPos =
    "Unknown\x03g1\x03Loki\x03プロンテラ\x03" "Bob\x03" "700\x03" "800\x03" "90\x03" "95\x03"
    "70\x03" "40\x03騎\x03" "1000\x03" "2000\x03" "300\x03" "400\x03" "500\x03" "600\x03"
    "1234\x03" "00:00\x03greet\x04";
const std::string kAcoNaviOfAcoNavi =
    "Unknown\x03n1\x03Loki\x03プロンテラ\x03" "Carol\x03" "10\x03" "20\x03" "5\x03" "6\x03"
    "99\x03" "50\x03騎\x03-1\x03-1\x03-1\x03-1\x03-1\x03-1\x03-1\x03" "00:00\x03yo\x04";

std::string roGpsMessage(const std::string& entries, int count) {
  return "RO-GPS/S04\x01" + std::to_string(count) + entries + "\x02";
}
std::string ragPosMessage(const std::string& entries, int count) {
  std::string body = "P=200\x01V=2.21\x01" "C=" + std::to_string(count) + "\x01" + entries + "\x02";
  return "L=" + std::to_string(body.size()) + "\x01" + body;
}
std::string acoNaviMessage(const std::string& entries) { return entries + "\x02"; }

// The message a receiver gets once every report has been taken in: messages
// are read until one equals the expectation (earlier ticks may predate a
// report), and the last one read is returned otherwise.
std::string messageLike(const std::function<std::string()>& next, const std::string& expected) {
  std::string last;
  for (int i = 0; i < 6; ++i) {
    last = next();
    if (last.empty() || last == expected) break;
  }
  return last;
}

struct Scenario {
  const char* name;
  std::string detail;  // extra [detail] lines
  std::string toRoGps;
  std::string toRagPos;
  std::string toAcoNavi;
  bool acoNaviRaw = false;  // raw reports hold \x02: read a whole tick instead
};

void runScenario(const Scenario& row) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, row.detail));
  writeMapTables(relay);
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  // One at a time, so the table order is RO-GPS, RagPos, AcoNavi.
  TestClient roGps, ragPos, acoNavi;
  ASSERT_TRUE(roGps.connectTo(port));
  ASSERT_TRUE(roGps.sendBytes(kRoGpsReport));
  ASSERT_FALSE(roGps.receiveRoGpsMessage().empty());
  ASSERT_TRUE(ragPos.connectTo(port));
  ASSERT_TRUE(ragPos.sendBytes(ragPosReport()));
  ASSERT_FALSE(ragPos.receiveRagPosMessage().empty());
  ASSERT_TRUE(acoNavi.connectTo(port));
  ASSERT_TRUE(acoNavi.sendBytes(acoNaviReport()));

  EXPECT_EQ(visible(row.toRoGps),
            visible(messageLike([&] { return roGps.receiveRoGpsMessage(); }, row.toRoGps)))
      << row.name;
  EXPECT_EQ(visible(row.toRagPos),
            visible(messageLike([&] { return ragPos.receiveRagPosMessage(); }, row.toRagPos)))
      << row.name;
  // Written AcoNavi entries hold no \x02, so the first one ends the message;
  // raw reports do, so a whole tick's bytes are taken instead.
  auto nextAcoNavi = [&] {
    return row.acoNaviRaw ? acoNavi.receiveBurst() : acoNavi.receiveRoGpsMessage();
  };
  EXPECT_EQ(visible(row.toAcoNavi), visible(messageLike(nextAcoNavi, row.toAcoNavi))) << row.name;

  roGps.closeGracefully();
  ragPos.closeGracefully();
  acoNavi.closeGracefully();
  EXPECT_EQ(0, relay.stop()) << row.name;
}

class FamiliesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programUnderTest().program.empty()) GTEST_SKIP() << "KESTRO_E2E_PROGRAM is not set";
  }
};

TEST_F(FamiliesEndToEnd, DefaultOptionsConvertBetweenAllThree) {
  runScenario({"defaults", "",
               roGpsMessage(kRoGpsRecord + kRoGpsOfRagPos + kRoGpsOfAcoNavi, 3),
               ragPosMessage(kRagPosOfRoGps + kRagPosRecord + kRagPosOfAcoNavi, 3),
               acoNaviMessage(kAcoNaviOfRoGps + kAcoNaviOfRagPos + kAcoNaviOfAcoNavi)});
}

TEST_F(FamiliesEndToEnd, MutualConnectionOffKeepsEachFamilyToItself) {
  runScenario({"mutual connection off", "MutualConect=0\r\n", roGpsMessage(kRoGpsRecord, 1),
               ragPosMessage(kRagPosRecord, 1), acoNaviMessage(kAcoNaviOfAcoNavi)});
}

TEST_F(FamiliesEndToEnd, ForcedConversionWritesOwnFamilyEntriesToo) {
  runScenario({"forced conversion for all",
               "rogpsCompulsiveConversion=1\r\nragposCompulsiveConversion=1\r\n",
               roGpsMessage(kRoGpsOfRoGps + kRoGpsOfRagPos + kRoGpsOfAcoNavi, 3),
               ragPosMessage(kRagPosOfRoGps + kRagPosOfRagPos + kRagPosOfAcoNavi, 3),
               acoNaviMessage(kAcoNaviOfRoGps + kAcoNaviOfRagPos + kAcoNaviOfAcoNavi)});
}

TEST_F(FamiliesEndToEnd, AcoNaviRawReportsWhenItsConversionIsOff) {
  runScenario({"AcoNavi conversion off", "MutualConect=0\r\naconaviCompulsiveConversion=0\r\n",
               roGpsMessage(kRoGpsRecord, 1), ragPosMessage(kRagPosRecord, 1),
               acoNaviMessage(acoNaviReport()), true});
}

// Tables edited while the relay runs: every report read after an edit uses
// the edited table, so the tick that first carries that report shows it. Each
// round edits a table in another way, then reports with a new text; the first
// message carrying that text must carry the edited names too.
struct TableEdit {
  const char* name;
  std::function<void(const RelayProcess&)> edit;
  const char* server;    // the server name the RagPos key now gives
  const char* localMap;  // the localized name the official one now gives
};

void writeInPlace(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
void writeAndRename(const std::string& path, const std::string& bytes) {
  std::ofstream(path + ".new", std::ios::binary) << bytes;
  std::rename((path + ".new").c_str(), path.c_str());
}
std::string mapTable(const char* local) {
  return std::string("[maps]\r\nprontera=") + local + "\r\n";
}
std::string withServer(int port, const char* name) {
  std::string settings = settingsFor(port, "");
  size_t at = settings.find("lo=Loki");
  return settings.replace(at, 7, std::string("lo=") + name);
}

TEST_F(FamiliesEndToEnd, TablesEditedBeforeATickShowInThatTick) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, ""));
  writeMapTables(relay);
  const std::string mapjp = relay.dir() + "/mapjp.ini";
  const std::string settings = relay.settingsPath();
  std::vector<TableEdit> edits = {
      {"map table rewritten in place", [&](const RelayProcess&) { writeInPlace(mapjp, mapTable("首都")); },
       "Loki", "首都"},
      {"map table of the same size rewritten", [&](const RelayProcess&) { writeInPlace(mapjp, mapTable("王都")); },
       "Loki", "王都"},
      {"map table replaced by a rename", [&](const RelayProcess&) { writeAndRename(mapjp, mapTable("プロ")); },
       "Loki", "プロ"},
      {"map table deleted", [&](const RelayProcess&) { std::remove(mapjp.c_str()); }, "Loki",
       "prontera"},
      {"map table created again",
       [&](const RelayProcess&) {
         std::remove(mapjp.c_str());
         writeInPlace(mapjp, mapTable("都"));
       },
       "Loki", "都"},
      {"settings file replaced by a rename",
       [&](const RelayProcess&) { writeAndRename(settings, withServer(port, "Thor")); }, "Thor", "都"},
      {"settings file rewritten in place",
       [&](const RelayProcess&) { writeInPlace(settings, withServer(port, "Odin")); }, "Odin", "都"},
  };
  if (!programUnderTest().wine) {
    // What is not a plain file is a missing table: a FIFO must not hold the
    // relay, nor /dev/zero fill its memory. (Under Wine, Wine's own profile
    // functions meet them.)
    const TableEdit odd[] = {
        {"map table swapped for a FIFO",
         [&](const RelayProcess&) {
           std::remove(mapjp.c_str());
           ASSERT_EQ(0, mkfifo(mapjp.c_str(), 0644));
         },
         "Loki", "prontera"},
        {"map table swapped for a link to /dev/zero",
         [&](const RelayProcess&) {
           std::remove(mapjp.c_str());
           ASSERT_EQ(0, symlink("/dev/zero", mapjp.c_str()));
         },
         "Loki", "prontera"},
    };
    edits.insert(edits.begin() + 4, std::begin(odd), std::end(odd));
  }
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();
  TestClient receiver, reporter;
  ASSERT_TRUE(receiver.connectTo(port));
  ASSERT_TRUE(receiver.sendBytes(kRoGpsReport));
  ASSERT_TRUE(reporter.connectTo(port));

  int round = 0;
  for (const TableEdit& row : edits) {
    ++round;
    row.edit(relay);
    std::string text = "round" + std::to_string(round);
    std::string record = kRagPosRecord;
    record.replace(record.find("greet"), 5, text);
    ASSERT_TRUE(reporter.sendBytes("L=" + std::to_string(6 + record.size()) + "\x01P=200\x01" + record));
    std::string message;
    for (int i = 0; i < 6 && message.find(text) == std::string::npos; ++i)
      message = receiver.receiveRoGpsMessage();
    ASSERT_NE(std::string::npos, message.find(text)) << row.name << ": " << visible(message);
    std::string entry = std::string("\"g1\"\x01") + row.server + "\x01\"Bob\"\x01\"" + row.localMap + "\"";
    EXPECT_NE(std::string::npos, message.find(entry)) << row.name << ": " << visible(message);
  }
  receiver.closeGracefully();
  reporter.closeGracefully();
  EXPECT_EQ(0, relay.stop());
}

}  // namespace

namespace {

int separatorCount(const std::string& text, char separator) {
  int count = 0;
  for (char c : text) count += c == separator ? 1 : 0;
  return count;
}

}  // namespace

// Malformed records of a tool's own family reach its receivers written out in
// the family's framing, never as they came: an RO-GPS record of 22 fields
// and a RagPos record holding a second one.
TEST_F(FamiliesEndToEnd, MalformedRecordsReachTheirFamilyInItsFraming) {
  int port = freePort();
  RelayProcess relay(settingsFor(port, "MutualConect=0\r\n"));
  writeMapTables(relay);
  relay.start();
  ASSERT_TRUE(relay.waitForLog(kServerStarted)) << relay.stderrText();

  std::string twentyTwo = "RO-GPS/C04";
  for (int i = 0; i < 22; ++i) twentyTwo += "\x01" "f";
  const std::string empty18(18, '\x01');
  const std::string inside = "R=1\x01I=real\x01M=\x01" + empty18 + "\x02" "R=1\x01I=FAKE\x01M=\x01" + empty18 + "\x02";
  TestClient roGps, ragPos;
  ASSERT_TRUE(roGps.connectTo(port));
  ASSERT_TRUE(roGps.sendBytes(twentyTwo + "\x02"));
  ASSERT_TRUE(ragPos.connectTo(port));
  ASSERT_TRUE(ragPos.sendBytes("L=" + std::to_string(6 + inside.size()) + "\x01P=200\x01" + inside));

  const std::string roGpsHead = "RO-GPS/S04\x01" "1";
  std::string toRoGps;
  for (int i = 0; i < 6 && toRoGps.compare(0, roGpsHead.size(), roGpsHead) != 0; ++i)
    toRoGps = roGps.receiveRoGpsMessage();
  ASSERT_EQ(roGpsHead, toRoGps.substr(0, roGpsHead.size())) << visible(toRoGps);
  EXPECT_EQ(1 + 11, separatorCount(toRoGps, '\x01')) << visible(toRoGps);

  const std::string ragPosCount = "C=1\x01";
  std::string toRagPos;
  for (int i = 0; i < 6 && toRagPos.find(ragPosCount) == std::string::npos; ++i)
    toRagPos = ragPos.receiveRagPosMessage();
  ASSERT_NE(std::string::npos, toRagPos.find(ragPosCount)) << visible(toRagPos);
  EXPECT_EQ(2, separatorCount(toRagPos, '\x02')) << "one entry and the message's end: " << visible(toRagPos);
  EXPECT_EQ(4 + 21, separatorCount(toRagPos, '\x01')) << visible(toRagPos);

  roGps.closeGracefully();
  ragPos.closeGracefully();
  EXPECT_EQ(0, relay.stop());
}
