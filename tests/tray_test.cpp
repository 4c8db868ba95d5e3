// The tray icon's mouse messages, sent to the real main window as the shell
// sends them.
#include <optional>
#include <string>
#include <vector>

#include "relay/client.h"
#include "relay/router.h"
#include "relay/server.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"

namespace {

void trayMouse(UINT mouseMessage) {
  SendMessageA(shell.mainWindow, kTrayMessage, 0, static_cast<LPARAM>(mouseMessage));
}

bool shown(HWND window) { return window != nullptr && IsWindowVisible(window); }

// Every settings dialog of this thread, shown or not.
std::vector<HWND> settingsDialogs() {
  std::vector<HWND> found;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM list) {
        if (windowText(window) == "KESTRO - 設定")
          reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

struct MenuItem {
  UINT id;
  std::string text;
};

std::vector<MenuItem> itemsOf(HMENU menu) {
  std::vector<MenuItem> items;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    char text[64] = "";
    GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
    items.push_back({GetMenuItemID(menu, i), text});
  }
  return items;
}

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value KESTRO of the current user's Run key: its text, or nullopt when
// there is none.
std::optional<std::string> runValue() {
  char value[1024];
  DWORD size = sizeof value;
  DWORD type = 0;
  if (RegGetValueA(HKEY_CURRENT_USER, kRunKey, "KESTRO", RRF_RT_ANY, &type, value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  return std::string(value);
}

void setRunValue(const std::optional<std::string>& value) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    ADD_FAILURE() << "the Run key cannot be opened";
    return;
  }
  if (value)
    RegSetValueExA(key, "KESTRO", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>(value->size() + 1));
  else
    RegDeleteValueA(key, "KESTRO");
  RegCloseKey(key);
}

// This program's path in quotes, as Windows must be given it.
std::string quotedOwnPath() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, sizeof path);
  return "\"" + std::string(path, length) + "\"";
}

}  // namespace

class TrayIcon : public ShellTest {};

TEST_F(TrayIcon, DoubleClickOpensTheSettingsDialogOrInDebugModeTheDebugWindow) {
  startProgram();
  struct Row {
    const char* name;
    int debugMode;
  };
  static const Row rows[] = {{"debug mode off", 0}, {"debug mode on", 1}};
  for (const Row& row : rows) {
    relayOptions.debugMode = row.debugMode;
    trayMouse(WM_LBUTTONDBLCLK);
    EXPECT_EQ(shown(shell.settingsDialog), row.debugMode == 0) << row.name;
    EXPECT_EQ(shown(shell.debugWindow), row.debugMode != 0) << row.name;
    if (shell.settingsDialog != nullptr) DestroyWindow(shell.settingsDialog);
    if (shell.debugWindow != nullptr) DestroyWindow(shell.debugWindow);
    shell.settingsDialog = nullptr;
    shell.debugWindow = nullptr;
  }
}

TEST_F(TrayIcon, RightButtonReleaseShowsTheTrayMenu) {
  startProgram();
  struct Row {
    const char* name;
    WPARAM key;  // 0: the menu is dismissed
    bool settingsOpen;
    bool programEnded;
  };
  // Exit last: it ends the program.
  static const Row rows[] = {
      {"dismissed", 0, false, false},
      {"設定(&S) chosen", 's', true, false},
      {"終了(&X) chosen", 'x', false, true},
  };
  for (const Row& row : rows) {
    std::vector<MenuItem> items;
    ModalScript script;
    script.onWindowOfClass("#32768", [&](HWND menuWindow) {
      items = itemsOf(reinterpret_cast<HMENU>(SendMessageA(menuWindow, MN_GETHMENU, 0, 0)));
      if (row.key == 0)
        EndMenu();
      else
        PostMessageA(shell.mainWindow, WM_CHAR, row.key, 0);
    });
    ASSERT_TRUE(script.run([] { trayMouse(WM_RBUTTONUP); })) << row.name << ": no menu";
    ASSERT_EQ(items.size(), 3u) << row.name;
    EXPECT_EQ(items[0].id, 40001u) << row.name;
    EXPECT_EQ(items[0].text, "設定(&S)") << row.name;
    EXPECT_EQ(items[1].id, 40003u) << row.name;
    EXPECT_EQ(items[1].text, "Windowsの起動時に開始") << row.name;
    EXPECT_EQ(items[2].id, 40002u) << row.name;
    EXPECT_EQ(items[2].text, "終了(&X)") << row.name;
    pumpFor(100);
    EXPECT_EQ(shown(shell.settingsDialog), row.settingsOpen) << row.name;
    EXPECT_EQ(IsWindow(shell.mainWindow) == 0, row.programEnded) << row.name;
    if (shell.settingsDialog != nullptr) DestroyWindow(shell.settingsDialog);
    shell.settingsDialog = nullptr;
  }
}

