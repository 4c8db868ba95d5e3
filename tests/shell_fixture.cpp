#include "shell_fixture.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "relay/client.h"
#include "relay/server.h"
#include "shell/program.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "support/log.h"
#include "support/settings_path.h"

#ifndef KESTRO_SCREENSHOT_DIR
#define KESTRO_SCREENSHOT_DIR ""
#endif

namespace {

std::string toShiftJis(const std::string& utf8) {
  wchar_t wide[1024];
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, 1024);
  if (n <= 0) return utf8;
  char out[2048];
  int m = WideCharToMultiByte(932, 0, wide, -1, out, sizeof out, nullptr, nullptr);
  return m > 0 ? std::string(out) : utf8;
}

ModalScript* playing = nullptr;

struct FindStep {
  const std::string* caption;
  const std::string* className;
  const ModalScript::Filter* filter;
  HWND found;
};

BOOL CALLBACK findStepWindow(HWND window, LPARAM parameter) {
  auto* find = reinterpret_cast<FindStep*>(parameter);
  if (!IsWindowVisible(window) || !IsWindowEnabled(window)) return TRUE;
  if (!find->caption->empty()) {
    if (windowText(window) != *find->caption) return TRUE;
  } else {
    char name[64];
    if (GetClassNameA(window, name, sizeof name) == 0 || *find->className != name) return TRUE;
  }
  if (*find->filter && !(*find->filter)(window)) return TRUE;
  find->found = window;
  return FALSE;
}

BOOL CALLBACK cancelModalWindow(HWND window, LPARAM) {
  char name[64];
  if (IsWindowVisible(window) && IsWindowEnabled(window) &&
      GetClassNameA(window, name, sizeof name) != 0 && std::strcmp(name, "#32770") == 0)
    PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
  return TRUE;
}

}  // namespace

