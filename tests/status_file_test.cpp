// Linux only: the daemon's status file, from a table of slots to what
// `kestro --status` prints, and the JSON a hostile name could break.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "relay/client.h"
#include "shell/posix/status_file.h"

namespace {

std::string utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// An occupied slot whose report named a character (texts Shift-JIS).
ClientSlot reportingSlot(int socket, const char* address, uint16_t port, int kind, const char* name,
                         const char* server, const char* map, long long connectedAt,
                         long long lastHeard) {
  ClientSlot slot{};
  slot.socket = static_cast<SocketHandle>(socket);
  std::strcpy(slot.peerAddress, address);
  slot.peerPort = port;
  slot.kind = kind;
  std::strcpy(slot.names.charName, name);
  std::strcpy(slot.names.server, server);
  std::strcpy(slot.names.map, map);
  slot.connectedAt = connectedAt;
  slot.lastHeard = lastHeard;
  return slot;
}

// Server clock 0 is the epoch's second 1767225600 (2027-01-01 00:00:00 UTC).
constexpr long long kOffsetMs = 1767225600000LL;

class StatusTable : public ::testing::Test {
 protected:
  void SetUp() override {
    slots_.resize(4);
    slots_[0] = reportingSlot(7, "127.0.0.1", 40001, KindRoGps, "ノービス", "Chaos", "プロンテラ",
                              1000, 5999);
    // slot 1 stays free
    slots_[2] =
        reportingSlot(9, "192.0.2.5", 40002, KindRagPos, "Knight", "cha", "prontera", 2000, 3000);
    slots_[3] = reportingSlot(11, "192.0.2.6", 40003, KindNone, "", "", "", 4000, -1);
  }
  std::string text() const { return statusFileText(slots_.data(), 4, 5963, 4242, kOffsetMs); }
  std::vector<ClientSlot> slots_;
};

TEST_F(StatusTable, FileListsOccupiedSlotsInUtf8WithTimestamps) {
  StatusView view;
  ASSERT_EQ(kOk, parseStatusFile(text(), view));
  EXPECT_EQ(4242, view.pid);
  EXPECT_EQ(5963u, view.port);
  ASSERT_EQ(3u, view.rows.size());
  const StatusRow& first = view.rows[0];
  EXPECT_EQ(0, first.slot);
  EXPECT_EQ("127.0.0.1", first.address);
  EXPECT_EQ(40001u, first.port);
  EXPECT_EQ("RO-GPS", first.family);
  EXPECT_EQ(utf8(u8"ノービス"), first.name);
  EXPECT_EQ("Chaos", first.server);
  EXPECT_EQ(utf8(u8"プロンテラ"), first.map);
  EXPECT_EQ(1767225601, first.since);
  EXPECT_EQ(1767225605, first.heard);
  EXPECT_EQ(2, view.rows[1].slot);
  EXPECT_EQ("RagPos", view.rows[1].family);
  EXPECT_EQ(3, view.rows[2].slot);
  EXPECT_EQ("", view.rows[2].family);
  EXPECT_EQ(0, view.rows[2].heard);
}

// The file is written at nearly every tick with the same names, and
// conversions are remembered: a name that changes shows as it is now, every
// time, also where two names share a cell of the remembered ones ("ナイト2039"
// and "ノービス" do).
TEST_F(StatusTable, ANameThatChangesShowsAsItIsNow) {
  const struct {
    const char* charName;  // Shift-JIS
    const char8_t* shown;
  } steps[] = {
      {"ノービス", u8"ノービス"},   {"ナイト", u8"ナイト"},         {"ノービス", u8"ノービス"},
      {"Knight", u8"Knight"},       {"ナイト2039", u8"ナイト2039"}, {"ノービス", u8"ノービス"},
      {"ノービスA", u8"ノービスA"},
  };
  for (const auto& step : steps) {
    std::strcpy(slots_[0].names.charName, step.charName);
    StatusView view;
    ASSERT_EQ(kOk, parseStatusFile(text(), view));
    ASSERT_EQ(3u, view.rows.size());
    EXPECT_EQ(utf8(step.shown), view.rows[0].name);
    EXPECT_EQ(utf8(u8"プロンテラ"), view.rows[0].map);
  }
}

TEST_F(StatusTable, TableAndJsonShowEveryRow) {
  StatusView view;
  ASSERT_EQ(kOk, parseStatusFile(text(), view));
  std::string table = statusTable(view, 1767225610);
  EXPECT_NE(std::string::npos, table.find("relay: running (pid 4242), port 5963, 3 clients\n"));
  EXPECT_NE(std::string::npos, table.find("127.0.0.1:40001"));
  EXPECT_NE(std::string::npos,
            table.find("heard 5 s ago  " + utf8(u8"ノービス (Chaos) @ プロンテラ")));
  EXPECT_NE(std::string::npos, table.find("192.0.2.6:40003        -        since"));
  EXPECT_NE(std::string::npos, table.find("heard never"));

  std::string json = statusJson(view);
  EXPECT_EQ(
      0u,
      json.find("{\"running\":true,\"pid\":4242,\"port\":5963,\"clients\":[{\"slot\":0,"
                "\"address\":\"127.0.0.1\",\"port\":40001,\"family\":\"RO-GPS\",\"name\":\"" +
                utf8(u8"ノービス") + "\",\"server\":\"Chaos\",\"map\":\"" + utf8(u8"プロンテラ") +
                "\",\"connected_since\":1767225601,\"last_heard\":1767225605}"));
  EXPECT_NE(std::string::npos,
            json.find("{\"slot\":3,\"address\":\"192.0.2.6\",\"port\":40003,\"family\":null,"
                      "\"name\":\"\",\"server\":\"\",\"map\":\"\",\"connected_since\":1767225604,"
                      "\"last_heard\":null}]}\n"));
}

// Names come off the wire: whatever bytes they hold, the file keeps its
// lines and fields, and the JSON stays JSON.
TEST_F(StatusTable, HostileNamesKeepTheFileAndTheJsonWhole) {
  struct Row {
    const char* name;
    const char* charName;  // Shift-JIS, as the report gave it
    const char* expectedJson;
  };
  const Row rows[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"tab, line ends, escape byte", "x\ty\nz\r%41", "x\\u0009y\\u000az\\u000d%41"},
      {"separator bytes", "\x01\x02\x7F", "\\u0001\\u0002\\u007f"},
      // A lone lead byte and a byte no Shift-JIS character begins with.
      {"invalid Shift-JIS", "ab\x81", "ab?"},
      {"undefined byte", "\xA0x", "?x"},
  };
  for (const Row& row : rows) {
    slots_[0] = reportingSlot(7, "127.0.0.1", 1, KindRoGps, row.charName, "s", "m", 0, 0);
    std::string file = text();
    StatusView view;
    ASSERT_EQ(kOk, parseStatusFile(file, view)) << row.name;
    ASSERT_EQ(3u, view.rows.size()) << row.name;
    std::string json = statusJson(view);
    EXPECT_NE(std::string::npos, json.find(std::string("\"name\":\"") + row.expectedJson + "\""))
        << row.name << ": " << json;
    // Nothing below a space is left raw in the JSON.
    for (char c : json) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << row.name;
  }
}