// 「接続先をコピー」 is in the menu only while the router has given an
// address, and puts address:port on the clipboard.
TEST_F(TrayIcon, CopyTheAddressIsOfferedOnlyWhileThereIsOne) {
  startProgram();
  for (bool mapped : {false, true}) {
    router.view = RouterView{};
    if (mapped) {
      router.view.shown = kRouterMapped;
      router.view.externalAddress = 0xCB007107;
      router.view.externalPort = 40001;
    }
    std::vector<MenuItem> items;
    ModalScript script;
    script.onWindowOfClass("#32768", [&](HWND menuWindow) {
      items = itemsOf(reinterpret_cast<HMENU>(SendMessageA(menuWindow, MN_GETHMENU, 0, 0)));
      EndMenu();
    });
    ASSERT_TRUE(script.run([] { trayMouse(WM_RBUTTONUP); })) << mapped;
    bool offered = false;
    for (const MenuItem& item : items)
      if (item.id == IDM_COPY_ADDRESS) offered = item.text == "接続先をコピー";
    EXPECT_EQ(offered, mapped);
    EXPECT_EQ(items.size(), mapped ? 4u : 3u);
  }
  SendMessageA(shell.mainWindow, WM_COMMAND, IDM_COPY_ADDRESS, 0);
  ASSERT_TRUE(OpenClipboard(shell.mainWindow));
  HANDLE data = GetClipboardData(CF_TEXT);
  std::string copied = data != nullptr ? static_cast<const char*>(GlobalLock(data)) : "";
  if (data != nullptr) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(copied, "203.0.113.7:40001");
  router.view = RouterView{};
}

TEST_F(TrayIcon, OtherMouseMessagesDoNothing) {
  startProgram();
  static const struct {
    const char* name;
    UINT message;
  } rows[] = {
      {"left click", WM_LBUTTONDOWN}, {"left release", WM_LBUTTONUP},
      {"right press", WM_RBUTTONDOWN}, {"right double click", WM_RBUTTONDBLCLK},
      {"middle click", WM_MBUTTONUP}, {"mouse move", WM_MOUSEMOVE},
  };
  for (int debugMode : {0, 1}) {
    relayOptions.debugMode = debugMode;
    for (const auto& row : rows) {
      trayMouse(row.message);
      EXPECT_EQ(shell.settingsDialog, nullptr) << row.name << ", debug " << debugMode;
      EXPECT_EQ(shell.debugWindow, nullptr) << row.name << ", debug " << debugMode;
    }
  }
}

// The settings dialog is disabled under its modal detail dialog, so asking
// for the settings then makes a second one, which becomes the remembered one.
TEST_F(TrayIcon, SettingsAskedForWhileTheDetailDialogIsUpOpenASecondSettingsDialog) {
  startProgram();
  struct Row {
    const char* name;
    void (*ask)();
  };
  static const Row rows[] = {
      {"tray double click", [] { trayMouse(WM_LBUTTONDBLCLK); }},
      {"tray menu settings",
       [] { SendMessageA(shell.mainWindow, WM_COMMAND, IDM_SETTINGS, 0); }},
  };
  for (const Row& row : rows) {
    HWND first = openSettingsDialog();
    std::vector<HWND> whileDetail;
    HWND rememberedWhileDetail = nullptr;
    bool secondShown = false;
    ModalScript script;
    script.onWindow(u8"KESTRO - 詳細設定", [&](HWND detail) {
      row.ask();
      whileDetail = settingsDialogs();
      rememberedWhileDetail = shell.settingsDialog;
      secondShown = shown(shell.settingsDialog);
      PostMessageA(GetDlgItem(detail, IDCANCEL), BM_CLICK, 0, 0);
    });
    ASSERT_TRUE(runDetailDialog(script)) << row.name << ": " << script.pending();
    EXPECT_EQ(2u, whileDetail.size()) << row.name;
    EXPECT_NE(first, rememberedWhileDetail) << row.name << ": the new dialog is remembered";
    EXPECT_TRUE(secondShown) << row.name;
    EXPECT_EQ(rememberedWhileDetail, shell.settingsDialog) << row.name;
    EXPECT_TRUE(IsWindowEnabled(first)) << row.name << ": enabled again after the detail dialog";
    for (HWND dialog : settingsDialogs()) DestroyWindow(dialog);
  }
}

