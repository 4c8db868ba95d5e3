// The settings dialog, the detail settings dialog and the dialog resources,
// created from the real resources under Wine and driven by messages.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "message_box_watch.h"
#include "platform/profile.h"
#include "relay/client.h"
#include "relay/server.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"
#include "support/log.h"
#include "support/settings_path.h"

namespace {

// IsWindowEnabled returns 0 for a null handle, so a control missing from the dialog reads as
// disabled and a test expecting `true` fails on it.
bool enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != 0; }

// The click is sent, not posted, so the button's handler has run to its end before this returns
// and the tests can check the outcome on the next line. With a button that opens a modal dialog
// the call would block until that dialog closes.
void click(HWND dialog, int id) { SendDlgItemMessageA(dialog, id, BM_CLICK, 0, 0); }

// For a button that opens a modal loop of its own: the click happens once the
// current step has returned.
void postClick(HWND dialog, int id) { PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

void setText(HWND dialog, int id, const std::string& text) {
  SetDlgItemTextA(dialog, id, text.c_str());
}

std::string number(long long value) { return std::to_string(value); }

// Returns one of the BST_ values, for example BST_CHECKED for a ticked box.
int checkState(HWND dialog, int id) {
  return static_cast<int>(SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0));
}

// Reads the settings file itself, not the options in memory. The text "(none)" stands in for a
// missing key, so a test can tell a key that was not written from one written as empty.
std::string settingValue(const char* section, const char* key) {
  char value[64];
  readProfileText(section, key, "(none)", value, sizeof value, settingsPath);
  return value;
}

bool isDottedAddress(const std::string& text) {
  unsigned a, b, c, d;
  char end;
  return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a < 256 &&
         b < 256 && c < 256 && d < 256;
}

// A listener of our own, holding a port so the server cannot have it.
class PortHolder {
 public:
  // Winsock must already be started when a holder is built. A failure does not throw: it shows in
  // held(), which the test has to check before relying on the port being taken.
  explicit PortHolder(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u_short>(port));
    // listen runs only when bind has succeeded. Both have to succeed before the port counts as
    // held.
    held_ = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(socket_, 1) == 0;
  }
  // Closing the socket gives the port up, so the holder must stay in scope until the server has
  // tried to take it.
  ~PortHolder() { closesocket(socket_); }
  bool held() const { return held_; }

 private:
  SOCKET socket_;
  bool held_ = false;
};

// The file name field of the common file dialogs (edt1, or cmb13 whose edit
// it is on other versions).
void typeFileName(HWND box, const std::string& path) {
  HWND field = GetDlgItem(box, 0x480);
  if (field == nullptr) field = GetDlgItem(box, 0x47C);
  SetWindowTextA(field, path.c_str());
}

}  // namespace

// Adds nothing to ShellTest; it gives these tests a group name of their own.
class SettingsDialog : public ShellTest {};

TEST_F(SettingsDialog, ShowsTheValuesInUseAndTheServerState) {
  int port = freePort();
  startProgram("[set]\r\nport=" + number(port) + "\r\nmaxsocket=7\r\n");
  struct Row {
    const char* name;
    bool running;
  };
  // The order matters: the program starts with its server running, and the second row stops it
  // without starting it again, so the running row has to come first.
  static const Row rows[] = {{"server running", true}, {"server stopped", false}};
  for (const Row& row : rows) {
    if (!row.running) stopServer(shell.mainWindow);
    HWND dialog = openSettingsDialog();
    ASSERT_TRUE(IsWindowVisible(dialog)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_PORT), number(port)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_CLIENT_LIMIT), "7") << row.name;
    // Port and limit can be edited only while the server is stopped, so both fields are expected
    // to have the opposite of the running state.
    EXPECT_EQ(enabled(dialog, IDC_PORT), !row.running) << row.name;
    EXPECT_EQ(enabled(dialog, IDC_CLIENT_LIMIT), !row.running) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_START_STOP), row.running ? "サーバー停止" : "サーバー起動")
        << row.name;
    EXPECT_EQ(itemText(dialog, IDC_VERSION), "KESTRO 0.5β") << row.name;
    // The version field holds its text but stays hidden, so text and visibility are checked apart.
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_VERSION))) << row.name;
    // The result depends on the machine's name lookup, so a dotted address and either of the two
    // failure texts are all accepted.
    std::string host = itemText(dialog, IDC_HOST_ADDRESS);
    EXPECT_TRUE(isDottedAddress(host) || host == "名前解決できません" || host == "アドレスなし")
        << row.name << ": " << visible(host);
    // The dialog must go before the next row, because opening it while it exists brings back the
    // same window instead of building one from the new state.
    DestroyWindow(dialog);
  }
}

TEST_F(SettingsDialog, HostAddressFieldSaysWhenThereIsNoAddress) {
  // Two of the bytes lie above 127. Where char is signed, 192 is held as -64 and 255 as -1, so
  // printing them without going through unsigned would show up here. The zero in the middle would
  // expose code that treats the four bytes as a string.
  char first[4] = {static_cast<char>(192), static_cast<char>(168), 0, static_cast<char>(255)};
  char* oneAddress[] = {first, nullptr};
  char* noAddress[] = {nullptr};
  hostent resolved{};
  resolved.h_addrtype = AF_INET;
  resolved.h_length = 4;
  resolved.h_addr_list = oneAddress;
  // The copy keeps the address type and length and differs only in its list, which ends at once.
  // That separates a resolved name without addresses from a failed lookup, which is the null
  // pointer.
  hostent empty = resolved;
  empty.h_addr_list = noAddress;
  struct Row {
    const char* name;
    const hostent* host;
    const char* shown;
  };
  const Row rows[] = {
      {"the first address, unsigned, in stored order", &resolved, "192.168.0.255"},
      {"a name without addresses", &empty, "アドレスなし"},
      {"a name that cannot be resolved", nullptr, "名前解決できません"},
  };
  for (const Row& row : rows) {
    char out[64];
    // With no zero byte in the buffer beforehand, the terminator that the comparison relies on
    // must come from formatHostAddress.
    std::memset(out, 'x', sizeof out);
    formatHostAddress(row.host, out, sizeof out);
    EXPECT_STREQ(out, row.shown) << row.name;
  }
}

