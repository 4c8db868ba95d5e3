// The settings dialog, created from the real resources under Wine and driven
// by messages.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "message_box_watch.h"
#include "relay/client.h"
#include "relay/messages.h"
#include "relay/router.h"
#include "relay/server.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"

namespace {

std::string number(long long value) { return std::to_string(value); }

bool isDottedAddress(const std::string& text) {
  unsigned a, b, c, d;
  char end;
  return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a < 256 &&
         b < 256 && c < 256 && d < 256;
}

// A listener of our own, holding a port so the server cannot have it.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<u_short>(port));
    held_ = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(socket_, 1) == 0;
  }
  ~PortHolder() { closesocket(socket_); }
  bool held() const { return held_; }

 private:
  SOCKET socket_;
  bool held_ = false;
};

}  // namespace

class SettingsDialog : public ShellTest {};

TEST_F(SettingsDialog, ShowsTheValuesInUseAndTheServerState) {
  int port = freePort();
  startProgram("[set]\r\nport=" + number(port) + "\r\nmaxsocket=7\r\n");
  struct Row {
    const char* name;
    bool running;
  };
  static const Row rows[] = {{"server running", true}, {"server stopped", false}};
  for (const Row& row : rows) {
    if (!row.running) stopServer();
    HWND dialog = openSettingsDialog();
    ASSERT_TRUE(IsWindowVisible(dialog)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_PORT), number(port)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_CLIENT_LIMIT), "7") << row.name;
    EXPECT_EQ(enabled(dialog, IDC_PORT), !row.running) << row.name;
    EXPECT_EQ(enabled(dialog, IDC_CLIENT_LIMIT), !row.running) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_START_STOP), row.running ? "サーバー停止" : "サーバー起動")
        << row.name;
    EXPECT_EQ(itemText(dialog, IDC_VERSION), "KESTRO 0.5β") << row.name;
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, IDC_VERSION))) << row.name;
    std::string host = itemText(dialog, IDC_HOST_ADDRESS);
    EXPECT_TRUE(isDottedAddress(host) || host == "名前解決できません" || host == "アドレスなし")
        << row.name << ": " << visible(host);
    DestroyWindow(dialog);
  }
}

TEST_F(SettingsDialog, HostAddressFieldSaysWhenThereIsNoAddress) {
  char first[4] = {static_cast<char>(192), static_cast<char>(168), 0, static_cast<char>(255)};
  char* oneAddress[] = {first, nullptr};
  char* noAddress[] = {nullptr};
  hostent resolved{};
  resolved.h_addrtype = AF_INET;
  resolved.h_length = 4;
  resolved.h_addr_list = oneAddress;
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
    std::memset(out, 'x', sizeof out);
    formatHostAddress(row.host, out, sizeof out);
    EXPECT_STREQ(out, row.shown) << row.name;
  }
}

