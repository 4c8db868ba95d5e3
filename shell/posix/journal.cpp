#include "shell/posix/journal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/posix.h"
#include "support/log.h"

namespace {

// Our own: how many lines of the log the journal did not get (Shift-JIS).
constexpr char kLinesLeftOut[] = "(ログの%d行を省略しました)";

// Never waits for the reader: a line stderr cannot take now is dropped, and
// counted with the lines the pacing left out.
bool writeLine(const Journal& journal, const char* level, const char* line, size_t length) {
  return writeConsoleUnit(journal.fd, level + utf8Line(std::string(line, length).c_str()) + "\n");
}

// Lines that did not go to the descriptor, the journal's and any other writer's.
void countDroppedLines(Journal& journal) { journal.leftOut += takeDroppedConsoleLines(journal.fd); }

// False when even this line could not go: the count stays for the next try.
bool sayLeftOut(Journal& journal) {
  countDroppedLines(journal);
  char text[64];
  std::snprintf(text, sizeof text, kLinesLeftOut, journal.leftOut);
  if (!writeLine(journal, "<6>", text, std::strlen(text))) {
    // The count's own line is no line of the log.
    takeDroppedConsoleLines(journal.fd);
    return false;
  }
  journal.leftOut = 0;
  return true;
}

}  // namespace

void reportLeftOutLines(Journal& journal, long long nowMs, bool final) {
  countDroppedLines(journal);
  if (journal.leftOut == 0) return;
  if (!final && journal.windowStart >= 0 && nowMs - journal.windowStart < 1000) return;
  sayLeftOut(journal);
  // The next line begins a second of its own.
  journal.windowStart = -1;
}

void writeJournalText(Journal& journal, const char* text, long long nowMs) {
  const char* line = text;
  while (*line != '\0') {
    size_t length = std::strcspn(line, "\r\n");
    if (length > 0) {
      if (journal.windowStart < 0 || nowMs - journal.windowStart >= 1000) {
        countDroppedLines(journal);
        if (journal.leftOut > 0) sayLeftOut(journal);
        journal.windowStart = nowMs;
        journal.shown = 0;
      }
      if (journal.shown < kJournalLinesPerSecond) {
        bool error = std::strncmp(line, "Error:", 6) == 0;
        // A dropped line counts in the second too: a reader that cannot keep
        // up gets no more lines for it.
        writeLine(journal, error ? "<3>" : "<6>", line, length);
        ++journal.shown;
      } else {
        ++journal.leftOut;
      }
    }
    line += length;
    if (*line == '\r') ++line;
    if (*line == '\n') ++line;
  }
}

namespace {

Journal processJournal = {2, -1, 0, 0};
bool journalOn = false;

void mirrorLogText(const char* text) {
  // Whatever stdio holds for stderr goes first, so lines keep their order.
  std::fflush(stderr);
  writeJournalText(processJournal, text, monotonicMilliseconds());
}

}  // namespace

void startProcessJournal() {
  journalOn = true;
  processLog.mirror = mirrorLogText;
  useConsoleLevels(true);
}

void journalTick() {
  if (journalOn) reportLeftOutLines(processJournal, monotonicMilliseconds(), false);
}

void journalEnd() {
  // A line taken in part goes on first, so that the count follows it.
  finishConsoleUnits();
  if (journalOn) reportLeftOutLines(processJournal, monotonicMilliseconds(), true);
}

bool processJournalOn() { return journalOn; }
