// The settings dialog and the debug window arrive with the desktop shell's
// dialogs; until then the tray commands that open them do nothing.
#include "shell/win/shell.h"

void showSettingsDialog() {}

void showDebugWindow() {}
