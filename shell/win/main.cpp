// The Windows tray program's entry function: start-up, the message loop and
// shutdown. Everything between runs in the hidden main window's procedure.
#include <winsock.h>
#include <windows.h>

#include "shell/program.h"
#include "shell/win/shell.h"
#include "support/result.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR, int) {
  shell.instanceHandle = instance;
  if (previousInstance == nullptr && !registerMainWindowClass()) return 0;
  // The settings path comes from GetCommandLineA, not from the argument.
  if (startUpSequence(nullptr) != kOk) return 0;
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
