#include <windows.h>

#include "platform/platform.h"
#include "support/text.h"

char pathSeparator() { return '\\'; }

bool isAbsolutePath(const char* path) {
  // Rooted ("\dir", "\\server") or with a drive ("C:...").
  return path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// Windows programs always carry an extension (".exe"): its three letters give
// way to "ini" whatever they are.
bool programPathHasExtension(const char*) { return true; }

void programPath(char* out, int size) { commandLineField(out, size, GetCommandLineA(), 0); }