TEST_F(SettingsDialog, StartsWithTheTypedValuesAndStopsAgain) {
  int first = freePort();
  startProgram("[set]\r\nport=" + number(first) + "\r\nmaxsocket=5\r\n");
  HWND dialog = openSettingsDialog();
  // The program came up with its server running, so this first click stops it. The rows below all
  // depend on starting from a stopped server.
  click(dialog, IDC_START_STOP);
  ASSERT_FALSE(serverRunning()) << "the button stops the running server";
  EXPECT_TRUE(enabled(dialog, IDC_PORT));
  EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー起動");

  int port = freePort();
  // The listening port and the stored port are kept apart because they differ for an empty field:
  // port 0 is stored while the listener gets a real port from the system.
  struct Row {
    const char* name;
    std::string portText;
    std::string limitText;
    int listensOn;  // -1: a port the system chose
    int storedPort;
    int limit;
    std::string limitShown;  // the field's text while the server runs
  };
  // Two rows go beyond the range. If the free port is 50000, the typed text is 115536, and 115536
  // - 65536 gives 50000 again. A limit of 20000 is cut to 10000, and that number must reach the
  // options, the slot count and the field.
  const Row rows[] = {
      {"typed port and limit", number(port), "3", port, port, 3, "3"},
      {"empty port field: port 0, the system picks one", "", "2", -1, 0, 2, "2"},
      {"empty limit field: a server without slots", number(port), "", port, port, 0, ""},
      {"port above 65535: its low 16 bits", number(port + 65536), "4", port, port, 4, "4"},
      {"limit above the bound: bounded", number(port), "20000", port, port, 10000, "10000"},
  };
  for (const Row& row : rows) {
    setText(dialog, IDC_PORT, row.portText);
    setText(dialog, IDC_CLIENT_LIMIT, row.limitText);
    // Starts the server with what the two fields now hold. The same button stops it at the end of
    // the row.
    click(dialog, IDC_START_STOP);
    ASSERT_TRUE(serverRunning()) << row.name;
    if (row.listensOn >= 0) {
      EXPECT_EQ(localPort(server.listener), row.listensOn) << row.name;
    } else {
      EXPECT_NE(localPort(server.listener), 0) << row.name;
    }
    EXPECT_EQ(relayOptions.port, row.storedPort) << row.name;
    EXPECT_EQ(relayOptions.maxClients, row.limit) << row.name;
    // The limit is checked in two places: the option that was stored and the number of slots the
    // running server really has.
    EXPECT_EQ(server.slotCount, row.limit) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_CLIENT_LIMIT), row.limitShown)
        << row.name << ": the field shows the limit served";
    EXPECT_FALSE(enabled(dialog, IDC_PORT)) << row.name;
    EXPECT_FALSE(enabled(dialog, IDC_CLIENT_LIMIT)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー停止") << row.name;
    // With no slots a client may try to connect but must not be counted. The result of connect is
    // left unchecked; what matters is that 300 ms of message handling leaves connectedCount at 0.
    if (row.limit == 0) {
      SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(localPort(server.listener));
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pumpFor(300);
      EXPECT_EQ(server.connectedCount, 0) << row.name << ": nobody is accepted";
      closesocket(client);
    }

    // Leaves the server stopped for the next row, and checks that stopping unlocks the fields and
    // turns the caption back.
    click(dialog, IDC_START_STOP);
    EXPECT_FALSE(serverRunning()) << row.name;
    EXPECT_TRUE(enabled(dialog, IDC_PORT)) << row.name;
    EXPECT_TRUE(enabled(dialog, IDC_CLIENT_LIMIT)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー起動") << row.name;
  }
  std::string log = closeLogAndRead();
  // Six starts are the one at program start plus five rows; six stops are the first click plus the
  // same five rows. The message about the limit belongs to the 20000 row alone, so limits within
  // the bound must not log it.
  EXPECT_EQ(countOf(log, "サーバー起動\r\n"), 6) << visible(log);
  EXPECT_EQ(countOf(log, "サーバー終了\r\n"), 6) << visible(log);
  EXPECT_EQ(countOf(log, "最大接続人数を10000にしました。\r\n"), 1) << visible(log);
}

// A loopback client of the running server, connected but not yet accepted.
SOCKET connectToServer() {
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(localPort(server.listener));
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return client;
}

// Stopping closes the accepted connections from our side, and they linger
// while they close; the listener asks for no socket option, since exclusive
// use of the port would keep the new listener out until they are gone.
TEST_F(SettingsDialog, StopsAndStartsAgainAtOnceOnTheSamePortWithClientsConnected) {
  int port = freePort();
  startProgram("[set]\r\nport=" + number(port) + "\r\nmaxsocket=5\r\n");
  ASSERT_TRUE(serverRunning());
  // This is how Winsock defines SO_EXCLUSIVEADDRUSE: SO_REUSEADDR is 4, and inverting its bits
  // gives -5.
  const int kExclusiveAddressUse = static_cast<int>(~SO_REUSEADDR);
  // Starts as TRUE, so the check below passes only if getsockopt really wrote FALSE.
  BOOL exclusive = TRUE;
  int length = sizeof exclusive;
  ASSERT_EQ(getsockopt(static_cast<SOCKET>(server.listener), SOL_SOCKET, kExclusiveAddressUse,
                       reinterpret_cast<char*>(&exclusive), &length),
            0);
  EXPECT_FALSE(exclusive) << "the listener claims the port for itself";

  SOCKET clients[3];
  for (SOCKET& client : clients) client = connectToServer();
  // All three must be accepted before the stop; otherwise the server would have fewer connections
  // of its own to close and the restart would not be put to the test.
  ASSERT_TRUE(pumpUntil([] { return server.connectedCount == 3; }));
  HWND dialog = openSettingsDialog();
  click(dialog, IDC_START_STOP);
  ASSERT_FALSE(serverRunning());
  // No messages are pumped between the two clicks, and the client sockets are still open on their
  // side, so the port is asked for again while the old connections are still closing.
  click(dialog, IDC_START_STOP);
  ASSERT_TRUE(serverRunning()) << "the same port is taken again at once";
  EXPECT_EQ(localPort(server.listener), port);
  EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー停止");

  SOCKET again = connectToServer();
  // The count has to be exactly 1: the new client is in, and the three from before the stop are no
  // longer counted.
  EXPECT_TRUE(pumpUntil([] { return server.connectedCount == 1; })) << "it takes clients again";
  closesocket(again);
  // The old clients are closed only now. Closing them before the restart would let their
  // connections finish and take away the condition being tested.
  for (SOCKET client : clients) closesocket(client);
  std::string log = closeLogAndRead();
  // One start comes from the program and one from the restart. The three lines about ended clients
  // belong to those dropped by the stop; the client that joined afterwards is not expected among
  // them.
  EXPECT_EQ(countOf(log, "サーバー起動\r\n"), 2) << visible(log);
  EXPECT_EQ(countOf(log, "クライアント終了(127.0.0.1)\r\n"), 3) << visible(log);
}

