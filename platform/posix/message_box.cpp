#include <string>

#include "platform/platform.h"
#include "platform/posix/console.h"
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
  std::string line = std::string(consoleLevels ? "<3>" : "") + utf8Line(caption) + ": " +
                     utf8Line(text);
  if (withReason) line = line + " (" + reason + ")";
  writeConsoleUnit(2, line + "\n");
}

void writeConsoleLine(const char* text) {
  writeConsoleUnit(2, std::string(consoleLevels ? "<6>" : "") + utf8Line(text) + "\n");
}

void writeConsoleErrorUtf8(const char* line) {
  writeConsoleUnit(2, std::string(consoleLevels ? "<3>" : "") + line + "\n");
}
