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
  // The reason is the system's own text, with any path as the system holds
  // it: it goes out as it stands, not converted like the program's texts.
  bool withReason = reason != nullptr && reason[0] != '\0';
  std::fprintf(stderr, "%s%s: %s%s%s%s\n", consoleLevels ? "<3>" : "", utf8Line(caption).c_str(),
               utf8Line(text).c_str(), withReason ? " (" : "", withReason ? reason : "",
               withReason ? ")" : "");
  std::fflush(stderr);
}

void writeConsoleLine(const char* text) {
  std::fprintf(stderr, "%s%s\n", consoleLevels ? "<6>" : "", utf8Line(text).c_str());
  std::fflush(stderr);
}

void writeConsoleErrorUtf8(const char* line) {
  std::fprintf(stderr, "%s%s\n", consoleLevels ? "<3>" : "", line);
  std::fflush(stderr);
}