TEST_F(SettingsDialog, StartsWithTheTypedValuesAndStopsAgain) {
  int first = freePort();
  startProgram("[set]\r\nport=" + number(first) + "\r\nmaxsocket=5\r\n");
  HWND dialog = openSettingsDialog();
  click(dialog, IDC_START_STOP);
  ASSERT_FALSE(serverRunning()) << "the button stops the running server";
  EXPECT_TRUE(enabled(dialog, IDC_PORT));
  EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー起動");

  int port = freePort();
  struct Row {
    const char* name;
    std::string portText;
    std::string limitText;
    int listensOn;  // -1: a port the system chose
    int storedPort;
    int limit;
    std::string limitShown;  // the field's text while the server runs
  };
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
    click(dialog, IDC_START_STOP);
    ASSERT_TRUE(serverRunning()) << row.name;
    if (row.listensOn >= 0) {
      EXPECT_EQ(localPort(server.listener), row.listensOn) << row.name;
    } else {
      EXPECT_NE(localPort(server.listener), 0) << row.name;
    }
    EXPECT_EQ(relayOptions.port, row.storedPort) << row.name;
    EXPECT_EQ(relayOptions.maxClients, row.limit) << row.name;
    EXPECT_EQ(server.slotCount, row.limit) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_CLIENT_LIMIT), row.limitShown)
        << row.name << ": the field shows the limit served";
    EXPECT_FALSE(enabled(dialog, IDC_PORT)) << row.name;
    EXPECT_FALSE(enabled(dialog, IDC_CLIENT_LIMIT)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー停止") << row.name;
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

    click(dialog, IDC_START_STOP);
    EXPECT_FALSE(serverRunning()) << row.name;
    EXPECT_TRUE(enabled(dialog, IDC_PORT)) << row.name;
    EXPECT_TRUE(enabled(dialog, IDC_CLIENT_LIMIT)) << row.name;
    EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー起動") << row.name;
  }
  std::string log = closeLogAndRead();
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
  const int kExclusiveAddressUse = static_cast<int>(~SO_REUSEADDR);
  BOOL exclusive = TRUE;
  int length = sizeof exclusive;
  ASSERT_EQ(getsockopt(static_cast<SOCKET>(server.listener), SOL_SOCKET, kExclusiveAddressUse,
                       reinterpret_cast<char*>(&exclusive), &length),
            0);
  EXPECT_FALSE(exclusive) << "the listener claims the port for itself";

  SOCKET clients[3];
  for (SOCKET& client : clients) client = connectToServer();
  ASSERT_TRUE(pumpUntil([] { return server.connectedCount == 3; }));
  HWND dialog = openSettingsDialog();
  click(dialog, IDC_START_STOP);
  ASSERT_FALSE(serverRunning());
  click(dialog, IDC_START_STOP);
  ASSERT_TRUE(serverRunning()) << "the same port is taken again at once";
  EXPECT_EQ(localPort(server.listener), port);
  EXPECT_EQ(itemText(dialog, IDC_START_STOP), "サーバー停止");

  SOCKET again = connectToServer();
  EXPECT_TRUE(pumpUntil([] { return server.connectedCount == 1; })) << "it takes clients again";
  closesocket(again);
  for (SOCKET client : clients) closesocket(client);
  std::string log = closeLogAndRead();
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
  PortHolder holder(taken);
  ASSERT_TRUE(holder.held());
  setText(dialog, IDC_PORT, number(taken));
  setText(dialog, IDC_CLIENT_LIMIT, "9");
  MessageBoxWatch watch;
  click(dialog, IDC_START_STOP);
  std::vector<SeenMessageBox> boxes = watch.finish();

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, utf8(u8"ローカルアドレスとソケット関連付けに失敗。"));
  EXPECT_FALSE(serverRunning());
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
  static const Row rows[] = {
      {"Esc key, through the message loop's dialog keys",
       [](HWND dialog) {
         HWND focus = GetDlgItem(dialog, IDC_START_STOP);
         SetFocus(focus);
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
    if (row.staysOpen) DestroyWindow(dialog);
  }
  // A later opening builds the dialog afresh from the current values.
  relayOptions.maxClients = 8;
  stopServer();
  HWND again = openSettingsDialog();
  ASSERT_TRUE(IsWindow(again));
  EXPECT_EQ(itemText(again, IDC_CLIENT_LIMIT), "8");
  EXPECT_TRUE(enabled(again, IDC_PORT));
}

TEST_F(SettingsDialog, OpeningWhileItIsOpenBringsTheSameDialogForward) {
  startProgram();
  HWND dialog = openSettingsDialog();
  ShowWindow(dialog, SW_HIDE);
  EXPECT_EQ(openSettingsDialog(), dialog);
  EXPECT_TRUE(IsWindowVisible(dialog));
}

namespace {

// The router's calls for a test with no network at all: every socket the
// router client asks for is refused and counted, so nothing ever reaches a
// network, and the clock stands still.
int routerOpens;
long long stillClock() { return 1000; }
SocketHandle refuseDatagram(bool* later) {
  if (later != nullptr) *later = false;
  ++routerOpens;
  return kNoSocket;
}
SocketHandle refuseConnection(uint32_t, uint16_t, bool* later) { return refuseDatagram(later); }
int noGateway(uint32_t*) { return kErr; }

class SettingsDialogRouter : public ShellTest {
 protected:
  void SetUp() override {
    saved_ = routerCalls;
    routerCalls.clockSeconds = stillClock;
    routerCalls.openDatagram = refuseDatagram;
    routerCalls.openConnection = refuseConnection;
    routerCalls.defaultGateway = noGateway;
    routerOpens = 0;
    ShellTest::SetUp();
  }
  void TearDown() override {
    ShellTest::TearDown();
    routerCalls = saved_;
  }
  RouterCalls saved_;
};

}  // namespace

// The check box is the setting upnp: shown as loaded, fixed while the server
// runs, read when the server starts from the dialog.
TEST_F(SettingsDialogRouter, TheCheckBoxIsReadWhenTheServerStarts) {
  startProgram("[set]\r\nport=" + number(freePort()) + "\r\nupnp=1\r\n");
  EXPECT_GT(routerOpens, 0) << "the start-up asks the router";
  HWND dialog = openSettingsDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_UPNP), static_cast<UINT>(BST_CHECKED));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_UPNP))) << "fixed while serving";
  EXPECT_EQ(itemText(dialog, IDC_EXTERNAL_ADDRESS), kRouterLineAsking);

  click(dialog, IDC_START_STOP);  // stop
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_UPNP)));
  EXPECT_EQ(itemText(dialog, IDC_EXTERNAL_ADDRESS), kRouterLineOff);
  CheckDlgButton(dialog, IDC_UPNP, BST_UNCHECKED);
  int before = routerOpens;
  click(dialog, IDC_START_STOP);  // start, without the router
  EXPECT_EQ(relayOptions.upnp, 0);
  EXPECT_EQ(routerOpens, before) << "nothing asked of any router";
  EXPECT_EQ(itemText(dialog, IDC_EXTERNAL_ADDRESS), kRouterLineOff);

  click(dialog, IDC_START_STOP);
  CheckDlgButton(dialog, IDC_UPNP, BST_CHECKED);
  click(dialog, IDC_START_STOP);
  EXPECT_EQ(relayOptions.upnp, 1);
  EXPECT_GT(routerOpens, before);

  // What the router gave shows in the line, as the tray tip shows it.
  router.view.shown = kRouterMapped;
  router.view.externalAddress = 0xCB007107;
  router.view.externalPort = 5963;
  updateTrayIcon();
  EXPECT_EQ(itemText(dialog, IDC_EXTERNAL_ADDRESS), "外部 203.0.113.7:5963");
  router.view = RouterView{};
}
