// The Windows tray program. For now it runs the start-up steps that exist: it
// finds its settings file, opens its log and records its start and end.
#include <windows.h>

#include "platform/platform.h"
#include "support/log.h"
#include "support/settings_path.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  char program[kSettingsPathSize];
  programPath(program, sizeof program);
  if (deriveSettingsPath(program, settingsPath) != 0) return 0;
  if (writeLog("#LB") != 0) return 0;
  writeLog("KESTRO 0.5β起動\r\n");
  writeLog("KESTRO 0.5β終了\r\n\r\n");
  writeLog("#LE");
  return 0;
}