TEST_F(SettingsDialog, APortInUseShowsTheBindBoxAndKeepsTheValues) {
  int first = freePort();
  startProgram("[set]\r\nport=" + number(first) + "\r\nmaxsocket=5\r\n");
  HWND dialog = openSettingsDialog();
  click(dialog, IDC_START_STOP);
  ASSERT_FALSE(serverRunning());

  int taken = freePort();
  // Takes the port while the server is stopped and keeps it to the end of the test, so the start
  // below must fail at bind.
  PortHolder holder(taken);
  ASSERT_TRUE(holder.held());
  setText(dialog, IDC_PORT, number(taken));
  setText(dialog, IDC_CLIENT_LIMIT, "9");
  // The watch must exist before the click: the message box is modal and opens inside the button's
  // handler, so click returns only when the box has gone.
  MessageBoxWatch watch;
  click(dialog, IDC_START_STOP);
  std::vector<SeenMessageBox> boxes = watch.finish();

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, utf8(u8"ローカルアドレスとソケット関連付けに失敗。"));
  EXPECT_FALSE(serverRunning());
  // The fields held the taken port and 9, while the options still hold the first port and 5. Typed
  // values reach the options only when the server starts with them.
  EXPECT_EQ(relayOptions.port, first) << "the port in use is not stored";
  EXPECT_EQ(relayOptions.maxClients, 5);
  EXPECT_TRUE(enabled(dialog, IDC_PORT));
  EXPECT_TRUE(enabled(dialog, IDC_CLIENT_LIMIT));
  EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー起動");
  EXPECT_EQ(itemText(dialog, IDC_PORT), number(taken)) << "the typed values stay for a retry";
}

TEST_F(SettingsDialog, EscKeepsItOpenWhileCloseAndTheCloseBoxDestroyIt) {
  startProgram("[set]\r\nport=0\r\nmaxsocket=6\r\n");
  struct Row {
    const char* name;
    void (*act)(HWND dialog);
    bool staysOpen;
  };
  // The low four bits of a WM_SYSCOMMAND parameter are used by the system and have to be masked
  // off before comparing. In the last row SC_CLOSE, 0xF060, arrives as 0xF063 and must still count
  // as the close command.
  static const Row rows[] = {
      {"Esc key, through the message loop's dialog keys",
       [](HWND dialog) {
         HWND focus = GetDlgItem(dialog, IDC_START_STOP);
         SetFocus(focus);
         // The key is posted, not sent, because dialog keys are recognised in the message loop
         // when a message is taken from the queue. Sent straight to the button, it would bypass
         // that step and the row would prove nothing.
         PostMessageA(focus, WM_KEYDOWN, VK_ESCAPE, 0);
         pumpFor(200);
       },
       true},
      {"閉じる", [](HWND dialog) { click(dialog, IDC_CLOSE); }, false},
      {"close box", [](HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }, false},
      {"Alt+F4 form of the close command",
       [](HWND dialog) { SendMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE | 0x3, 0); }, false},
  };
  for (const Row& row : rows) {
    HWND dialog = openSettingsDialog();
    row.act(dialog);
    EXPECT_EQ(IsWindow(dialog) != 0, row.staysOpen) << row.name;
    EXPECT_TRUE(serverRunning()) << row.name << ": closing the dialog leaves the server";
    // Esc leaves the dialog standing, so it is removed by hand; otherwise the next row would be
    // given this same window.
    if (row.staysOpen) DestroyWindow(dialog);
  }
  // A later opening builds the dialog afresh from the current values.
  relayOptions.maxClients = 8;
  stopServer(shell.mainWindow);
  HWND again = openSettingsDialog();
  ASSERT_TRUE(IsWindow(again));
  // The program was started with 6 and only the option in memory was changed to 8, so showing 8
  // proves that the field is filled from relayOptions and not from the settings file.
  EXPECT_EQ(itemText(again, IDC_CLIENT_LIMIT), "8");
  EXPECT_TRUE(enabled(again, IDC_PORT));
}

TEST_F(SettingsDialog, OpeningWhileItIsOpenBringsTheSameDialogForward) {
  startProgram();
  HWND dialog = openSettingsDialog();
  // Hiding the window first gives the second opening something visible to do: the handle must be
  // the same and the window must be shown again.
  ShowWindow(dialog, SW_HIDE);
  EXPECT_EQ(openSettingsDialog(), dialog);
  EXPECT_TRUE(IsWindowVisible(dialog));
}

// Adds helpers for a modal dialog. The test cannot simply call and then check, since the call
// returns only when the dialog has ended, so the checks are handed over as a step that runs while
// it is open.
class DetailDialog : public ShellTest {
 protected:
  // Plays `inDialog` in the detail dialog opened from the settings dialog,
  // then ends it with `endButton` (IDOK or IDCANCEL).
  bool runWith(const std::function<void(HWND)>& inDialog, int endButton) {
    ModalScript script;
    // The closing click is posted after `inDialog` whatever happens inside it. A failed ASSERT
    // there leaves only that function, so the dialog still gets its closing click and the modal
    // loop does not hang.
    script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
      inDialog(dialog);
      postClick(dialog, endButton);
    });
    // A run that leaves steps undone is recorded as a failure, but the test goes on with its next
    // row.
    bool ran = runDetailDialog(script);
    if (!ran) ADD_FAILURE() << "steps left: " << script.pending();
    return ran;
  }
  std::string path(const char* name) { return dir_.path(name); }
};

TEST_F(DetailDialog, ShowsTheOptionsAndTheStoredLogMode) {
  startProgram();
  // The options are changed in memory after the start, so the dialog must read them when it opens.
  // The values are mixed so that a box tied to the wrong option is likely to show.
  relayOptions.mutualConnection = 0;
  relayOptions.kindEnabled[KindRoGps] = 1;
  relayOptions.kindEnabled[KindRagPos] = 0;
  relayOptions.kindEnabled[KindAcoNavi] = 2;  // a hand-edited flag: any non-zero is on
  std::strcpy(relayOptions.mapToLocalPath, "C:\\maps\\mapjp.ini");
  std::strcpy(relayOptions.localToMapPath, "C:\\maps\\jpmap.ini");
  std::strcpy(relayOptions.mapToLocalSection, "Map");
  std::strcpy(relayOptions.localToMapSection, "日本語");
  struct Row {
    const char* name;
    const char* log;  // nullptr: no key
    int selected;
    const char* shown;
  };
  // The row without a key has to be first, because later rows write the key and nothing removes
  // it. Stored values 0 to 2 are also list positions; 4 and -1 match no entry, so the list opens
  // with nothing selected and empty text.
  static const Row rows[] = {
      {"no log key: the default 1", nullptr, 1, "ログを取る"},
      {"log 0", "0", 0, "ログを取らない"},
      {"log 2", "2", 2, "ログを取る(毎回上書)"},
      {"log 4: no entry selected", "4", -1, ""},
      {"log -1: no entry selected", "-1", -1, ""},
  };
  for (const Row& row : rows) {
    if (row.log != nullptr) writeProfileText("set", "log", row.log, settingsPath);
    runWith(
        [&](HWND dialog) {
          // A modal dialog disables its owner while it is open. After the run the owner must be
          // enabled again, or the settings dialog would no longer take input.
          EXPECT_FALSE(IsWindowEnabled(shell.settingsDialog)) << row.name << ": owner disabled";
          EXPECT_EQ(GetWindow(dialog, GW_OWNER), shell.settingsDialog) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_MUTUAL_CONNECTION), BST_UNCHECKED) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_ROGPS), BST_CHECKED) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_RAGPOS), BST_UNCHECKED) << row.name;
          EXPECT_EQ(checkState(dialog, IDC_ACONAVI), BST_CHECKED) << row.name;
          HWND list = GetDlgItem(dialog, IDC_LOG_MODE);
          ASSERT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 3) << row.name;
          static const char* const entries[] = {"ログを取らない", "ログを取る",
                                                "ログを取る(毎回上書)"};
          // The order is checked entry by entry because the position is what gets stored as the
          // log mode. The list has the CBS_SORT style, so a new or reworded entry could shift the
          // positions and change the meaning of stored values.
          for (int i = 0; i < 3; ++i) {
            char entry[64] = "";
            SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(entry));
            EXPECT_STREQ(entry, entries[i]) << row.name << ": entry " << i;
          }
          EXPECT_EQ(SendMessageA(list, CB_GETCURSEL, 0, 0), row.selected) << row.name;
          EXPECT_EQ(windowText(list), row.shown) << row.name;
          EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_PATH), "C:\\maps\\mapjp.ini") << row.name;
          EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), "C:\\maps\\jpmap.ini") << row.name;
          EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_SECTION), "Map") << row.name;
          EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_SECTION), "日本語") << row.name;
        },
        IDCANCEL);
    EXPECT_TRUE(IsWindowEnabled(shell.settingsDialog)) << row.name << ": owner enabled again";
  }
}

