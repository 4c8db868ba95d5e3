// The notification-area icon: its tip shows whether the server runs, on which
// port and with how many clients; a double click opens the settings dialog
// (the debug window in debug mode), the right button the tray menu.
#include <winsock.h>
#include <windows.h>
#include <shellapi.h>

#include <cstring>

#include "relay/router.h"
#include "relay/server.h"
#include "shell/messages.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "support/result.h"

namespace {

// The tip's bytes in the record form used, terminator included.
constexpr int kTipSize = 64;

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

// The current user's programs that Windows starts at sign-in: writable
// without administrator rights.
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kRunValueName[] = "KESTRO";

// A module path is at most this long, with its terminator; quoted, two more.
constexpr int kModulePathSize = 32768;
constexpr int kRunCommandSize = kModulePathSize + 2;
char runCommand[kRunCommandSize];
char runValue[kRunCommandSize];

// The command Windows runs at sign-in: this program's full path in quotes, so
// that the command line's first field is the whole path (a folder name may
// hold blanks) and the settings beside the program are found. False when the
// path cannot be read whole.
bool makeRunCommand() {
  DWORD length = GetModuleFileNameA(nullptr, runCommand + 1, kModulePathSize);
  if (length == 0 || length >= static_cast<DWORD>(kModulePathSize)) return false;
  runCommand[0] = '"';
  runCommand[length + 1] = '"';
  runCommand[length + 2] = '\0';
  return true;
}

}  // namespace

bool startsWithWindows() {
  if (!makeRunCommand()) return false;
  HKEY key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  DWORD size = sizeof runValue - 1;
  LONG result = RegQueryValueExA(key, kRunValueName, nullptr, &type,
                                 reinterpret_cast<BYTE*>(runValue), &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // A stored string need not end in a terminator.
  runValue[size] = '\0';
  // An entry of a copy elsewhere, or of this one written another way, is not
  // this program's: choosing the item then writes this program's own.
  return lstrcmpiA(runValue, runCommand) == 0;
}

int setStartWithWindows(bool start) {
  if (start && !makeRunCommand()) return kErr;
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return kErr;
  LONG result;
  if (start) {
    result = RegSetValueExA(key, kRunValueName, 0, REG_SZ, reinterpret_cast<BYTE*>(runCommand),
                            static_cast<DWORD>(std::strlen(runCommand) + 1));
  } else {
    result = RegDeleteValueA(key, kRunValueName);
    if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? kOk : kErr;
}

void updateTrayIcon() {
  NOTIFYICONDATAA data;
  fillIconRecord(data);
  if (!serverRunning())
    lstrcpyA(data.szTip, kTipStopped);
  else
    wsprintfA(data.szTip, kTipRunning, static_cast<int>(relayOptions.port), server.connectedCount);
  // The router's line: the address to give the party, or that there is none.
  char routerLine[kRouterTipLineSize];
  routerTipLine(routerLine, sizeof routerLine);
  if (serverRunning() && routerLine[0] != '\0' &&
      lstrlenA(data.szTip) + 2 + lstrlenA(routerLine) < kTipSize) {
    lstrcatA(data.szTip, "\r\n");
    lstrcatA(data.szTip, routerLine);
  }
  if (shell.settingsDialog != nullptr) showRouterState(shell.settingsDialog);
  if (shell.trayIconAdded) {
    Shell_NotifyIconA(NIM_MODIFY, &data);
  } else {
    Shell_NotifyIconA(NIM_ADD, &data);
    shell.trayIconAdded = true;
  }
}

void copyRouterAddress() {
  char address[32];
  if (!routerAddressText(address, sizeof address)) return;
  if (!OpenClipboard(shell.mainWindow)) return;
  EmptyClipboard();
  const SIZE_T size = static_cast<SIZE_T>(lstrlenA(address)) + 1;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory != nullptr) {
    void* copy = GlobalLock(memory);
    std::memcpy(copy, address, size);
    GlobalUnlock(memory);
    // The clipboard owns the memory once it takes it.
    if (SetClipboardData(CF_TEXT, memory) == nullptr) GlobalFree(memory);
  }
  CloseClipboard();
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
      // The mark tells what the registry holds now, whoever changed it.
      CheckMenuItem(popup, IDM_START_WITH_WINDOWS,
                    MF_BYCOMMAND | (startsWithWindows() ? MF_CHECKED : MF_UNCHECKED));
      // Only while there is an address to copy.
      char address[32];
      if (!routerAddressText(address, sizeof address))
        DeleteMenu(popup, IDM_COPY_ADDRESS, MF_BYCOMMAND);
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
