// The tray program's process-wide state and the procedures its parts share.
#pragma once

#include <winsock.h>
#include <windows.h>
#include <commdlg.h>

#include "platform/win/win.h"
#include "relay/broadcast.h"
#include "shell/program.h"

struct ShellState {
  HINSTANCE instanceHandle;  // loads the dialogs and menus
  HWND mainWindow;           // the hidden main window: sockets, timer and tray talk to it
  HWND settingsDialog;       // modeless settings dialog; gets dialog keys from the loop
  HWND debugWindow;          // modeless debug window
  bool trayIconAdded;        // the icon has been added (or the add was tried)
  WNDPROC editClassProc;     // the edit class's own procedure, behind the drop-taking path fields
  char debugText[kDebugCopySize];  // the last tick's messages, for the debug window
};

extern ShellState shell;

// Main window: its class, its creation (WM_CREATE loads the settings, adds
// the tray icon and starts the server) and its procedure.
bool registerMainWindowClass();
HWND createMainWindow();
LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The modeless dialogs the main window owns (settings dialog, debug window).
// Creates the dialog from its resource unless the remembered one is enabled
// (a destroyed one is not; nor is one disabled under its own modal dialog,
// whose place a new one then takes), then shows it and brings it to the
// foreground.
void showModelessDialog(HWND& dialog, int resource, DLGPROC procedure);

// Tray icon; updateTrayIcon and removeTrayIcon are in shell/program.h.
void handleTrayMessage(LPARAM mouseMessage);
void handleTaskbarCreated();
// Starting with Windows: whether the current user's Run key holds this
// program's quoted path under the name KESTRO, and writing or removing that
// value (kOk, or kErr when the registry refused).
bool startsWithWindows();
int setStartWithWindows(bool start);

// Settings dialog (110), modeless, owned by the main window.
void showSettingsDialog();
INT_PTR CALLBACK settingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The host address field's text for what gethostbyname gave (nullptr when the
// name could not be resolved): the first IPv4 address, or a plain sentence.
void formatHostAddress(const hostent* host, char* out, int size);
// The settings dialog's line for the router: the outside address, or why
// there is none.
void showRouterState(HWND dialog);
// The menu's 「接続先をコピー」: address:port on the clipboard as text.
void copyRouterAddress();

// Detail settings dialog (111), modal, owned by the settings dialog.
INT_PTR CALLBACK detailDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK dropEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam);
// The file-open and file-save dialogs on a 256-byte path field, which takes
// the chosen path in place. Not a result code: as the Windows dialogs answer,
// non-zero when the user chose a file and 0 when not (kOk would read as the
// opposite).
int chooseOpenFile(HWND owner, char* path);
int chooseSaveFile(HWND owner, char* path);
// The record both file dialogs are called with.
void fillFileDialogRecord(OPENFILENAMEA& record, HWND owner, char* path, bool save);

// Debug window (101), modeless, owned by the main window.
void showDebugWindow();
INT_PTR CALLBACK debugWindowProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
