// The Windows tray program's entry function: start-up, the message loop and
// shutdown. Everything between runs in the hidden main window's procedure.
#include <winsock.h>
#include <windows.h>

#include "config/settings.h"
#include "platform/platform.h"
#include "shell/messages.h"
#include "shell/win/shell.h"
#include "support/log.h"
#include "support/messages.h"
#include "support/settings_path.h"

namespace {

// Windows Sockets 1.1, or a message box saying why not.
int initSockets() {
  const char* failure = nullptr;
  if (WSAStartup(0x0101, &shell.socketData) != 0)
    failure = kBoxStartupFailed;
  else if (shell.socketData.wVersion != 0x0101)
    failure = kBoxVersionMismatch;
  if (failure == nullptr) return kOk;
  showMessageBox(failure, kErrorCaption, kBoxNoIcon);
  WSACleanup();
  return kErr;
}

void exitSequence() {
  removeTrayIcon();
  if (WSACleanup() != 0) writeLog(kLogSocketCleanupFailed);
  writeLog(kLogProgramEnded);
  writeLog(kLogEnd);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR, int) {
  shell.instanceHandle = instance;
  if (previousInstance == nullptr && !registerMainWindowClass()) return 0;
  if (initSockets() != kOk) return 0;

  char program[kSettingsPathSize];
  if (programPath(program, sizeof program) != kOk || deriveSettingsPath(program, settingsPath) != 0) {
    showMessageBox(kBoxSettingsPathTooLong, kErrorCaption, kBoxErrorIcon);
    WSACleanup();
    return 0;
  }
  relayOptions.debugMode = readDebugSwitch();
  if (writeLog(kLogBegin) != 0) return 0;
  writeLog(kLogProgramStarted);

  if (createMainWindow() == nullptr) return 0;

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