TEST_F(DetailDialog, OkAppliesTheBoxesPathsAndSectionsAndWritesTheLogMode) {
  startProgram();
  struct Row {
    const char* name;
    const char* storedLog;
    // -2 is used as the marker because -1 already means "nothing selected" for a combo box.
    int select;  // -2: leave the list as it opened
    const char* written;
    std::string typedSection;
    std::string keptSection;
  };
  // In the first row nothing is selected, so confirming turns the stored 4 into -1. In the second,
  // 20 letters are typed into the section field and the first 15 are kept.
  const Row rows[] = {
      {"stored 4: nothing selected, -1 written", "4", -2, "-1", "maps", "maps"},
      {"overwrite chosen", "1", 2, "2", "abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"no log chosen", "2", 0, "0", "", ""},
  };
  for (const Row& row : rows) {
    writeProfileText("set", "log", row.storedLog, settingsPath);
    // Set again for each row, since the OK of the row before has changed them. IDC_ACONAVI is not
    // touched in the dialog, yet its 5 must come out as 1, because OK stores the state of the box
    // and not the old number.
    relayOptions.mutualConnection = 1;
    relayOptions.kindEnabled[KindRoGps] = 0;
    relayOptions.kindEnabled[KindRagPos] = 1;
    relayOptions.kindEnabled[KindAcoNavi] = 5;
    std::string mapToLocal = path("official.ini");
    std::string localToMap = path("local.ini");
    runWith(
        [&](HWND dialog) {
          // BM_SETCHECK changes the box without a click notification to the dialog, so these two
          // changes are noticed only if OK reads the boxes itself. The third box is changed by a
          // real click.
          SendDlgItemMessageA(dialog, IDC_MUTUAL_CONNECTION, BM_SETCHECK, BST_UNCHECKED, 0);
          SendDlgItemMessageA(dialog, IDC_ROGPS, BM_SETCHECK, BST_CHECKED, 0);
          click(dialog, IDC_RAGPOS);  // ticked, so this unticks it
          if (row.select != -2)
            SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_SETCURSEL,
                                static_cast<WPARAM>(row.select), 0);
          setText(dialog, IDC_MAP_TO_LOCAL_PATH, mapToLocal);
          setText(dialog, IDC_LOCAL_TO_MAP_PATH, localToMap);
          setText(dialog, IDC_MAP_TO_LOCAL_SECTION, row.typedSection);
          setText(dialog, IDC_LOCAL_TO_MAP_SECTION, "jp");
        },
        IDOK);
    EXPECT_EQ(settingValue("set", "log"), row.written) << row.name;
    EXPECT_EQ(relayOptions.mutualConnection, 0) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindRoGps], 1) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindRagPos], 0) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindAcoNavi], 1) << row.name << ": stored as 0 or 1";
    EXPECT_EQ(std::string(relayOptions.mapToLocalPath), mapToLocal) << row.name;
    EXPECT_EQ(std::string(relayOptions.localToMapPath), localToMap) << row.name;
    EXPECT_EQ(std::string(relayOptions.mapToLocalSection), row.keptSection) << row.name;
    EXPECT_EQ(std::string(relayOptions.localToMapSection), "jp") << row.name;
  }
  // By now the file holds 0 from the last row, while the running log still has the mode it was
  // opened with.
  EXPECT_EQ(processLog.mode, kLogAppend) << "a new log mode waits for the next start";
}

TEST_F(DetailDialog, CancelLeavesEverythingAsItWas) {
  startProgram();
  std::strcpy(relayOptions.mapToLocalPath, "C:\\maps\\mapjp.ini");
  std::strcpy(relayOptions.mapToLocalSection, "Map");
  // A copy by value, taken after the two texts are set and before a dialog opens, so later changes
  // to relayOptions cannot reach it.
  const RelayOptions before = relayOptions;
  struct Row {
    const char* name;
    void (*end)(HWND dialog);
  };
  // The three ways out are posted because they run inside a script step and must take effect after
  // it returns. The Esc key is posted to a control of the dialog so that the dialog's own message
  // loop turns it into a cancel.
  static const Row rows[] = {
      {"ｷｬﾝｾﾙ", [](HWND dialog) { postClick(dialog, IDCANCEL); }},
      {"close box", [](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
      {"Esc key",
       [](HWND dialog) {
         HWND focus = GetDlgItem(dialog, IDC_MAP_TO_LOCAL_SECTION);
         SetFocus(focus);
         PostMessageA(focus, WM_KEYDOWN, VK_ESCAPE, 0);
       }},
  };
  for (const Row& row : rows) {
    // The script is built here instead of through runWith, which can only end the dialog with a
    // button.
    ModalScript script;
    script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
      SendDlgItemMessageA(dialog, IDC_MUTUAL_CONNECTION, BM_SETCHECK, BST_UNCHECKED, 0);
      SendDlgItemMessageA(dialog, IDC_ACONAVI, BM_SETCHECK, BST_UNCHECKED, 0);
      SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_SETCURSEL, 0, 0);
      setText(dialog, IDC_MAP_TO_LOCAL_PATH, "C:\\other.ini");
      setText(dialog, IDC_MAP_TO_LOCAL_SECTION, "Other");
      row.end(dialog);
    });
    ASSERT_TRUE(runDetailDialog(script)) << row.name << ": " << script.pending();
    // The program was started without a log key, so finding none now shows that cancelling wrote
    // neither the changed selection nor the default.
    EXPECT_EQ(settingValue("set", "log"), "(none)") << row.name;
    EXPECT_EQ(relayOptions.mutualConnection, before.mutualConnection) << row.name;
    EXPECT_EQ(relayOptions.kindEnabled[KindAcoNavi], before.kindEnabled[KindAcoNavi]) << row.name;
    EXPECT_STREQ(relayOptions.mapToLocalPath, before.mapToLocalPath) << row.name;
    EXPECT_STREQ(relayOptions.mapToLocalSection, before.mapToLocalSection) << row.name;
  }
}

