#include "shell/posix/journal.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/posix.h"
#include "support/log.h"

namespace {

// Our own: how many lines of the log the journal did not get (Shift-JIS).
constexpr char kLinesLeftOut[] = "(ログの%d行を省略しました)";

void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void writeLine(const Journal& journal, const char* level, const char* line, size_t length) {
  writeAll(journal.fd, level + utf8Line(std::string(line, length).c_str()) + "\n");
}

void sayLeftOut(Journal& journal) {
  char text[64];
  std::snprintf(text, sizeof text, kLinesLeftOut, journal.leftOut);
  writeLine(journal, "<6>", text, std::strlen(text));
  journal.leftOut = 0;
}

}  // namespace

void reportLeftOutLines(Journal& journal, long long nowMs, bool final) {
  if (journal.leftOut == 0) return;
  if (!final && nowMs - journal.windowStart < 1000) return;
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
        if (journal.leftOut > 0) sayLeftOut(journal);
        journal.windowStart = nowMs;
        journal.shown = 0;
      }
      if (journal.shown < kJournalLinesPerSecond) {
        bool error = std::strncmp(line, "Error:", 6) == 0;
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

long long monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void mirrorLogText(const char* text) {
  // Whatever stdio holds for stderr goes first, so lines keep their order.
  std::fflush(stderr);
  writeJournalText(processJournal, text, monotonicMs());
}

}  // namespace

void startProcessJournal() {
  journalOn = true;
  processLog.mirror = mirrorLogText;
  useConsoleLevels(true);
}

void journalTick() {
  if (journalOn) reportLeftOutLines(processJournal, monotonicMs(), false);
}

void journalEnd() {
  if (journalOn) reportLeftOutLines(processJournal, monotonicMs(), true);
}

bool processJournalOn() { return journalOn; }
