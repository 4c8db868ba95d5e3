// The dialog resources: the settings dialog, the detail settings dialog and
// the debug window as the resource script builds them.
#include <cstring>
#include <string>
#include <vector>

#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"

// The templates as the resource script builds them, checked through the
// windows the dialog manager makes of them.
class DialogResources : public ShellTest {};

namespace {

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
std::vector<CreatedAs> created;

LRESULT CALLBACK recordCreation(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    const CREATESTRUCTA* cs = reinterpret_cast<CBT_CREATEWNDA*>(lParam)->lpcs;
    created.push_back({reinterpret_cast<HWND>(wParam), {cs->x, cs->y, cs->cx, cs->cy}, cs->style,
                       static_cast<LONG>(cs->dwExStyle)});
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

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

void expectControls(HWND dialog, const ControlRow* rows, size_t count, const char* name) {
  HWND child = GetWindow(dialog, GW_CHILD);
  for (size_t i = 0; i < count; ++i, child = GetWindow(child, GW_HWNDNEXT)) {
    const ControlRow& row = rows[i];
    ASSERT_NE(child, nullptr) << name << ": control " << i << " missing";
    std::string label = std::string(name) + " control " + std::to_string(i) + " (" +
                        std::to_string(row.id) + ")";
    EXPECT_EQ(static_cast<int>(static_cast<short>(GetDlgCtrlID(child))), row.id) << label;
    char className[32] = "";
    GetClassNameA(child, className, sizeof className);
    EXPECT_STRCASEEQ(className, row.className) << label;
    if (std::strcmp(row.className, "Edit") != 0 && std::strcmp(row.className, "ComboBox") != 0) {
      EXPECT_EQ(visible(windowText(child)), visible(row.text)) << label;
    }
    const CreatedAs* asked = creationOf(child);
    ASSERT_NE(asked, nullptr) << label;
    // Position and size are scaled one by one, as the dialog manager does.
    RECT expected = {row.x, row.y, row.width, row.height};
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
      wanted &= ~WS_BORDER;
    }
    EXPECT_EQ(style & wanted, wanted) << label;
    EXPECT_EQ(style & row.noStyle, 0) << label;
    EXPECT_EQ(exStyle & row.exStyle, row.exStyle) << label;
  }
  EXPECT_EQ(child, nullptr) << name << ": more controls than listed";
}

void expectDialog(HWND dialog, const char* caption, int width, int height, LONG style,
                  const char* name) {
  ASSERT_NE(dialog, nullptr) << name;
  EXPECT_EQ(windowText(dialog), caption) << name;
  RECT expected = {0, 0, width, height};
  MapDialogRect(dialog, &expected);
  EXPECT_FALSE(GetWindowLongPtrA(dialog, GWL_STYLE) & WS_VISIBLE)
      << name << ": shown only when asked";
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, expected.right) << name;
  if (GetMenu(dialog) == nullptr) {
    EXPECT_EQ(client.bottom, expected.bottom) << name;
  }
  LONG actual = static_cast<LONG>(GetWindowLongPtrA(dialog, GWL_STYLE));
  EXPECT_EQ(actual & style, style) << name;
  LOGFONTA font{};
  GetObjectA(reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_STREQ(font.lfFaceName, "ＭＳ Ｐゴシック") << name;
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(font.lfHeight, -MulDiv(9, GetDeviceCaps(screen, LOGPIXELSY), 72)) << name;
  ReleaseDC(nullptr, screen);
}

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
  expectDialog(dialog, "KESTRO - 設定", 171, 91,
               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFOREGROUND,
               "110");
  static const ControlRow rows[] = {
      {IDC_START_STOP, "Button", "サーバー起動", 7, 23, 67, 14, WS_TABSTOP, BS_DEFPUSHBUTTON, 0},
      {IDC_PORT, "Edit", "", 137, 7, 28, 12, ES_NUMBER | ES_RIGHT | kEditBorder, ES_READONLY, 0},
      {IDC_CLIENT_LIMIT, "Edit", "", 137, 23, 28, 12, ES_NUMBER | ES_RIGHT | kEditBorder,
       ES_READONLY, 0},
      {-1, "Static", "ポート：", 110, 9, 24, 8, 0, 0, 0},
      {-1, "Static", "最大接続人数：", 87, 25, 48, 8, 0, 0, 0},
      {IDC_HOST_ADDRESS, "Edit", "", 7, 7, 66, 12, ES_READONLY | WS_BORDER, WS_TABSTOP, 0},
      // The router: its switch beside the port's fields, and what it gave.
      {IDC_UPNP, "Button", "ルーターのポートを自動で開く(UPnP)", 7, 41, 158, 10,
       BS_AUTOCHECKBOX | WS_TABSTOP, 0, 0},
      {IDC_EXTERNAL_ADDRESS, "Edit", "", 7, 53, 158, 12, ES_READONLY | WS_BORDER, WS_TABSTOP, 0},
      {IDC_DETAIL_SETTINGS, "Button", "詳細設定", 58, 71, 53, 13, WS_TABSTOP, BS_DEFPUSHBUTTON, 0},
      {IDC_CLOSE, "Button", "閉じる", 115, 71, 50, 13, WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0},
      {IDC_VERSION, "Edit", "", 7, 73, 49, 11, ES_READONLY, WS_VISIBLE, 0},
  };
  expectControls(dialog, rows, sizeof rows / sizeof rows[0], "110");
  DestroyWindow(dialog);
}

TEST_F(DialogResources, DetailDialogTemplate) {
  HWND dialog = createFromTemplate(IDD_DETAIL, nullptr);
  expectDialog(dialog, "KESTRO - 詳細設定", 187, 121,
               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, "111");
  LONG style = static_cast<LONG>(GetWindowLongPtrA(dialog, GWL_STYLE));
  EXPECT_EQ(style & DS_CENTER, 0) << "placed at 0,0, not centred";
  constexpr LONG check = BS_AUTOCHECKBOX | WS_TABSTOP;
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
    EXPECT_EQ(GetMenuItemID(menu, i), items[i].id) << i << ": a command directly on the bar";
    char text[64] = "";
    GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
    EXPECT_STREQ(text, items[i].text) << i;
  }
  DestroyWindow(dialog);
}