TEST(StatusJson, InvalidUtf8BecomesReplacementCharacters) {
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"valid two, three, four bytes", utf8(u8"é日😀"), utf8(u8"é日😀")},
      {"lone continuation", "a\x80z", "a" + replacement + "z"},
      {"cut sequence at the end", "a\xE6\x97", "a" + replacement + replacement},
      {"overlong form", "\xC0\xAF", replacement + replacement},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement},
  };
  for (const Row& row : rows) EXPECT_EQ(row.expected, jsonEscaped(row.text)) << row.name;
}

TEST(StatusFileText, RejectsWhatIsNoStatusFile) {
  StatusView view;
  EXPECT_EQ(kErr, parseStatusFile("", view));
  EXPECT_EQ(kErr, parseStatusFile("kestro-status 2\n", view));
  EXPECT_EQ(kErr, parseStatusFile("kestro-status 1\nclient\t0\n", view));
  EXPECT_EQ(kOk, parseStatusFile("kestro-status 1\npid\t1\nport\t2\n", view));
  EXPECT_TRUE(view.rows.empty());
}

// The file is rewritten only when what it shows changes: a client heard again
// within the same second changes nothing, one heard a second later does.
TEST_F(StatusTable, DigestChangesWithWhatTheFileShows) {
  auto digest = [&] { return statusDigest(slots_.data(), 4, 5963, kOffsetMs); };
  const unsigned long long before = digest();
  slots_[0].lastHeard = 5500;
  EXPECT_EQ(before, digest());
  slots_[0].lastHeard = 6000;
  EXPECT_NE(before, digest());
  const unsigned long long heard = digest();
  std::strcpy(slots_[2].names.map, "geffen");
  EXPECT_NE(heard, digest());
  const unsigned long long moved = digest();
  slots_[3].socket = 0;
  EXPECT_NE(moved, digest());
  EXPECT_NE(digest(), statusDigest(slots_.data(), 4, 5964, kOffsetMs));
}

TEST(StatusPath, BesideTheSettingsFile) {
  EXPECT_EQ("/var/lib/kestro/party.status", statusPathFor("/var/lib/kestro/party.ini"));
  EXPECT_EQ("/srv/party.conf.status", statusPathFor("/srv/party.conf"));
}

}  // namespace
