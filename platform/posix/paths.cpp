#include <cstring>

#include "platform/platform.h"
#include "support/result.h"
#include "platform/posix/posix.h"
#include "support/text.h"

namespace {
// argv[0] as the program was started with it.
const char* givenProgramPath = "";
}

void setProgramArguments(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) givenProgramPath = argv[0];
}

char pathSeparator() { return '/'; }

bool isAbsolutePath(const char* path) { return path[0] == '/'; }

// Linux programs usually have no extension: only a name that ends in a dot and
// three characters ("kestro.exe") has them replaced; any other gets ".ini".
bool programPathHasExtension(const char* programPath) {
  size_t length = std::strlen(programPath);
  if (length < 4 || programPath[length - 4] != '.') return false;
  for (size_t i = length - 3; i < length; ++i)
    if (programPath[i] == '/') return false;
  return true;
}

bool logPathReplacesLastThree() { return false; }

int programPath(char* out, int size) {
  size_t length = std::strlen(givenProgramPath);
  out[0] = '\0';
  if (size <= 0 || length > static_cast<size_t>(size - 1)) return kErr;
  std::memcpy(out, givenProgramPath, length + 1);
  return kOk;
}