// The debug window is replaced only when it is gone (or disabled): a hidden
// one is shown again, the same window.
TEST_F(TrayIcon, TheDebugWindowIsMadeAgainOnlyOnceItIsGone) {
  startProgram();
  relayOptions.debugMode = 1;
  trayMouse(WM_LBUTTONDBLCLK);
  HWND first = shell.debugWindow;
  ASSERT_TRUE(shown(first));
  ShowWindow(first, SW_HIDE);
  trayMouse(WM_LBUTTONDBLCLK);
  EXPECT_EQ(first, shell.debugWindow) << "a hidden window is shown again";
  EXPECT_TRUE(shown(first));
  EnableWindow(first, FALSE);
  trayMouse(WM_LBUTTONDBLCLK);
  EXPECT_NE(first, shell.debugWindow) << "a disabled window is replaced";
  EXPECT_TRUE(shown(shell.debugWindow));
  DestroyWindow(first);
  HWND second = shell.debugWindow;
  DestroyWindow(second);
  trayMouse(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(shown(shell.debugWindow)) << "a destroyed window is made again";
  DestroyWindow(shell.debugWindow);
}

// The menu's 「Windowsの起動時に開始」 shows and changes the current user's
// Run key, which the player may also have changed outside the program.
TEST_F(TrayIcon, StartWithWindowsFollowsAndChangesTheRunKey) {
  startProgram();
  // The prefix's own value comes back however the test ends.
  struct Restore {
    std::optional<std::string> value = runValue();
    ~Restore() { setRunValue(value); }
  } restore;
  const std::string own = quotedOwnPath();
  const std::string unquoted = own.substr(1, own.size() - 2);
  std::string upper = own;
  CharUpperA(upper.data());
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // the value before the menu opens
    bool checked;
    std::optional<std::string> afterChoice;
  };
  const Row rows[] = {
      {"no value", std::nullopt, false, own},
      {"this program, quoted", own, true, std::nullopt},
      {"this program in other letter case", upper, true, std::nullopt},
      {"this program without quotes", unquoted, false, own},
      {"another copy", std::string("\"C:\\Other\\KESTRO\\kestro.exe\""), false, own},
  };
  for (const Row& row : rows) {
    setRunValue(row.stored);
    UINT state = 0;
    ModalScript script;
    script.onWindowOfClass("#32768", [&](HWND menuWindow) {
      HMENU menu = reinterpret_cast<HMENU>(SendMessageA(menuWindow, MN_GETHMENU, 0, 0));
      state = GetMenuState(menu, IDM_START_WITH_WINDOWS, MF_BYCOMMAND);
      // The item has no mnemonic: the second item, by the keyboard.
      PostMessageA(shell.mainWindow, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageA(shell.mainWindow, WM_KEYDOWN, VK_DOWN, 0);
      PostMessageA(shell.mainWindow, WM_KEYDOWN, VK_RETURN, 0);
    });
    ASSERT_TRUE(script.run([] { trayMouse(WM_RBUTTONUP); })) << row.name << ": no menu";
    pumpFor(100);
    EXPECT_NE(state, static_cast<UINT>(-1)) << row.name << ": no such item";
    EXPECT_EQ((state & MF_CHECKED) != 0, row.checked) << row.name;
    EXPECT_EQ(runValue(), row.afterChoice) << row.name;
  }
}
