// The hidden main window: socket events, the one-second timer, the tray
// icon's mouse messages and the tray menu's commands all arrive here. It is
// never shown.
#include <winsock.h>
#include <windows.h>

#include "config/settings.h"
#include "platform/platform.h"
#include "relay/broadcast.h"
#include "relay/server.h"
#include "shell/messages.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"

namespace {

// Registered before the entry function runs, as the shell expects of a
// program that wants its icon back after a new taskbar appears.
const UINT taskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");

void onCreate(HWND window) {
  shell.mainWindow = window;
  loadSettings();
  updateTrayIcon();
  if (startServer(shell.mainWindow, relayOptions.port, relayOptions.maxClients) != kOk) {
    // The loop ends at its first message; the settings are not written back.
    PostQuitMessage(0);
  }
}

void onTimer() {
  if (relayOptions.debugMode && IsWindowEnabled(shell.debugWindow)) {
    broadcastCycle(6, true, shell.debugText);
    SetDlgItemTextA(shell.debugWindow, IDC_DEBUG_TEXT, shell.debugText);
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

}  // namespace

bool registerMainWindowClass() {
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

HWND createMainWindow() {
  trayIconUpdate = updateTrayIcon;
  return CreateWindowExA(0, kWindowClassName, kProgramTitle, 0, 200, 200, 200, 50, nullptr,
                         nullptr, shell.instanceHandle, nullptr);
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
