#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {
bool consoleLevels = false;
}

void useConsoleLevels(bool on) { consoleLevels = on; }

void showMessageBox(const char* text, const char* caption, MessageBoxIcon) {
  // No desktop: the box is one line on stderr and counts as answered with OK.
  size_t size = (std::strlen(text) + std::strlen(caption)) * 3 + 8;
  std::string textUtf8(size, '\0'), captionUtf8(size, '\0');
  shiftJisToUtf8(text, textUtf8.data(), static_cast<int>(size), true);
  shiftJisToUtf8(caption, captionUtf8.data(), static_cast<int>(size), true);
  std::fprintf(stderr, "%s%s: %s\n", consoleLevels ? "<3>" : "", captionUtf8.c_str(),
               textUtf8.c_str());
  std::fflush(stderr);
}

void writeConsoleLine(const char* text) {
  size_t size = std::strlen(text) * 3 + 1;
  std::string line(size, '\0');
  shiftJisToUtf8(text, line.data(), static_cast<int>(size), true);
  std::fprintf(stderr, "%s%s\n", consoleLevels ? "<6>" : "", line.c_str());
  std::fflush(stderr);
}

void writeConsoleErrorUtf8(const char* line) {
  std::fprintf(stderr, "%s%s\n", consoleLevels ? "<3>" : "", line);
  std::fflush(stderr);
}