TEST_F(DetailDialog, RelativePathsAreTakenBesideTheSettingsFile) {
  startProgram();
  const std::string directory = dir_.root() + "\\";
  struct Row {
    const char* name;
    std::string typed;
    std::string used;
  };
  // Only a path with neither a drive nor a leading backslash gets the directory put in front. The
  // empty text has to stay empty: joined to the directory it would name a folder and no longer
  // mean that there is no table.
  const Row rows[] = {
      {"relative", "tables\\a.ini", directory + "tables\\a.ini"},
      {"empty: no table", "", ""},
      {"with a drive", "D:\\t\\a.ini", "D:\\t\\a.ini"},
      {"rooted", "\\t\\a.ini", "\\t\\a.ini"},
  };
  // Each row opens the dialog twice: the first run types and confirms, the second checks that the
  // field shows the full path that is in use, then cancels so as to change nothing.
  for (const Row& row : rows) {
    runWith(
        [&](HWND dialog) {
          setText(dialog, IDC_MAP_TO_LOCAL_PATH, row.typed);
          setText(dialog, IDC_LOCAL_TO_MAP_PATH, row.typed);
        },
        IDOK);
    EXPECT_EQ(std::string(relayOptions.mapToLocalPath), row.used) << row.name;
    EXPECT_EQ(std::string(relayOptions.localToMapPath), row.used) << row.name;
    runWith(
        [&](HWND dialog) {
          EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_PATH), row.used)
              << row.name << ": shown at the next opening";
        },
        IDCANCEL);
  }
}

TEST_F(DetailDialog, DroppedFilesSetThePathFieldOnlyForAFile) {
  startProgram();
  // The three files must exist, since a dropped name that does not exist is refused; "missing.ini"
  // is left out on purpose.
  for (const char* name : {"a.ini", "b.ini", "c.ini"}) writeFile(path(name), "[x]\r\n");
  CreateDirectoryA(path("folder").c_str(), nullptr);
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::string shown;
  };
  const Row rows[] = {
      {"three files: the first", {path("a.ini"), path("b.ini"), path("c.ini")}, path("a.ini")},
      {"a folder", {path("folder")}, "C:\\before.ini"},
      {"a name that does not exist", {path("missing.ini")}, "C:\\before.ini"},
  };
  for (int field : {IDC_MAP_TO_LOCAL_PATH, IDC_LOCAL_TO_MAP_PATH}) {
    // Points into relayOptions itself and is not a copy, so the checks below see at once if a drop
    // changes the stored path.
    char* stored =
        field == IDC_MAP_TO_LOCAL_PATH ? relayOptions.mapToLocalPath : relayOptions.localToMapPath;
    std::strcpy(stored, "C:\\before.ini");
    runWith(
        [&](HWND dialog) {
          HWND edit = GetDlgItem(dialog, field);
          // Both parts are needed for dropping: the extended style lets the window receive files,
          // and dropEditProc handles WM_DROPFILES, which a plain edit control does not use as a
          // path.
          EXPECT_TRUE(GetWindowLongPtrA(edit, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) << field;
          EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(edit, GWLP_WNDPROC)),
                    dropEditProc)
              << field;
          for (const Row& row : rows) {
            // Reset before each drop. The first row leaves the path of a.ini in the field, and the
            // two refused drops must be seen to leave a known text alone.
            setText(dialog, field, "C:\\before.ini");
            // A new drop handle is made for each message and not freed here, since by the rules of
            // WM_DROPFILES the receiver releases it with DragFinish.
            SendMessageA(edit, WM_DROPFILES, reinterpret_cast<WPARAM>(makeFileDrop(row.files)), 0);
            EXPECT_EQ(windowText(edit), row.shown) << row.name << " on " << field;
            EXPECT_STREQ(stored, "C:\\before.ini") << row.name << ": a drop changes only the field";
          }
          // What OK then takes.
          SendMessageA(edit, WM_DROPFILES, reinterpret_cast<WPARAM>(makeFileDrop({path("b.ini")})),
                       0);
        },
        IDOK);
    EXPECT_EQ(std::string(stored), path("b.ini")) << field << ": taken at OK";
  }
}

TEST_F(DetailDialog, FileDialogsAreAskedForTheirTitlesFiltersAndFlags) {
  char field[kMapPathSize] = "C:\\maps\\mapjp.ini";
  // Not a real window. The handle is only compared with what ends up in the record, and no file
  // dialog is opened in this test.
  HWND owner = reinterpret_cast<HWND>(0x1234);
  struct Row {
    const char* name;
    bool save;
    DWORD filterIndex;
    const char* title;
    DWORD flags;
  };
  static const Row rows[] = {
      {"open", false, 1, "ファイル名の取得",
       OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY},
      {"save", true, 2, "ファイル作成", OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY},
  };
  // The list is pairs of label and pattern, closed by two zero bytes: the last one written here
  // and the one the compiler adds to the literal. sizeof counts both, and comparing by that length
  // checks the text beyond the first zero, where an ordinary string comparison would stop.
  static const char filter[] = "全て(*.*)\0*.*\0設定ファイル(*.ini)\0*.ini\0";
  for (const Row& row : rows) {
    OPENFILENAMEA record;
    // Filling the record with junk means that a member left unset fails its check. The null
    // pointers expected further down must therefore have been written by fillFileDialogRecord.
    std::memset(&record, 0x5A, sizeof record);
    fillFileDialogRecord(record, owner, field, row.save);
    // The shorter form of the structure, without the members added at its end for Windows 2000.
    EXPECT_EQ(record.lStructSize, static_cast<DWORD>(OPENFILENAME_SIZE_VERSION_400A)) << row.name;
    EXPECT_EQ(record.hwndOwner, owner) << row.name;
    EXPECT_EQ(std::string(record.lpstrFilter, sizeof filter), std::string(filter, sizeof filter))
        << row.name;
    // The index counts from 1: opening starts with all files, saving with the *.ini entry.
    EXPECT_EQ(record.nFilterIndex, row.filterIndex) << row.name;
    // The pointers are compared, not the texts. The file dialog writes its result straight into
    // this buffer, so a chosen file is stored without waiting for OK.
    EXPECT_EQ(record.lpstrFile, field) << row.name << ": the path field itself";
    EXPECT_EQ(record.nMaxFile, 256u) << row.name;
    EXPECT_STREQ(record.lpstrTitle, row.title) << row.name;
    EXPECT_EQ(record.Flags, row.flags) << row.name;
    EXPECT_STREQ(record.lpstrDefExt, "ini") << row.name;
    EXPECT_EQ(record.lpstrCustomFilter, nullptr) << row.name;
    EXPECT_EQ(record.lpstrInitialDir, nullptr) << row.name;
    EXPECT_EQ(record.lpfnHook, nullptr) << row.name;
  }
}

