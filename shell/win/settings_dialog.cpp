// The settings dialog: the computer's own address, the port and the client
// limit, one button that starts and stops the server, and the way into the
// detail settings. The fields are filled when the dialog is created and read
// back only by the start command.
#include <winsock.h>
#include <windows.h>

#include "relay/router.h"
#include "relay/server.h"
#include "shell/messages.h"
#include "shell/program.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"

namespace {

void showServerState(HWND dialog, bool running) {
  EnableWindow(GetDlgItem(dialog, IDC_PORT), running ? FALSE : TRUE);
  EnableWindow(GetDlgItem(dialog, IDC_CLIENT_LIMIT), running ? FALSE : TRUE);
  // Read when the server starts, like the port.
  EnableWindow(GetDlgItem(dialog, IDC_UPNP), running ? FALSE : TRUE);
  showRouterState(dialog);
  SetDlgItemTextA(dialog, IDC_START_STOP, running ? kButtonStopServer : kButtonStartServer);
}

void initSettingsDialog(HWND dialog) {
  char name[256];
  ZeroMemory(name, sizeof name);
  gethostname(name, sizeof name);
  char address[64];
  formatHostAddress(gethostbyname(name), address, sizeof address);
  SetDlgItemTextA(dialog, IDC_HOST_ADDRESS, address);
  SetDlgItemTextA(dialog, IDC_VERSION, kProgramTitle);
  SetDlgItemInt(dialog, IDC_PORT, relayOptions.port, TRUE);
  SetDlgItemInt(dialog, IDC_CLIENT_LIMIT, static_cast<UINT>(relayOptions.maxClients), TRUE);
  CheckDlgButton(dialog, IDC_UPNP, relayOptions.upnp != 0 ? BST_CHECKED : BST_UNCHECKED);
  showRouterState(dialog);
  if (serverRunning()) showServerState(dialog, true);
}

void startFromDialog(HWND dialog) {
  UINT port = GetDlgItemInt(dialog, IDC_PORT, nullptr, FALSE);
  UINT typed = GetDlgItemInt(dialog, IDC_CLIENT_LIMIT, nullptr, FALSE);
  // A number too large for an int reads as negative here: bounded to 0 like
  // any other negative limit.
  int limit = boundClientLimit(static_cast<int>(typed));
  if (limit != static_cast<int>(typed)) SetDlgItemInt(dialog, IDC_CLIENT_LIMIT, limit, TRUE);
  if (startServer(shell.mainWindow, static_cast<uint16_t>(port), limit) != kOk) return;
  relayOptions.port = static_cast<uint16_t>(port);
  relayOptions.maxClients = limit;
  relayOptions.upnp = IsDlgButtonChecked(dialog, IDC_UPNP) == BST_CHECKED ? 1 : 0;
  routerStart(shell.mainWindow, relayOptions.port);
  updateTrayIcon();
  showServerState(dialog, true);
}

void stopFromDialog(HWND dialog) {
  // A listener that would not close counts as stopped all the same.
  stopServerAnyway();
  routerStop();
  showServerState(dialog, false);
}

}  // namespace

void showRouterState(HWND dialog) {
  char text[96];
  routerStatusText(text, sizeof text);
  SetDlgItemTextA(dialog, IDC_EXTERNAL_ADDRESS, text);
}

void formatHostAddress(const hostent* host, char* out, int size) {
  const char* text = nullptr;
  if (host == nullptr)
    text = kHostNotResolved;
  else if (host->h_addrtype != AF_INET || host->h_length != 4 || host->h_addr_list == nullptr ||
           host->h_addr_list[0] == nullptr)
    text = kHostNoAddress;
  if (text != nullptr) {
    lstrcpynA(out, text, size);
    return;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(host->h_addr_list[0]);
  char formatted[16];
  wsprintfA(formatted, kHostAddressFormat, bytes[0], bytes[1], bytes[2], bytes[3]);
  lstrcpynA(out, formatted, size);
}

void showSettingsDialog() {
  showModelessDialog(shell.settingsDialog, IDD_SETTINGS, settingsDialogProc);
}

INT_PTR CALLBACK settingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      initSettingsDialog(dialog);
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_START_STOP:
          // The server's actual state decides, not the button's text.
          if (serverRunning())
            stopFromDialog(dialog);
          else
            startFromDialog(dialog);
          break;
        case IDC_CLOSE:
          DestroyWindow(dialog);
          break;
        case IDC_DETAIL_SETTINGS:
          DialogBoxParamA(shell.instanceHandle, MAKEINTRESOURCEA(IDD_DETAIL), dialog,
                          detailDialogProc, 0);
          break;
        default:
          // Esc (IDCANCEL) among them: the dialog stays open.
          break;
      }
      return 1;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        DestroyWindow(dialog);
        return 1;
      }
      return DefWindowProcA(dialog, WM_SYSCOMMAND, wParam, lParam);
    default:
      return 0;
  }
}
