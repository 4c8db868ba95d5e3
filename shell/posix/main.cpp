// The Linux daemon. For now it runs the start-up steps that exist: it finds
// its settings file, opens its log and records its start and end.
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "support/log.h"
#include "support/settings_path.h"

int main(int argc, char** argv) {
  setProgramArguments(argc, argv);
  char program[kSettingsPathSize];
  programPath(program, sizeof program);
  if (deriveSettingsPath(program, settingsPath) != 0) return 0;
  if (writeLog("#LB") != 0) return 0;
  writeLog("KESTRO 0.5β起動\r\n");
  writeLog("KESTRO 0.5β終了\r\n\r\n");
  writeLog("#LE");
  return 0;
}
