// The notification-area icon: its tip shows whether the server runs, on which
// port and with how many clients; a double click opens the settings dialog
// (the debug window in debug mode), the right button the tray menu.
#include <winsock.h>
#include <windows.h>
#include <shellapi.h>

#include "relay/server.h"
#include "shell/messages.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"

namespace {

void fillIconRecord(NOTIFYICONDATAA& data) {
  ZeroMemory(&data, sizeof data);
  // The record form with the 64-byte tip (88 bytes in a 32-bit build).
  data.cbSize = NOTIFYICONDATAA_V1_SIZE;
  data.hWnd = shell.mainWindow;
  data.uID = 0;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = LoadIconA(nullptr, IDI_INFORMATION);
}

}  // namespace

void updateTrayIcon() {
  NOTIFYICONDATAA data;
  fillIconRecord(data);
  if (!serverRunning())
    lstrcpyA(data.szTip, kTipStopped);
  else
    wsprintfA(data.szTip, kTipRunning, static_cast<int>(relayOptions.port), server.connectedCount);
  if (shell.trayIconAdded) {
    Shell_NotifyIconA(NIM_MODIFY, &data);
  } else {
    Shell_NotifyIconA(NIM_ADD, &data);
    shell.trayIconAdded = true;
  }
}

void removeTrayIcon() {
  NOTIFYICONDATAA data;
  fillIconRecord(data);
  data.uFlags = 0;
  Shell_NotifyIconA(NIM_DELETE, &data);
}

void handleTaskbarCreated() {
  shell.trayIconAdded = false;
  updateTrayIcon();
}

void handleTrayMessage(LPARAM mouseMessage) {
  switch (mouseMessage) {
    case WM_LBUTTONDBLCLK:
      if (relayOptions.debugMode)
        showDebugWindow();
      else
        showSettingsDialog();
      break;
    case WM_RBUTTONUP: {
      HMENU menu = LoadMenuA(shell.instanceHandle, MAKEINTRESOURCEA(IDR_TRAY_MENU));
      HMENU popup = GetSubMenu(menu, 0);
      POINT cursor;
      GetCursorPos(&cursor);
      SetForegroundWindow(shell.mainWindow);
      TrackPopupMenu(popup, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, shell.mainWindow, nullptr);
      DestroyMenu(menu);
      break;
    }
    default:
      break;
  }
}
