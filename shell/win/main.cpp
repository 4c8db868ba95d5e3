// The Windows tray program: start-up, the hidden main window and its message
// loop, and shutdown. The main window is never shown; socket events, the
// one-second timer and the tray icon all reach the program as its messages.
#include <winsock.h>
#include <windows.h>

#include "config/settings.h"
#include "platform/platform.h"
#include "relay/broadcast.h"
#include "relay/server.h"
#include "shell/messages.h"
#include "shell/win/shell.h"
#include "support/log.h"
#include "support/messages.h"
#include "support/profile.h"
#include "support/settings_path.h"

ShellState shell;

namespace {

// Registered before the entry function runs, as the shell expects of a
// program that wants its icon back after a new taskbar appears.
const UINT taskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");

constexpr int kDebugEditField = 1000;

// Contents: start-up helpers, the timer step, the close sequence, the window
// procedure, the entry function.
int initSockets();
bool registerWindowClass();
void onCreate(HWND window);
void onTimer();
void closeSequence();
void exitSequence();
LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

int initSockets() {
  const char* failure = nullptr;
  if (WSAStartup(0x0101, &shell.socketData) != 0)
    failure = kBoxStartupFailed;
  else if (shell.socketData.wVersion != 0x0101)
    failure = kBoxVersionMismatch;
  if (failure == nullptr) return 1;
  showMessageBox(failure, kErrorCaption, kBoxNoIcon);
  WSACleanup();
  return 0;
}

bool registerWindowClass() {
  WNDCLASSA windowClass{};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = mainWindowProc;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = shell.instanceHandle;
  windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszMenuName = nullptr;
  windowClass.lpszClassName = kWindowClassName;
  return RegisterClassA(&windowClass) != 0;
}

void onCreate(HWND window) {
  shell.mainWindow = window;
  loadSettings();
  updateTrayIcon();
  if (startServer(shell.mainWindow, relayOptions.port, relayOptions.maxClients) != 0) {
    // The loop ends at its first message; the settings are not written back.
    PostQuitMessage(0);
  }
}

void onTimer() {
  if (relayOptions.debugMode && IsWindowEnabled(shell.debugWindow)) {
    broadcastCycle(6, true, shell.debugText);
    SetDlgItemTextA(shell.debugWindow, kDebugEditField, shell.debugText);
    return;
  }
  int size = 5;
  if (server.connectedCount >= 16) {
    size = shell.socketData.iMaxSockets / 1024;
    // A socket layer that reports fewer than 1024 sockets would give 0 KiB.
    if (size < 5) size = 5;
  }
  broadcastCycle(size, false, nullptr);
}

void closeSequence() {
  if (serverRunning()) stopServer(shell.mainWindow);
  saveSettings();
  DestroyWindow(shell.mainWindow);
}

void exitSequence() {
  removeTrayIcon();
  if (WSACleanup() != 0) writeLog(kLogSocketCleanupFailed);
  writeLog(kLogProgramEnded);
  writeLog(kLogEnd);
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == taskbarCreatedMessage && message != 0) {
    handleTaskbarCreated();
    return DefWindowProcA(window, message, wParam, lParam);
  }
  switch (message) {
    case WM_CREATE:
      onCreate(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      closeSequence();
      return 0;
    case WM_ENDSESSION:
      if (wParam != 0) closeSequence();
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case kCommandSettings:
          showSettingsDialog();
          break;
        case kCommandExit:
          SendMessageA(shell.mainWindow, WM_CLOSE, 0, 0);
          break;
        default:
          break;
      }
      return 1;
    case WM_TIMER:
      onTimer();
      return 1;
    case kSocketEventMessage:
      handleSocketEvent(shell.mainWindow, static_cast<SocketHandle>(wParam),
                        static_cast<int>(LOWORD(lParam)));
      return 1;
    case kTrayMessage:
      handleTrayMessage(lParam);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR, int) {
  shell.instanceHandle = instance;
  if (previousInstance == nullptr && !registerWindowClass()) return 0;
  if (initSockets() == 0) return 0;

  char program[kSettingsPathSize];
  programPath(program, sizeof program);
  if (deriveSettingsPath(program, settingsPath) != 0) {
    showMessageBox(kBoxSettingsPathTooLong, kErrorCaption, kBoxErrorIcon);
    WSACleanup();
    return 0;
  }
  relayOptions.debugMode = readDebugSwitch();
  if (writeLog(kLogBegin) != 0) return 0;
  writeLog(kLogProgramStarted);

  trayIconUpdate = updateTrayIcon;
  HWND window = CreateWindowExA(0, kWindowClassName, kProgramTitle, 0, 200, 200, 200, 50, nullptr,
                                nullptr, shell.instanceHandle, nullptr);
  if (window == nullptr) return 0;

  MSG message{};
  for (;;) {
    BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (shell.settingsDialog != nullptr && IsDialogMessageA(shell.settingsDialog, &message))
      continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  exitSequence();
  return static_cast<int>(message.wParam);
}
