// The log's lines on stderr for the journal (when JOURNAL_STREAM is set, or
// with --log-stderr): each line in UTF-8 with its syslog level, "<3>" for an
// error line and "<6>" for the rest. At most kJournalLinesPerSecond lines go
// out in one second; the rest of that second are counted, and one line says
// how many were left out once the second is over. Lines are never waited for
// (see platform/posix/console.h): a line stderr cannot take at once, from the
// journal or any other writer of stderr, is left out and counted the same
// way. The log file itself keeps every line.
#pragma once

constexpr int kJournalLinesPerSecond = 20;

struct Journal {
  int fd;                  // where the lines go (stderr)
  long long windowStart;   // when the current second began, in ms; -1: none yet
  int shown;               // lines written in it
  int leftOut;             // lines left out and not yet reported
};

// Writes each line of a log text (its "\r\n"-ended lines; empty ones are
// dropped), as far as this second allows.
void writeJournalText(Journal& journal, const char* text, long long nowMs);
// Says how many lines were left out, once their second is over, or at once
// when `final` (the program ends).
void reportLeftOutLines(Journal& journal, long long nowMs, bool final);

// The program's journal: from this call on, every text of the program's log
// also goes to stderr as above. The shell calls journalTick every tick and
// journalEnd at the very end.
void startProcessJournal();
void journalTick();
void journalEnd();
bool processJournalOn();
