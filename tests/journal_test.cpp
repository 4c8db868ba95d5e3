// Linux only: the log's lines as the journal gets them on stderr: UTF-8, one
// syslog level each, at most twenty a second and a count of the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/posix/console.h"
#include "shell/posix/journal.h"
#include "message_box_watch.h"
#include "test_files.h"

namespace {

class JournalLines : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("stderr.txt");
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0);
    journal_ = {fd_, -1, 0, 0};
  }
  void TearDown() override { close(fd_); }
  std::string written() const { return readFile(path_); }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  Journal journal_{};
};

TEST_F(JournalLines, EachLineGetsItsLevelInUtf8) {
  struct Row {
    const char* name;
    const char* text;  // a log text as writeLog gets it (Shift-JIS)
    const char8_t* line;  // what stderr gets (UTF-8)
  };
  const Row rows[] = {
      {"a plain line", "サーバー起動\r\n", u8"<6>サーバー起動\n"},
      {"an error line", "Error:受信失敗。\r\n", u8"<3>Error:受信失敗。\n"},
      {"the end line and its empty line", "KESTRO 0.5β終了\r\n\r\n", u8"<6>KESTRO 0.5β終了\n"},
      {"two lines in one text", "a\r\nError:b\r\n", u8"<6>a\n<3>Error:b\n"},
      {"no line break", "tail", u8"<6>tail\n"},
      {"LF and CR alone", "x\ny\rz", u8"<6>x\n<6>y\n<6>z\n"},
      {"error only at the start", "接続 Error:x\r\n", u8"<6>接続 Error:x\n"},
      {"an empty text", "", u8""},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(0, ftruncate(fd_, 0));
    lseek(fd_, 0, SEEK_SET);
    journal_ = {fd_, -1, 0, 0};
    writeJournalText(journal_, row.text, 1000);
    EXPECT_EQ(visible(utf8(row.line)), visible(written())) << row.name;
  }
}

TEST_F(JournalLines, TwentyLinesASecondThenOneLineSaysHowManyWereLeftOut) {
  for (int i = 0; i < 25; ++i) writeJournalText(journal_, "クライアント接続(127.0.0.1)\r\n", 5000 + i);
  EXPECT_EQ(20, countOf(written(), utf8(u8"<6>クライアント接続(127.0.0.1)\n")));
  EXPECT_EQ(0, countOf(written(), utf8(u8"省略"))) << "not before the second is over";
  // A tick inside the second says nothing yet; the first after it says it once.
  reportLeftOutLines(journal_, 5999, false);
  EXPECT_EQ(0, countOf(written(), utf8(u8"省略")));
  reportLeftOutLines(journal_, 6000, false);
  reportLeftOutLines(journal_, 6500, false);
  EXPECT_EQ(1, countOf(written(), utf8(u8"<6>(ログの5行を省略しました)\n"))) << written();
  // A new second has twenty lines again.
  for (int i = 0; i < 21; ++i) writeJournalText(journal_, "a\r\n", 7000);
  EXPECT_EQ(20, countOf(written(), "<6>a\n"));
}

TEST_F(JournalLines, TheCountComesBeforeTheNextSecondSLines) {
  for (int i = 0; i < 22; ++i) writeJournalText(journal_, "a\r\n", 100);
  writeJournalText(journal_, "b\r\n", 1100);
  std::string out = written();
  size_t count = out.find(utf8(u8"(ログの2行を省略しました)"));
  ASSERT_NE(std::string::npos, count) << out;
  EXPECT_LT(count, out.find("<6>b\n"));
}

TEST_F(JournalLines, LinesLeftOutAtTheEndAreCountedAtOnce) {
  for (int i = 0; i < 23; ++i) writeJournalText(journal_, "Error:x\r\n", 100);
  reportLeftOutLines(journal_, 150, true);
  EXPECT_EQ(20, countOf(written(), "<3>Error:x\n"));
  EXPECT_EQ(1, countOf(written(), utf8(u8"(ログの3行を省略しました)")));
  // Nothing left out: nothing said.
  reportLeftOutLines(journal_, 2000, true);
  EXPECT_EQ(1, countOf(written(), utf8(u8"省略")));
}

// journald's stream socket, with a reader that stopped reading: lines are
// never waited for; those that cannot go (the journal's and those of other
// writers of stderr) are counted, and the count is said once there is room.
TEST(JournalOnAStalledReader, LinesThatCannotGoAreCountedAndSaidOnceTheReaderReads) {
  // A write that waited would hang the test: the alarm ends it instead.
  alarm(20);
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  int reader = fds[0];
  int writer = fds[1];
  while (send(writer, "#\n", 2, MSG_DONTWAIT) == 2) {
  }
  Journal journal = {writer, -1, 0, 0};
  writeJournalText(journal, "a\r\nError:b\r\n", 1000);
  writeConsoleUnit(writer, std::string("tray: x\n"));
  // Still no room: the count waits, and its own line is not counted.
  reportLeftOutLines(journal, 2000, false);
  reportLeftOutLines(journal, 3000, false);
  char buffer[65536];
  std::string got;
  ssize_t n;
  while ((n = recv(reader, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
  EXPECT_EQ(std::string::npos, got.find('<')) << "no line while full: " << got;
  reportLeftOutLines(journal, 4000, false);
  writeJournalText(journal, "c\r\n", 4000);
  got.clear();
  while ((n = recv(reader, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
  EXPECT_EQ(utf8(u8"<6>(ログの3行を省略しました)\n<6>c\n"), got);
  alarm(0);
  close(reader);
  close(writer);
}

}  // namespace
