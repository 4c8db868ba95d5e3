// The debug window: in debug mode it shows the messages of the last broadcast
// tick (the main window's timer refreshes it), appends them to the log on
// request, and can end the program. Minimising hides it; it keeps existing
// and keeps being refreshed.
#include <windows.h>

#include "shell/messages.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "support/log.h"

namespace {

void saveDebugText(HWND dialog) {
  char text[kDebugCopySize];
  GetDlgItemTextA(dialog, IDC_DEBUG_TEXT, text, sizeof text);
  writeLog(kDebugSaveMark);
  writeLog(text);
  writeLog(kDebugSaveMark);
}

}  // namespace

void showDebugWindow() { showModelessDialog(shell.debugWindow, IDD_DEBUG, debugWindowProc); }

INT_PTR CALLBACK debugWindowProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return 1;
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
          ShowWindow(dialog, SW_HIDE);
          return 1;
        case SC_CLOSE:
          DestroyWindow(dialog);
          return 1;
        default:
          return DefWindowProcA(dialog, WM_SYSCOMMAND, wParam, lParam);
      }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDM_DEBUG_EXIT:
          // The close sequence runs inside this call and destroys this window
          // with the main window.
          SendMessageA(shell.mainWindow, WM_CLOSE, 0, 0);
          PostQuitMessage(0);
          return 1;
        case IDM_DEBUG_SAVE:
          saveDebugText(dialog);
          return 1;
        default:
          return 0;
      }
    default:
      return 0;
  }
}
