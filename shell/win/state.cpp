// The tray program's one state record, apart from the entry function so the
// dialogs and the main window can be built into the tests as well.
#include "shell/win/shell.h"

ShellState shell;
