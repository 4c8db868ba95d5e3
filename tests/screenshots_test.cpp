// Pictures of the settings dialog, the detail settings dialog and the debug
// window as Wine shows them under Xvfb, written to the build's screenshot
// folder for the docs. The pictures are taken by a copy of this program
// started for them, for which Wine draws the window frames itself (there is
// no window manager) and uses a proportional Japanese Gothic font in place
// of the dialogs' font; both are read when a Wine process starts.
#include <cstring>
#include <cwchar>
#include <string>

#include "config/settings.h"
#include "relay/client.h"
#include "relay/server.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"
#include "support/log.h"

namespace {

const char kSceneSwitch[] = "KESTRO_SCREENSHOT_SCENES";
const char kCopyName[] = "kestro_screens.exe";
const char* const kPictures[] = {"settings-dialog", "detail-dialog", "debug-window"};

void setRegistryText(const wchar_t* key, const wchar_t* name, const wchar_t* value) {
  HKEY handle;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

// Width and height from a PNG's header, or 0 when the bytes are no PNG.
bool pngSize(const std::string& bytes, unsigned& width, unsigned& height) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return false;
  auto word = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
  };
  width = word(16);
  height = word(20);
  return width > 0 && height > 0;
}

bool portIsFree(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<u_short>(port));
  bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return free;
}

// A tool reporting one RO-GPS character to the relay in this process.
SOCKET reportingTool(const char* id, const char* name, const char* map) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(localPort(server.listener));
  connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::string report = std::string("RO-GPS/C04\x01") + "RO-GPS" + "\x01\"" + id +
                       "\"\x01Loki\x01\"" + name + "\"\x01\"" + map + "\"\x01" + "1200\x01" +
                       "1500\x01" + "80\x01" + "120\x01\"" + "騎士/75/42\"\x01\"" + "\"\x02";
  send(s, report.data(), static_cast<int>(report.size()), 0);
  return s;
}

// The detail dialog's fields against the defaults of the settings table:
// the picture is of what a first run shows.
void expectDefaultDetails(HWND dialog) {
  struct Box {
    const char* key;
    int id;
  };
  const Box boxes[] = {{"rogps", IDC_ROGPS},
                       {"ragpos", IDC_RAGPOS},
                       {"aconavi", IDC_ACONAVI},
                       {"MutualConect", IDC_MUTUAL_CONNECTION}};
  for (const Box& box : boxes) {
    const SettingKey* found = nullptr;
    for (const SettingKey& key : kSettingKeys)
      if (std::strcmp(key.section, "detail") == 0 && std::strcmp(key.key, box.key) == 0)
        found = &key;
    ASSERT_NE(found, nullptr) << box.key;
    EXPECT_EQ(IsDlgButtonChecked(dialog, box.id) == BST_CHECKED, found->defaultValue != 0)
        << box.key;
  }
  for (int id : {IDC_MAP_TO_LOCAL_PATH, IDC_LOCAL_TO_MAP_PATH, IDC_MAP_TO_LOCAL_SECTION,
                 IDC_LOCAL_TO_MAP_SECTION})
    EXPECT_EQ(GetWindowTextLengthA(GetDlgItem(dialog, id)), 0) << "field " << id;
  EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_LOG_MODE, CB_GETCURSEL, 0, 0), kLogAppend);
}

}  // namespace

class Screenshots : public ShellTest {
 protected:
  void takeScenes();
  void shoot(HWND window, const char* name) {
    UpdateWindow(window);
    pumpFor(400);
    std::string problem = takeScreenshot(window, name);
    EXPECT_EQ(problem, "") << name;
  }
};

void Screenshots::takeScenes() {
  // A first run: no settings file, so every setting at its default. Only when
  // something else holds the default port does the port move.
  int port = portIsFree(5963) ? 5963 : freePort();
  startProgram(port == 5963 ? "" : "[set]\r\nport=" + std::to_string(port) + "\r\n");

  HWND settings = openSettingsDialog();
  shoot(settings, "settings-dialog");

  ModalScript script;
  script.onWindow(u8"KESTRO - 詳細設定", [&](HWND dialog) {
    expectDefaultDetails(dialog);
    shoot(dialog, "detail-dialog");
    PostMessageA(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
  });
  EXPECT_TRUE(runDetailDialog(script)) << script.pending();
  DestroyWindow(settings);

  relayOptions.debugMode = 1;
  SOCKET first = reportingTool("1001", "ルーン", "プロンテラ");
  SOCKET second = reportingTool("1002", "カプラ", "ゲフェン");
  pumpUntil([] { return server.connectedCount == 2; }, 5000);
  pumpFor(300);
  showDebugWindow();
  SendMessageA(shell.mainWindow, WM_TIMER, 1, 0);
  shoot(shell.debugWindow, "debug-window");
  closesocket(first);
  closesocket(second);
}

TEST_F(Screenshots, EachDialogAndTheDebugWindowAreWrittenAsPng) {
  if (!canTakeScreenshots()) GTEST_SKIP() << "needs Wine with ImageMagick's import beside it";
  char sceneSwitch[8];
  if (GetEnvironmentVariableA(kSceneSwitch, sceneSwitch, sizeof sceneSwitch) > 0) {
    takeScenes();
    return;
  }

  // "ＭＳ Ｐゴシック" drawn with IPA P Gothic, which keeps its metrics.
  setRegistryText(L"Software\\Wine\\Fonts\\Replacements",
                  L"\xff2d\xff33 \xff30\x30b4\x30b7\x30c3\x30af", L"IPAPGothic");
  setRegistryText(L"Software\\Wine\\AppDefaults\\kestro_screens.exe\\X11 Driver", L"Managed", L"N");
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string copy = self;
  copy = copy.substr(0, copy.find_last_of('\\') + 1) + kCopyName;
  ASSERT_TRUE(CopyFileA(self, copy.c_str(), FALSE)) << copy;

  std::string output = dir_.path("scenes.txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::string command =
      "\"" + copy + "\" --gtest_filter=Screenshots.EachDialogAndTheDebugWindowAreWrittenAsPng";
  SetEnvironmentVariableA(kSceneSwitch, "1");
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &process);
  SetEnvironmentVariableA(kSceneSwitch, nullptr);
  ASSERT_TRUE(started) << command;
  DWORD waited = WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(out);
  DeleteFileA(copy.c_str());
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the scenes did not end";
  EXPECT_EQ(code, 0u) << readFile(output);

  // The copies the guide shows (docs/screenshots, shipped in the zip) are of
  // the dialogs as they are now: a dialog that grew or shrank needs new ones.
  for (const char* name : kPictures) {
    std::string png = std::string("Z:") + KESTRO_SCREENSHOT_DIR + "/" + name + ".png";
    unsigned width = 0, height = 0;
    EXPECT_TRUE(pngSize(readFile(png), width, height)) << png;
    EXPECT_GT(width, 100u) << name;
    EXPECT_GT(height, 50u) << name;
    std::string shipped = std::string("Z:") + KESTRO_DOCS_SCREENSHOT_DIR + "/" + name + ".png";
    unsigned shippedWidth = 0, shippedHeight = 0;
    EXPECT_TRUE(pngSize(readFile(shipped), shippedWidth, shippedHeight)) << shipped;
    EXPECT_EQ(shippedWidth, width) << shipped << " is not of the dialog as it is now; copy " << png;
    EXPECT_EQ(shippedHeight, height)
        << shipped << " is not of the dialog as it is now; copy " << png;
  }
}