TEST_F(DetailDialog, BrowsingStoresTheChosenFileAtOnceEvenWhenCancelled) {
  startProgram();
  writeFile(path("old.ini"), "");
  writeFile(path("chosen.ini"), "");
  std::strcpy(relayOptions.mapToLocalPath, path("old.ini").c_str());
  std::strcpy(relayOptions.localToMapPath, path("old.ini").c_str());
  // Five steps in the order the windows are expected: the detail dialog, a file dialog, the detail
  // dialog again, a second file dialog, and the detail dialog once more. The steps for the same
  // title are told apart by their place in this order.
  ModalScript script;
  // "..." of 1013, a file chosen; then "..." of 1015, the file dialog cancelled.
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    SendDlgItemMessageA(dialog, IDC_RAGPOS, BM_SETCHECK, BST_UNCHECKED, 0);
    // This text must be lost: browsing works on the stored path and puts that back into the field,
    // whether a file is chosen or not.
    setText(dialog, IDC_MAP_TO_LOCAL_PATH, "typed, not confirmed");
    postClick(dialog, IDC_MAP_TO_LOCAL_BROWSE);
  });
  script.onWindow(u8"ファイル名の取得", [&](HWND box) {
    typeFileName(box, path("chosen.ini"));
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_MAP_TO_LOCAL_PATH), path("chosen.ini"));
    EXPECT_EQ(std::string(relayOptions.mapToLocalPath), path("chosen.ini")) << "stored at once";
    setText(dialog, IDC_LOCAL_TO_MAP_PATH, "typed, not confirmed");
    postClick(dialog, IDC_LOCAL_TO_MAP_BROWSE);
  });
  script.onWindow(u8"ファイル名の取得",
                  [](HWND box) { PostMessageA(box, WM_COMMAND, IDCANCEL, 0); });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), path("old.ini"))
        << "the field shows the stored path again";
    // The whole dialog is cancelled, which makes the checks after the run meaningful: the browsed
    // path survives, while the unticked box has no effect.
    postClick(dialog, IDCANCEL);
  });
  ASSERT_TRUE(runDetailDialog(script)) << script.pending();
  EXPECT_EQ(std::string(relayOptions.mapToLocalPath), path("chosen.ini"))
      << "the chosen file stays after cancel";
  EXPECT_EQ(std::string(relayOptions.localToMapPath), path("old.ini"));
  EXPECT_EQ(relayOptions.kindEnabled[KindRagPos], 1) << "the boxes are not applied";
}

TEST_F(DetailDialog, GenerationWritesTheInvertedTableAndShowsIt) {
  startProgram();
  // The source has a comment line and no line break at its end. The result must drop the comment,
  // swap the two sides of the other lines in their old order, and end its last line properly.
  writeFile(path("mapjp.ini"), "[Map]\r\nprontera=プロンテラ\r\n;note\r\ngeffen=ゲフェン");
  std::strcpy(relayOptions.mapToLocalPath, path("mapjp.ini").c_str());
  ModalScript script;
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    // The table is read from the stored path, not from this field, so text that names no file must
    // not disturb it.
    setText(dialog, IDC_MAP_TO_LOCAL_PATH, "typed, not the source");
    postClick(dialog, IDC_INVERT_MAP_TABLE);
  });
  script.onWindow(u8"ファイル作成", [&](HWND box) {
    typeFileName(box, path("jpmap"));  // the extension is added
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), path("jpmap.ini"));
    postClick(dialog, IDCANCEL);
  });
  ASSERT_TRUE(runDetailDialog(script)) << script.pending();
  EXPECT_EQ(visible(readFile(path("jpmap.ini"))),
            visible("[Map]\r\nプロンテラ=prontera\r\nゲフェン=geffen\r\n"));
  // The new path is stored although the dialog ended with cancel, as it is when browsing.
  EXPECT_EQ(std::string(relayOptions.localToMapPath), path("jpmap.ini"));
}

TEST_F(DetailDialog, GenerationOntoTheSourceAsksToReplaceThenFails) {
  startProgram();
  const std::string source = path("mapjp.ini");
  writeFile(source, "prontera=プロンテラ\r\n");
  std::strcpy(relayOptions.mapToLocalPath, source.c_str());
  std::strcpy(relayOptions.localToMapPath, path("jpmap.ini").c_str());
  std::string prompt, failure;
  ModalScript script;
  script.onWindow(u8"KESTRO - 詳細設定",
                  [](HWND dialog) { postClick(dialog, IDC_INVERT_MAP_TABLE); });
  script.onWindow(u8"ファイル作成", [&](HWND box) {
    typeFileName(box, source);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  // The question whether to replace the file has the same title as the save dialog, which is still
  // open behind it. The test for a Yes button picks out the right one of the two.
  script.onWindow(
      u8"ファイル作成",
      [&](HWND box) {
        // The text is taken before the answer is posted, because the box and its controls are gone
        // afterwards.
        prompt = messageBoxText(box);
        PostMessageA(box, WM_COMMAND, IDYES, 0);
      },
      [](HWND box) { return GetDlgItem(box, IDYES) != nullptr; });
  script.onWindow(u8"エラー", [&](HWND box) {
    failure = messageBoxText(box);
    PostMessageA(box, WM_COMMAND, IDOK, 0);
  });
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    // Field and option part ways after the failure: the field still shows jpmap.ini, while the
    // option already holds the name chosen in the save dialog.
    EXPECT_EQ(itemText(dialog, IDC_LOCAL_TO_MAP_PATH), path("jpmap.ini"))
        << "the field keeps the old path";
    postClick(dialog, IDCANCEL);
  });
  ASSERT_TRUE(runDetailDialog(script)) << script.pending();
  EXPECT_FALSE(prompt.empty()) << "the save dialog asks before replacing";
  EXPECT_EQ(failure, "失敗しました");
  EXPECT_EQ(std::string(relayOptions.localToMapPath), source) << "the chosen name is stored";
  // The refusal must come before the file is opened for writing; otherwise the source would be
  // emptied although the failure was reported.
  EXPECT_EQ(visible(readFile(source)), visible("prontera=プロンテラ\r\n"));
}

// The templates as the resource script builds them, checked through the
// windows the dialog manager makes of them.
class DialogResources : public ShellTest {};

