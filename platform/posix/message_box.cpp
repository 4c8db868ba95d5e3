#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {
bool consoleLevels = false;
}

void useConsoleLevels(bool on) { consoleLevels = on; }

void showMessageBox(const char* text, const char* caption, MessageBoxIcon, const char* reason) {
  // No desktop: the box is one line on stderr and counts as answered with OK.
  size_t size = (std::strlen(text) + std::strlen(caption)) * 3 + 8;
  std::string textUtf8(size, '\0'), captionUtf8(size, '\0');
  shiftJisToUtf8(text, textUtf8.data(), static_cast<int>(size), true);
  shiftJisToUtf8(caption, captionUtf8.data(), static_cast<int>(size), true);
  // The reason is the system's own text, with any path as the system holds
  // it: it goes out as it stands, not converted like the program's texts.
  bool withReason = reason != nullptr && reason[0] != '\0';
  std::fprintf(stderr, "%s%s: %s%s%s%s\n", consoleLevels ? "<3>" : "", captionUtf8.c_str(),
               textUtf8.c_str(), withReason ? " (" : "", withReason ? reason : "",
               withReason ? ")" : "");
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
