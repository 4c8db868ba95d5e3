#include <windows.h>

#include <cstring>

#include "platform/platform.h"
#include "support/result.h"
#include "support/text.h"

namespace {

// The longest command line Windows passes, and so the longest field 0 and the
// longest module path; with the terminator.
constexpr int kLongestPathSize = 32768;

// Field 0 and the module path are read whole before their length is judged.
char commandField[kLongestPathSize];
char modulePath[kLongestPathSize];

// "C:\dir\name.exe" or "\\server\share\name.exe", ending in a dot and
// three characters: a path that names the program wherever the current
// directory is. A console start ("kestro", "tools\kestro.exe") gives none.
bool isFullProgramPath(const char* path) {
  size_t length = std::strlen(path);
  bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
               path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  bool share = path[0] == '\\' && path[1] == '\\';
  if (!(drive || share) || length < 4 || path[length - 4] != '.') return false;
  for (size_t i = length - 3; i < length; ++i)
    if (path[i] == '\\' || path[i] == '/') return false;
  return true;
}

}  // namespace

char pathSeparator() { return '\\'; }

bool isAbsolutePath(const char* path) {
  // Rooted ("\dir", "\\server") or with a drive ("C:...").
  return path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

// Windows programs always carry an extension (".exe"): its three letters give
// way to "ini" whatever they are.
bool programPathHasExtension(const char*) { return true; }

bool logPathReplacesLastThree() { return true; }

int programPath(char* out, int size) {
  out[0] = '\0';
  commandLineField(commandField, sizeof commandField, GetCommandLineA(), 0);
  const char* path = commandField;
  if (!isFullProgramPath(commandField)) {
    DWORD length = GetModuleFileNameA(nullptr, modulePath, sizeof modulePath);
    // A full buffer means the path was cut.
    if (length == 0 || length >= sizeof modulePath) return kErr;
    path = modulePath;
  }
  size_t length = std::strlen(path);
  if (size <= 0 || length > static_cast<size_t>(size - 1)) return kErr;
  std::memcpy(out, path, length + 1);
  return kOk;
}