namespace {

// Returning TRUE for WM_INITDIALOG lets the dialog manager set the first focus, and FALSE leaves
// other messages to its default handling. None of the program's own setup runs, so captions and
// states are those of the template.
INT_PTR CALLBACK templateOnlyProc(HWND, UINT message, WPARAM, LPARAM) {
  return message == WM_INITDIALOG;
}

// What the dialog manager asked for when it created each window, before the
// control classes adjust anything (an edit turns its border into a client
// edge, a drop-down list sizes its own list).
struct CreatedAs {
  HWND window;
  RECT rect;  // x, y, width, height in pixels
  LONG style;
  LONG exStyle;
};
// Shared between the hook and the checks, since a hook procedure has no parameter for data of its
// own. It holds the windows of the latest createFromTemplate call.
std::vector<CreatedAs> created;

// HCBT_CREATEWND arrives before the window gets its first creation message, so lpcs still holds
// the requested values. The dialog is recorded along with its controls, and passing the call on
// keeps other hooks working.
LRESULT CALLBACK recordCreation(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    const CREATESTRUCTA* cs = reinterpret_cast<CBT_CREATEWNDA*>(lParam)->lpcs;
    created.push_back({reinterpret_cast<HWND>(wParam), {cs->x, cs->y, cs->cx, cs->cy}, cs->style,
                       static_cast<LONG>(cs->dwExStyle)});
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The pointer leads into `created` and is valid only until the next template is created. Null
// means that the window was not made while the hook was in place.
const CreatedAs* creationOf(HWND window) {
  for (const CreatedAs& c : created)
    if (c.window == window) return &c;
  return nullptr;
}

struct ControlRow {
  int id;  // -1 for a label
  const char* className;
  const char* text;
  int x, y, width, height;
  LONG style;    // bits that must be set
  LONG noStyle;  // bits that must be clear
  LONG exStyle;
};

// Children are walked in sibling order, which for a fresh dialog is the order of the template and
// also the tab order. Moving a control within the resource script therefore fails here, even if
// its position on screen stays the same.
void expectControls(HWND dialog, const ControlRow* rows, size_t count, const char* name) {
  HWND child = GetWindow(dialog, GW_CHILD);
  for (size_t i = 0; i < count; ++i, child = GetWindow(child, GW_HWNDNEXT)) {
    const ControlRow& row = rows[i];
    ASSERT_NE(child, nullptr) << name << ": control " << i << " missing";
    std::string label = std::string(name) + " control " + std::to_string(i) + " (" +
                        std::to_string(row.id) + ")";
    // Control ids in a template have 16 bits, so a label's -1 may come back as 65535. Going
    // through short makes it -1 again.
    EXPECT_EQ(static_cast<int>(static_cast<short>(GetDlgCtrlID(child))), row.id) << label;
    char className[32] = "";
    GetClassNameA(child, className, sizeof className);
    EXPECT_STRCASEEQ(className, row.className) << label;
    // Edits and combo boxes are left out of the text check, so the text given in their rows is not
    // used.
    if (std::strcmp(row.className, "Edit") != 0 && std::strcmp(row.className, "ComboBox") != 0) {
      EXPECT_EQ(visible(windowText(child)), visible(row.text)) << label;
    }
    const CreatedAs* asked = creationOf(child);
    ASSERT_NE(asked, nullptr) << label;
    // Position and size are scaled one by one, as the dialog manager does.
    RECT expected = {row.x, row.y, row.width, row.height};
    // The width is converted as a length and not as a right edge, because the two round
    // differently. With a base width of 6 pixels, x 7 becomes 11 and width 67 becomes 101,
    // together 112, while the edge at 74 would become 111.
    MapDialogRect(dialog, &expected);
    EXPECT_EQ(asked->rect.left, expected.left) << label << ": x";
    EXPECT_EQ(asked->rect.top, expected.top) << label << ": y";
    EXPECT_EQ(asked->rect.right, expected.right) << label << ": width";
    EXPECT_EQ(asked->rect.bottom, expected.bottom) << label << ": height";
    LONG style = asked->style;
    LONG exStyle = asked->exStyle;
    LONG wanted = row.style;
    if (std::strcmp(row.className, "Edit") == 0 && (wanted & WS_BORDER) != 0) {
      // The dialog manager gives a bordered edit the sunken client edge instead.
      EXPECT_TRUE((style & WS_BORDER) != 0 || (exStyle & WS_EX_CLIENTEDGE) != 0) << label;
      // The border was accepted in either form just above, so it is taken out of the bits that the
      // next check demands.
      wanted &= ~WS_BORDER;
    }
    EXPECT_EQ(style & wanted, wanted) << label;
    EXPECT_EQ(style & row.noStyle, 0) << label;
    EXPECT_EQ(exStyle & row.exStyle, row.exStyle) << label;
  }
  // The walk has to end exactly at the last row, so a control added to the template needs a row
  // too.
  EXPECT_EQ(child, nullptr) << name << ": more controls than listed";
}

void expectDialog(HWND dialog, const char* caption, int width, int height, LONG style,
                  const char* name) {
  ASSERT_NE(dialog, nullptr) << name;
  EXPECT_EQ(windowText(dialog), caption) << name;
  // The size in the template is in dialog units and describes the client area, so it is converted
  // and compared with GetClientRect, without caption and frame.
  RECT expected = {0, 0, width, height};
  MapDialogRect(dialog, &expected);
  EXPECT_FALSE(GetWindowLongPtrA(dialog, GWL_STYLE) & WS_VISIBLE)
      << name << ": shown only when asked";
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, expected.right) << name;
  // A menu bar takes its height from the window, so the client height is compared only for dialogs
  // without one.
  if (GetMenu(dialog) == nullptr) {
    EXPECT_EQ(client.bottom, expected.bottom) << name;
  }
  LONG actual = static_cast<LONG>(GetWindowLongPtrA(dialog, GWL_STYLE));
  EXPECT_EQ(actual & style, style) << name;
  LOGFONTA font{};
  GetObjectA(reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_STREQ(font.lfFaceName, "ＭＳ Ｐゴシック") << name;
  HDC screen = GetDC(nullptr);
  // A negative height asks for the character height without internal leading. At 96 dots per inch,
  // 9 points give -(9 * 96 / 72) = -12.
  EXPECT_EQ(font.lfHeight, -MulDiv(9, GetDeviceCaps(screen, LOGPIXELSY), 72)) << name;
  ReleaseDC(nullptr, screen);
}

// The list is cleared first and the hook covers only this thread and only the creation, so
// `created` describes this one dialog. The caller destroys the window that is returned.
HWND createFromTemplate(int id, HWND owner) {
  created.clear();
  HHOOK hook = SetWindowsHookExA(WH_CBT, recordCreation, nullptr, GetCurrentThreadId());
  HWND dialog =
      CreateDialogParamA(shell.instanceHandle, MAKEINTRESOURCEA(id), owner, templateOnlyProc, 0);
  UnhookWindowsHookEx(hook);
  return dialog;
}

constexpr LONG kEditBorder = WS_BORDER | WS_TABSTOP;

}  // namespace

TEST_F(DialogResources, SettingsDialogTemplate) {
  HWND dialog = createFromTemplate(IDD_SETTINGS, nullptr);
  expectDialog(dialog, "KESTRO - 設定", 171, 63,
               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFOREGROUND,
               "110");
  // The rows follow the template's order. The last three values are the style bits required, the
  // style bits forbidden and the extended style. Only 閉じる may be the default button, the address
  // field is skipped by Tab, and the version field must be created invisible.
  static const ControlRow rows[] = {
      {IDC_START_STOP, "Button", "サーバー起動", 7, 23, 67, 14, WS_TABSTOP, BS_DEFPUSHBUTTON, 0},
      {IDC_PORT, "Edit", "", 137, 7, 28, 12, ES_NUMBER | ES_RIGHT | kEditBorder, ES_READONLY, 0},
      {IDC_CLIENT_LIMIT, "Edit", "", 137, 23, 28, 12, ES_NUMBER | ES_RIGHT | kEditBorder,
       ES_READONLY, 0},
      {-1, "Static", "ポート：", 110, 9, 24, 8, 0, 0, 0},
      {-1, "Static", "最大接続人数：", 87, 25, 48, 8, 0, 0, 0},
      {IDC_HOST_ADDRESS, "Edit", "", 7, 7, 66, 12, ES_READONLY | WS_BORDER, WS_TABSTOP, 0},
      {IDC_DETAIL_SETTINGS, "Button", "詳細設定", 58, 43, 53, 13, WS_TABSTOP, BS_DEFPUSHBUTTON, 0},
      {IDC_CLOSE, "Button", "閉じる", 115, 43, 50, 13, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0},
      {IDC_VERSION, "Edit", "", 7, 45, 49, 11, ES_READONLY, WS_VISIBLE, 0},
  };
  expectControls(dialog, rows, sizeof rows / sizeof rows[0], "110");
  DestroyWindow(dialog);
}

TEST_F(DialogResources, DetailDialogTemplate) {
  HWND dialog = createFromTemplate(IDD_DETAIL, nullptr);
  expectDialog(dialog, "KESTRO - 詳細設定", 187, 121,
               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, "111");
  LONG style = static_cast<LONG>(GetWindowLongPtrA(dialog, GWL_STYLE));
  // Checked on its own because expectDialog only tests for bits that are set and would not notice
  // an extra one.
  EXPECT_EQ(style & DS_CENTER, 0) << "placed at 0,0, not centred";
  constexpr LONG check = BS_AUTOCHECKBOX | WS_TABSTOP;
  // The values are exact, including small differences such as the widths 123 and 122 of the two
  // path fields. Those two alone must accept dropped files. The combo box's 46 units include its
  // opened list, and the size compared is the one requested at creation.
  static const ControlRow rows[] = {
      {IDOK, "Button", "OK", 131, 7, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 0},
      {IDCANCEL, "Button", "ｷｬﾝｾﾙ", 131, 24, 50, 14, WS_TABSTOP, BS_DEFPUSHBUTTON, 0},
      {IDC_MUTUAL_CONNECTION, "Button", "相互接続をする", 50, 7, 67, 8, check, 0, 0},
      {IDC_ROGPS, "Button", "RO-GPS", 9, 7, 41, 8, check, 0, 0},
      {IDC_RAGPOS, "Button", "ラグポジ", 9, 19, 39, 8, check, 0, 0},
      {IDC_ACONAVI, "Button", "アコナビ", 9, 31, 38, 8, check, 0, 0},
      {IDC_MAP_TO_LOCAL_PATH, "Edit", "", 7, 59, 123, 12, kEditBorder, 0, WS_EX_ACCEPTFILES},
      {IDC_MAP_TO_LOCAL_BROWSE, "Button", "...", 131, 59, 10, 11, WS_TABSTOP, 0, 0},
      {IDC_LOCAL_TO_MAP_PATH, "Edit", "", 7, 85, 122, 12, kEditBorder, 0, WS_EX_ACCEPTFILES},
      {IDC_LOCAL_TO_MAP_BROWSE, "Button", "...", 131, 85, 10, 11, WS_TABSTOP, 0, 0},
      {IDC_MAP_TO_LOCAL_SECTION, "Edit", "", 150, 59, 23, 12, kEditBorder, 0, 0},
      {IDC_LOCAL_TO_MAP_SECTION, "Edit", "", 150, 85, 23, 12, kEditBorder, 0, 0},
      {-1, "Static", "マップ変換ファイル（正式名→日本語名）", 7, 50, 123, 8, 0, 0, 0},
      {-1, "Static", "マップ変換ファイル（日本語名→正式名）", 7, 76, 123, 8, 0, 0, 0},
      {IDC_INVERT_MAP_TABLE, "Button", "正式名→日本語名ファイルから作成する", 20, 97, 132, 12,
       WS_TABSTOP, 0, 0},
      {IDC_LOG_MODE, "ComboBox", "", 50, 22, 71, 46, CBS_DROPDOWNLIST | CBS_SORT | WS_TABSTOP, 0,
       0},
      {-1, "Static", "  [", 141, 61, 7, 8, 0, 0, 0},
      {-1, "Static", "  [", 141, 87, 7, 8, 0, 0, 0},
      {-1, "Static", "]", 174, 61, 7, 8, 0, 0, 0},
      {-1, "Static", "]", 174, 87, 7, 8, 0, 0, 0},
  };
  expectControls(dialog, rows, sizeof rows / sizeof rows[0], "111");
  DestroyWindow(dialog);
}

TEST_F(DialogResources, DebugWindowTemplateAndItsMenu) {
  HWND dialog = createFromTemplate(IDD_DEBUG, nullptr);
  expectDialog(dialog, "KESTRO_DEBUG_WINDOW", 334, 139,
               WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER,
               "101");
  // One edit fills the whole client area of 334 by 139 units. The height of the dialog itself is
  // not compared here because it has a menu.
  static const ControlRow rows[] = {
      {IDC_DEBUG_TEXT, "Edit", "", 0, 0, 334, 139,
       ES_MULTILINE | ES_READONLY | ES_WANTRETURN | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 0, 0},
  };
  expectControls(dialog, rows, 1, "101");
  HMENU menu = GetMenu(dialog);
  ASSERT_NE(menu, nullptr) << "menu 103 on the bar";
  ASSERT_EQ(GetMenuItemCount(menu), 2);
  static const struct {
    UINT id;
    const char* text;
  } items[] = {{40004, "終了"}, {40005, "送信ログをログファイルに保存"}};
  for (int i = 0; i < 2; ++i) {
    // GetMenuItemID returns -1 for an entry that opens a submenu, so a matching id also proves
    // that the entry is a plain command.
    EXPECT_EQ(GetMenuItemID(menu, i), items[i].id) << i << ": a command directly on the bar";
    char text[64] = "";
    GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
    EXPECT_STREQ(text, items[i].text) << i;
  }
  DestroyWindow(dialog);
}
