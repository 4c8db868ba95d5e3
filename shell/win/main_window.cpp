// The hidden main window: socket events, the one-second timer, the tray
// icon's mouse messages and the tray menu's commands all arrive here. It is
// never shown.
#include <winsock.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win/win.h"
#include "relay/router.h"
#include "relay/server.h"
#include "shell/messages.h"
#include "shell/program.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "support/result.h"

namespace {

// Registered before the entry function runs, as the shell expects of a
// program that wants its icon back after a new taskbar appears.
const UINT taskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");

void onCreate(HWND window) {
  shell.mainWindow = window;
  // The loop ends at its first message; the settings are not written back.
  if (windowCreationSteps(shell.mainWindow) != kOk) PostQuitMessage(0);
}

// When the last tick ran (monotonicMilliseconds), 0 before the first.
long long lastTickMs = 0;

void runTick() {
  lastTickMs = monotonicMilliseconds();
  if (timerStep(IsWindowEnabled(shell.debugWindow) != FALSE, shell.debugText))
    SetDlgItemTextA(shell.debugWindow, IDC_DEBUG_TEXT, shell.debugText);
}

// The timer's message comes only when no other message waits, and a program
// late with thousands of clients' socket events always has one waiting: a
// socket event then runs the tick the timer is late with, and the timer is
// set again, so that its own message does not follow as a second tick at once.
constexpr long long kTickLateMs = 1500;  // the timer's period is 1,000 ms

void onTimer() { runTick(); }

void runTickIfLate() {
  // Before the first tick the lateness counts from the first event: the
  // connections of a whole party may keep the queue full from the start.
  long long now = monotonicMilliseconds();
  if (lastTickMs == 0) lastTickMs = now;
  if (now - lastTickMs < kTickLateMs) return;
  runTick();
  startTimer(shell.mainWindow);
}

void onClose() {
  closeSequence();
  // The dialogs it owns go with it.
  DestroyWindow(shell.mainWindow);
}

}  // namespace

void showModelessDialog(HWND& dialog, int resource, DLGPROC procedure) {
  // A dialog that is gone, or disabled under a modal dialog of its own, is
  // replaced by a new one, which is the remembered one from then on.
  if (!IsWindowEnabled(dialog))
    dialog = CreateDialogParamA(shell.instanceHandle, MAKEINTRESOURCEA(resource), shell.mainWindow,
                                procedure, 0);
  ShowWindow(dialog, SW_SHOW);
  SetForegroundWindow(dialog);
}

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
      onClose();
      return 0;
    case WM_ENDSESSION:
      if (wParam != 0) onClose();
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDM_SETTINGS:
          showSettingsDialog();
          break;
        case IDM_EXIT:
          SendMessageA(shell.mainWindow, WM_CLOSE, 0, 0);
          break;
        case IDM_COPY_ADDRESS:
          copyRouterAddress();
          break;
        case IDM_START_WITH_WINDOWS:
          // A write the registry refuses shows as the mark left unchanged
          // the next time the menu opens.
          setStartWithWindows(!startsWithWindows());
          break;
        default:
          break;
      }
      return 1;
    case WM_TIMER:
      onTimer();
      return 1;
    case kSocketEventMessage:
      handleSocketEvent(static_cast<SocketHandle>(wParam), static_cast<int>(LOWORD(lParam)));
      runTickIfLate();
      return 1;
    case kSocketsDrainedMessage:
      socketEventsDrained();
      // A router socket that waited for those events opens now.
      routerRetryOpens();
      return 0;
    case kRouterEventMessage:
      routerSocketMessage(static_cast<uintptr_t>(wParam), WSAGETSELECTEVENT(lParam),
                          WSAGETSELECTERROR(lParam));
      return 0;
    case kTrayMessage:
      handleTrayMessage(lParam);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}
