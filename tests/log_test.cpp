#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_box_watch.h"
#include "support/log.h"
#include "test_files.h"

namespace {

class LogFile : public ::testing::Test {
 protected:
  void setMode(const char* mode) { writeFile(settings_, std::string("[set]\r\nlog=") + mode + "\r\n"); }

  // One run of the program's logging: a fresh state, as at each start.
  void run(const std::vector<const char*>& texts) {
    LogState log = {false, kLogAppend, kNoFile};
    for (const char* text : texts) EXPECT_EQ(0, writeLogTo(log, settings_.c_str(), text)) << text;
  }

  TempDir dir_;
  std::string settings_ = dir_.path("kestro.ini");
  std::string logPath_ = dir_.path("kestro.log");
};

struct ModeCase {
  const char* name;
  const char* mode;  // nullptr: no settings file
  const char* expected;
};

const ModeCase kModeCases[] = {
    {"no settings file appends", nullptr, "first\r\nsecond\r\n"},
    {"mode 1 appends", "1", "first\r\nsecond\r\n"},
    {"mode 2 empties at each start", "2", "second\r\n"},
    {"mode -1 empties at each start", "-1", "second\r\n"},
    {"any other mode empties at each start", "7", "second\r\n"},
};

TEST_F(LogFile, ModeDecidesAppendOrEmpty) {
  for (const ModeCase& row : kModeCases) {
    TempDir dir;
    settings_ = dir.path("kestro.ini");
    logPath_ = dir.path("kestro.log");
    if (row.mode != nullptr) setMode(row.mode);
    run({"#LB", "first\r\n", "#LE"});
    run({"#LB", "second\r\n", "#LE"});
    EXPECT_EQ(visible(row.expected), visible(readFile(logPath_))) << row.name;
  }
}

TEST_F(LogFile, ModeZeroDoesNothingAtAll) {
  setMode("0");
  run({"#LB", "KESTRO 0.5β起動\r\n", "#LE"});
  EXPECT_FALSE(fileExists(logPath_));
}

TEST_F(LogFile, ControlTextsAreOnlyTheirFirstThreeBytes) {
  run({"#LB and more", "#", "#L", "#LX\r\n", "text", "#LE and more", "after close"});
  EXPECT_EQ(visible("##L#LX\r\ntext"), visible(readFile(logPath_)));
}

TEST_F(LogFile, TextsAreWrittenByteForByte) {
  run({"#LB", "サーバー起動\r\n", "クライアント接続(127.0.0.1)\r\n", "\t\r\n", "#LE"});
  EXPECT_EQ(visible("サーバー起動\r\nクライアント接続(127.0.0.1)\r\n\t\r\n"),
            visible(readFile(logPath_)));
}

TEST_F(LogFile, ModeIsReadOnceAndKept) {
  setMode("2");
  writeFile(logPath_, "old\r\n");
  LogState log = {false, kLogAppend, kNoFile};
  writeLogTo(log, settings_.c_str(), "#LB");
  // The detail dialog may change the setting meanwhile; it counts next time.
  setMode("0");
  writeLogTo(log, settings_.c_str(), "still logged\r\n");
  writeLogTo(log, settings_.c_str(), "#LE");
  EXPECT_EQ("still logged\r\n", readFile(logPath_));
}

TEST_F(LogFile, OtherProgramsCanReadWhileItIsOpen) {
  LogState log = {false, kLogAppend, kNoFile};
  writeLogTo(log, settings_.c_str(), "#LB");
  writeLogTo(log, settings_.c_str(), "visible\r\n");
  EXPECT_EQ("visible\r\n", readFile(logPath_));
  writeLogTo(log, settings_.c_str(), "#LE");
}

TEST_F(LogFile, ASecondWriterCannotOpenItAndIsToldSo) {
  LogState first = {false, kLogAppend, kNoFile};
  ASSERT_EQ(0, writeLogTo(first, settings_.c_str(), "#LB"));
  writeLogTo(first, settings_.c_str(), "first copy\r\n");

  MessageBoxWatch watch;
  LogState second = {false, kLogAppend, kNoFile};
  EXPECT_EQ(1, writeLogTo(second, settings_.c_str(), "#LB"));
  std::vector<SeenMessageBox> boxes = watch.finish();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("Error", boxes[0].caption);
  EXPECT_EQ(utf8(u8"logファイルが開けませんでした。"), boxes[0].text);

  writeLogTo(first, settings_.c_str(), "#LE");
  EXPECT_EQ("first copy\r\n", readFile(logPath_));
}

TEST_F(LogFile, AnUnopenableLogFails) {
  settings_ = dir_.path("no-such-directory/kestro.ini");
  MessageBoxWatch watch;
  LogState log = {false, kLogAppend, kNoFile};
  EXPECT_EQ(1, writeLogTo(log, settings_.c_str(), "#LB"));
  EXPECT_EQ(1u, watch.finish().size());
  // Texts after a failed open go nowhere and do not fail.
  EXPECT_EQ(0, writeLogTo(log, settings_.c_str(), "lost\r\n"));
}

}  // namespace