std::string windowText(HWND window) {
  char text[12288];
  text[0] = '\0';
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::string itemText(HWND dialog, int id) {
  char text[12288];
  text[0] = '\0';
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

std::string messageBoxText(HWND box) { return itemText(box, 0xFFFF); }

bool enabled(HWND dialog, int id) { return IsWindowEnabled(GetDlgItem(dialog, id)) != 0; }

void click(HWND dialog, int id) { SendDlgItemMessageA(dialog, id, BM_CLICK, 0, 0); }

void setText(HWND dialog, int id, const std::string& text) {
  SetDlgItemTextA(dialog, id, text.c_str());
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  DWORD end = GetTickCount() + static_cast<DWORD>(timeoutMs);
  for (;;) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // Kept for the test to see: the loop would end here.
        PostQuitMessage(static_cast<int>(message.wParam));
        return done();
      }
      if (shell.settingsDialog != nullptr && IsDialogMessageA(shell.settingsDialog, &message))
        continue;
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (done()) return true;
    if (static_cast<int>(GetTickCount() - end) >= 0) return done();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

int freePort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

void ModalScript::onWindow(const char8_t* captionUtf8, Action action, Filter filter) {
  steps_.push_back({toShiftJis(reinterpret_cast<const char*>(captionUtf8)), "", std::move(action),
                    std::move(filter)});
}

void ModalScript::onWindowOfClass(const std::string& className, Action action) {
  steps_.push_back({"", className, std::move(action), nullptr});
}

void CALLBACK ModalScript::tick(HWND, UINT, UINT_PTR, DWORD) {
  if (playing != nullptr) playing->play();
}

void ModalScript::play() {
  if (busy_) return;
  busy_ = true;
  if (next_ < steps_.size()) {
    const Step& step = steps_[next_];
    FindStep find{&step.caption, &step.className, &step.filter, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), findStepWindow, reinterpret_cast<LPARAM>(&find));
    if (find.found != nullptr) {
      ++next_;
      step.action(find.found);
    } else if (static_cast<int>(GetTickCount() - deadline_) >= 0) {
      timedOut_ = true;
    }
  }
  if (timedOut_) {
    EndMenu();
    EnumThreadWindows(GetCurrentThreadId(), cancelModalWindow, 0);
  }
  busy_ = false;
}

bool ModalScript::run(const std::function<void()>& start, int timeoutMs) {
  next_ = 0;
  timedOut_ = false;
  deadline_ = GetTickCount() + static_cast<DWORD>(timeoutMs);
  ModalScript* outer = playing;
  playing = this;
  UINT_PTR timer = SetTimer(nullptr, 0, 40, tick);
  start();
  KillTimer(nullptr, timer);
  playing = outer;
  return next_ == steps_.size() && !timedOut_;
}

std::string ModalScript::pending() const {
  std::string out;
  for (size_t i = next_; i < steps_.size(); ++i)
    out += visible(steps_[i].caption.empty() ? steps_[i].className : steps_[i].caption) + "; ";
  return out;
}

HGLOBAL makeFileDrop(const std::vector<std::string>& files) {
  size_t size = sizeof(DROPFILES) + 1;
  for (const std::string& f : files) size += f.size() + 1;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = FALSE;
  char* names = reinterpret_cast<char*>(drop) + sizeof(DROPFILES);
  for (const std::string& f : files) {
    std::memcpy(names, f.c_str(), f.size() + 1);
    names += f.size() + 1;
  }
  GlobalUnlock(memory);
  return memory;
}

bool canTakeScreenshots() {
  return KESTRO_SCREENSHOT_DIR[0] != '\0' &&
         GetFileAttributesA("Z:\\usr\\bin\\import") != INVALID_FILE_ATTRIBUTES &&
         GetFileAttributesA("Z:\\bin\\sh") != INVALID_FILE_ATTRIBUTES;
}

std::string takeScreenshot(HWND window, const std::string& name) {
  if (!canTakeScreenshots()) return "no ImageMagick import beside Wine";
  RECT r;
  if (!GetWindowRect(window, &r)) return "no window";
  const std::string folder = KESTRO_SCREENSHOT_DIR;
  const std::string part = folder + "/" + name + ".part";
  const std::string png = folder + "/" + name + ".png";
  std::string windowsPng = "Z:" + png;
  DeleteFileA(windowsPng.c_str());
  // Wine starts a Unix program but does not wait for it: the PNG is renamed
  // into place once it is complete, and that is what is waited for.
  char command[2048];
  std::snprintf(command, sizeof command,
                "/bin/sh -c \"mkdir -p '%s' && import -window root -crop %dx%d+%d+%d +repage "
                "'PNG:%s' && mv '%s' '%s'\"",
                folder.c_str(), static_cast<int>(r.right - r.left),
                static_cast<int>(r.bottom - r.top), static_cast<int>(r.left),
                static_cast<int>(r.top), part.c_str(), part.c_str(), png.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return "cannot start import";
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  bool written = pumpUntil(
      [&] { return GetFileAttributesA(windowsPng.c_str()) != INVALID_FILE_ATTRIBUTES; }, 30000);
  return written ? "" : "no PNG from import: " + png;
}

void ShellTest::SetUp() {
  static bool once = [] {
    startSocketLayer();
    shell.instanceHandle = GetModuleHandleA(nullptr);
    return registerMainWindowClass();
  }();
  ASSERT_TRUE(once) << "the main window class";
  HINSTANCE instance = shell.instanceHandle;
  shell = ShellState{};
  shell.instanceHandle = instance;
  relayOptions = defaultRelayOptions();
  processLog = kLogAtStart;
  settingsFile_ = dir_.path("kestro.ini");
  logFile_ = dir_.path("kestro.log");
  ASSERT_LT(settingsFile_.size(), sizeof settingsPath);
  std::strcpy(settingsPath, settingsFile_.c_str());
}

void ShellTest::startProgram(const std::string& settings) {
  writeFile(settingsFile_, settings);
  relayOptions.debugMode = readDebugSwitch();
  ASSERT_EQ(openProgramLog(), kOk);
  ASSERT_NE(createMainWindow(), nullptr);
  ASSERT_TRUE(serverRunning()) << "the server starts with the main window";
}

std::string ShellTest::closeLogAndRead() {
  writeLog("#LE");
  return readFile(logFile_);
}

HWND ShellTest::openSettingsDialog() {
  showSettingsDialog();
  return shell.settingsDialog;
}

bool ShellTest::runDetailDialog(ModalScript& script) {
  HWND settings = openSettingsDialog();
  return script.run([&] { SendDlgItemMessageA(settings, IDC_DETAIL_SETTINGS, BM_CLICK, 0, 0); });
}

void ShellTest::TearDown() {
  endProgram();
  settingsPath[0] = '\0';
}

void ShellTest::endProgram() {
  if (IsWindow(shell.mainWindow)) {
    if (serverRunning()) stopServer();
    DestroyWindow(shell.mainWindow);
  } else if (serverRunning()) {
    stopServer();
  }
  if (shell.mainWindow != nullptr) removeTrayIcon();
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
  writeLog("#LE");
  processLog = kLogAtStart;
  relayOptions = defaultRelayOptions();
  server.connectedCount = 0;
  HINSTANCE instance = shell.instanceHandle;
  shell = ShellState{};
  shell.instanceHandle = instance;
}
