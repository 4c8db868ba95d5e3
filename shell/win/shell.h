// The tray program's process-wide state and the procedures its parts share.
#pragma once

#include <winsock.h>
#include <windows.h>

#include "relay/broadcast.h"

struct ShellState {
  HINSTANCE instanceHandle;  // loads the dialogs and menus
  HWND mainWindow;           // the hidden main window: sockets, timer and tray talk to it
  HWND settingsDialog;       // modeless settings dialog; gets dialog keys from the loop
  HWND debugWindow;          // modeless debug window
  WSADATA socketData;        // from WSAStartup; iMaxSockets sizes the broadcasts
  bool trayIconAdded;        // the icon has been added (or the add was tried)
  char debugText[kDebugCopySize];  // the last tick's messages, for the debug window
};

extern ShellState shell;

// The private message of the tray icon's mouse events.
constexpr UINT kTrayMessage = 2026;

// Tray icon.
void updateTrayIcon();
void removeTrayIcon();
void handleTrayMessage(LPARAM mouseMessage);
void handleTaskbarCreated();

// Dialogs.
void showSettingsDialog();
void showDebugWindow();
