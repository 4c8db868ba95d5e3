#include <windows.h>

#include "platform/profile.h"
#include "support/text.h"

// An empty path means "no table chosen": the default, and never the Windows
// directory's WIN.INI, which is what the profile functions take it for.

int readProfileText(const char* section, const char* key, const char* defaultText, char* out,
                    int size, const char* path) {
  if (size <= 0) return 0;
  if (path[0] == '\0') {
    // The default as the profile functions give it: trailing blanks removed.
    int length = copyField(out, size, defaultText);
    while (length > 0 && out[length - 1] == ' ') out[--length] = '\0';
    return length;
  }
  return static_cast<int>(
      GetPrivateProfileStringA(section, key, defaultText, out, static_cast<DWORD>(size), path));
}

int readProfileInt(const char* section, const char* key, int defaultValue, const char* path) {
  if (path[0] == '\0') return defaultValue;
  return static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, path));
}

void writeProfileText(const char* section, const char* key, const char* text, const char* path) {
  if (path[0] == '\0') return;
  WritePrivateProfileStringA(section, key, text, path);
}
