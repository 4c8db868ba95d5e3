/*
 * Drives the file log through single texts: one starting with "#LB" opens kestro.log beside the
 * settings file, one starting with "#LE" closes it, and what comes between is written to it. What
 * one call leaves for the next is held in a LogState, so a fresh state stands for a new program
 * start and two states at once for two running copies. The tests then compare the files on disk,
 * the return values and the message boxes seen. Table tests point the fixture's paths at a new
 * directory where a row must not find an earlier row's log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_box_watch.h"
#include "support/log.h"
#include "test_files.h"

namespace {

class LogFile : public ::testing::Test {
 protected:
  // One run of the program's logging: a fresh state, handed its mode as at
  // each start (none: the state as the log has it before anything is handed).
  void run(const std::vector<const char*>& texts, const int* mode = nullptr) {
    // Nothing but the files on disk carries over from one run to the next, which is what lets two
    // calls show append against empty.
    LogState log = kLogAtStart;
    if (mode != nullptr) setLogModeAndBound(log, *mode, kLogBoundDefaultMiB);
    for (const char* text : texts) EXPECT_EQ(0, writeLogTo(log, settings_.c_str(), text)) << text;
  }

  // Must stay the first member: the two paths below are initialized from it, in declaration order.
  TempDir dir_;
  std::string settings_ = dir_.path("kestro.ini");
  std::string logPath_ = dir_.path("kestro.log");
};

struct ModeCase {
  const char* name;
  // Kept apart from mode, because 0 is itself a mode (off) and cannot also mean "none handed".
  bool given;  // false: the log is handed no mode
  int mode;
  const char* expected;
};

const ModeCase kModeCases[] = {
    {"a log handed nothing appends", false, 0, "first\r\nsecond\r\n"},
    {"mode 1 appends", true, 1, "first\r\nsecond\r\n"},
    {"mode 2 empties at each start", true, 2, "second\r\n"},
    {"mode -1 empties at each start", true, -1, "second\r\n"},
    {"any other mode empties at each start", true, 7, "second\r\n"},
};

TEST_F(LogFile, ModeDecidesAppendOrEmpty) {
  for (const ModeCase& row : kModeCases) {
    TempDir dir;
    // run() and the check read the members, so both are redirected to this row's directory;
    // otherwise an appending row would start with the previous row's text.
    settings_ = dir.path("kestro.ini");
    logPath_ = dir.path("kestro.log");
    const int* mode = row.given ? &row.mode : nullptr;
    run({"#LB", "first\r\n", "#LE"}, mode);
    run({"#LB", "second\r\n", "#LE"}, mode);
    EXPECT_EQ(visible(row.expected), visible(readFile(logPath_))) << row.name;
  }
}

TEST_F(LogFile, ModeZeroDoesNothingAtAll) {
  const int off = kLogOff;
  // run() expects 0 from each call, so a log that is off swallows its texts without reporting
  // failure.
  run({"#LB", "KESTRO 0.5β起動\r\n", "#LE"}, &off);
  EXPECT_FALSE(fileExists(logPath_));
}

TEST_F(LogFile, ControlTextsAreOnlyTheirFirstThreeBytes) {
  // "#" and "#L" are too short to be control texts and "#LX" differs in its third byte, so all
  // three are written as they are: "#" + "#L" + "#LX\r\n" + "text". The text after the close is
  // dropped, yet still returns 0.
  run({"#LB and more", "#", "#L", "#LX\r\n", "text", "#LE and more", "after close"});
  EXPECT_EQ(visible("##L#LX\r\ntext"), visible(readFile(logPath_)));
}

TEST_F(LogFile, TextsAreWrittenByteForByte) {
  run({"#LB", "サーバー起動\r\n", "クライアント接続(127.0.0.1)\r\n", "\t\r\n", "#LE"});
  EXPECT_EQ(visible("サーバー起動\r\nクライアント接続(127.0.0.1)\r\n\t\r\n"),
            visible(readFile(logPath_)));
}

TEST_F(LogFile, OtherProgramsCanReadWhileItIsOpen) {
  // Calls the log directly instead of using run(), since the file has to be read between the write
  // and the close.
  LogState log = kLogAtStart;
  writeLogTo(log, settings_.c_str(), "#LB");
  writeLogTo(log, settings_.c_str(), "visible\r\n");
  EXPECT_EQ("visible\r\n", readFile(logPath_));
  writeLogTo(log, settings_.c_str(), "#LE");
}

TEST_F(LogFile, ASecondWriterCannotOpenItAndIsToldSo) {
  LogState first = kLogAtStart;
  ASSERT_EQ(0, writeLogTo(first, settings_.c_str(), "#LB"));
  writeLogTo(first, settings_.c_str(), "first copy\r\n");

  // Has to exist before the second open, whose failure brings up the message box it records.
  MessageBoxWatch watch;
  LogState second = kLogAtStart;
  EXPECT_EQ(1, writeLogTo(second, settings_.c_str(), "#LB"));
  std::vector<SeenMessageBox> boxes = watch.finish();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("Error", boxes[0].caption);
  EXPECT_EQ(utf8(u8"logファイルが開けませんでした。"), boxes[0].text);

  // The first writer still holds its file after the refused open, and the refused one has added
  // nothing to it.
  writeLogTo(first, settings_.c_str(), "#LE");
  EXPECT_EQ("first copy\r\n", readFile(logPath_));
}

TEST_F(LogFile, AnUnopenableLogFails) {
  // The directory is never created, so the log beside this settings path cannot be opened.
  settings_ = dir_.path("no-such-directory/kestro.ini");
  MessageBoxWatch watch;
  LogState log = kLogAtStart;
  EXPECT_EQ(1, writeLogTo(log, settings_.c_str(), "#LB"));
  EXPECT_EQ(1u, watch.finish().size());
  // Texts after a failed open go nowhere and do not fail.
  EXPECT_EQ(0, writeLogTo(log, settings_.c_str(), "lost\r\n"));
}

// ---- The bound on the file's size -----------------------------------------

// A log whose bound is given in bytes, as the setting's MiB become.
LogState boundedLog(long long maxBytes) { return {kLogAppend, kNoFile, maxBytes, 0, nullptr}; }

struct BoundCase {
  const char* name;
  long long bound;
  std::string oldLog;  // in the file before the start (mode 1 appends to it)
  std::vector<const char*> texts;
  std::string current;  // kestro.log afterwards
  std::string older;    // kestro.log.1 afterwards; "-" for none
};

// A text moves the file aside when old size plus text would exceed the bound; reaching it exactly
// is allowed. With bound 12, two texts of 6 bytes fit, and "c\r\n" would make 15, so it starts the
// new file. An old log counts too: 5 + 5 bytes fit in 10, but 10 + 5 do not.
TEST_F(LogFile, ABoundMovesTheFullFileAsideAndStartsAnew) {
  const BoundCase rows[] = {
      {"everything fits", 12, "", {"aaaa\r\n", "bbbb\r\n"}, "aaaa\r\nbbbb\r\n", "-"},
      {"the text that would pass the bound starts the new file", 12, "",
       {"aaaa\r\n", "bbbb\r\n", "c\r\n"}, "c\r\n", "aaaa\r\nbbbb\r\n"},
      {"the next move replaces the older file", 8, "",
       {"aaaa\r\n", "bbbb\r\n", "cccc\r\n"}, "cccc\r\n", "bbbb\r\n"},
      {"a text longer than the bound goes whole into a file of its own", 4, "",
       {"aaaaaaaa\r\n", "b\r\n"}, "b\r\n", "aaaaaaaa\r\n"},
      {"an old log at the bound is moved at the first text", 10, "0123456789",
       {"new\r\n"}, "new\r\n", "0123456789"},
      {"an old log below it is appended to", 10, "01234", {"new\r\n"}, "01234new\r\n", "-"},
      {"no bound", 0, "0123456789", {"aaaa\r\n", "bbbb\r\n"}, "0123456789aaaa\r\nbbbb\r\n", "-"},
  };
  for (const BoundCase& row : rows) {
    TempDir dir;
    settings_ = dir.path("kestro.ini");
    logPath_ = dir.path("kestro.log");
    // Rows without an old log start with no file at all, not with an empty one.
    if (!row.oldLog.empty()) writeFile(logPath_, row.oldLog);
    LogState log = boundedLog(row.bound);
    ASSERT_EQ(0, writeLogTo(log, settings_.c_str(), "#LB")) << row.name;
    for (const char* text : row.texts) EXPECT_EQ(0, writeLogTo(log, settings_.c_str(), text)) << row.name;
    // The open file is the new one: what is written now lands in it.
    EXPECT_EQ(visible(row.current), visible(readFile(logPath_))) << row.name;
    writeLogTo(log, settings_.c_str(), "#LE");
    std::string olderPath = logPath_ + ".1";
    // "-" keeps "no older file" distinct from an older file that is empty.
    if (std::string(row.older) == "-")
      EXPECT_FALSE(fileExists(olderPath)) << row.name;
    else
      EXPECT_EQ(visible(row.older), visible(readFile(olderPath))) << row.name;
  }
}

TEST_F(LogFile, TheNewFileIsSharedLikeTheFirst) {
  // The first text fills the 6 bytes exactly and the second forces the move, so the checks below
  // meet the file opened by the move, not the one opened by "#LB".
  LogState log = boundedLog(6);
  writeLogTo(log, settings_.c_str(), "#LB");
  writeLogTo(log, settings_.c_str(), "aaaa\r\n");
  writeLogTo(log, settings_.c_str(), "bbbb\r\n");
  EXPECT_EQ("bbbb\r\n", readFile(logPath_)) << "readable while it is open";
  MessageBoxWatch watch;
  LogState second = kLogAtStart;
  EXPECT_EQ(1, writeLogTo(second, settings_.c_str(), "#LB")) << "still no second writer";
  watch.finish();
  writeLogTo(log, settings_.c_str(), "#LE");
}

struct BoundSettingCase {
  const char* name;
  const int* boundMiB;  // nullptr: no bound handed
  long long bound;
};

// Named constants because the rows hold pointers, which need objects to point at.
const int kOneMiB = 1, kNoBound = 0, kLargeBound = 4096, kNegativeBound = -3;

TEST_F(LogFile, BoundIsHandedInMebibytes) {
  const BoundSettingCase rows[] = {
      {"none handed", nullptr, 16LL * 1024 * 1024},
      {"one", &kOneMiB, 1024LL * 1024},
      {"zero is no bound", &kNoBound, 0},
      {"a large bound does not overflow", &kLargeBound, 4096LL * 1024 * 1024},
      {"negative takes the default", &kNegativeBound, 16LL * 1024 * 1024},
  };
  for (const BoundSettingCase& row : rows) {
    LogState log = kLogAtStart;
    if (row.boundMiB != nullptr) setLogModeAndBound(log, kLogAppend, *row.boundMiB);
    ASSERT_EQ(0, writeLogTo(log, settings_.c_str(), "#LB")) << row.name;
    // Checked in bytes after the open: 4096 MiB is 4294967296, more than 32 bits hold, so the
    // product has to be formed in a wider type.
    EXPECT_EQ(row.bound, log.maxBytes) << row.name;
    writeLogTo(log, settings_.c_str(), "#LE");
    // A bound handed later (a reload) replaces it and keeps the mode.
    LogState later = kLogAtStart;
    // Mode 2 and 5 MiB match neither the starting bound nor any row's result, so a setLogBound
    // that left the bound alone or reset the mode would show.
    setLogModeAndBound(later, 2, 5);
    if (row.boundMiB != nullptr) {
      setLogBound(later, *row.boundMiB);
      EXPECT_EQ(row.bound, later.maxBytes) << row.name << ", handed later";
      EXPECT_EQ(2, later.mode) << row.name << ", handed later";
    }
  }
}

}  // namespace
