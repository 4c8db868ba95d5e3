// Linux only: stdout and stderr written without waiting for their reader.
// The unit rules (one unfinished unit, finished before the next; the rest
// dropped and counted) on a writer of the test's, and the real writer on a
// pipe, a stream socket, a terminal and a file that nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/posix/console.h"
#include "test_files.h"

namespace {

// The test's writer: takes at most `room` bytes, into `taken`.
size_t room = 0;
std::string taken;

size_t writeIntoRoom(int, const char* bytes, size_t length) {
  size_t n = length < room ? length : room;
  taken.append(bytes, n);
  room -= n;
  return n;
}

TEST(ConsoleUnits, AtMostOneUnfinishedUnitIsKeptAndFinishedFirst) {
  struct Step {
    size_t room;      // what the reader has made room for before the step
    const char* put;  // the unit written; nullptr: a tick, which finishes a rest
    bool went;        // put's answer
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    const char* taken;  // everything the reader got
    int dropped;
    const char* rest;  // the unfinished unit's rest at the end
  };
  const Row rows[] = {
      {"room for all", {{100, "a\n", true}, {0, "b\n", true}}, "a\nb\n", 0, ""},
      {"no room: dropped and counted", {{0, "a\n", false}, {100, "b\n", true}}, "b\n", 1, ""},
      {"taken in part: its rest before the next",
       {{2, "abcd\n", true}, {100, "e\n", true}},
       "abcd\ne\n",
       0,
       ""},
      {"a rest that cannot go yet drops the next",
       {{2, "abcd\n", true}, {0, "e\n", false}, {100, "f\n", true}},
       "abcd\nf\n",
       1,
       ""},
      {"a rest that goes only in part still drops the next",
       {{2, "abcdef\n", true}, {2, "g\n", false}, {100, "h\n", true}},
       "abcdef\nh\n",
       1,
       ""},
      {"a tick finishes the rest", {{1, "ab\n", true}, {100, nullptr, true}}, "ab\n", 0, ""},
      {"a tick without room keeps it", {{1, "ab\n", true}, {0, nullptr, true}}, "a", 0, "b\n"},
      {"an empty unit is no unit", {{0, "", true}}, "", 0, ""},
  };
  for (const Row& row : rows) {
    ConsoleOutput out{7, {}, 0};
    taken.clear();
    room = 0;
    for (const Step& step : row.steps) {
      room += step.room;
      if (step.put == nullptr)
        finishConsoleUnit(out, writeIntoRoom);
      else
        EXPECT_EQ(step.went, putConsoleUnit(out, step.put, std::string(step.put).size(),
                                            writeIntoRoom))
            << row.name << ": " << step.put;
    }
    EXPECT_EQ(visible(row.taken), visible(taken)) << row.name;
    EXPECT_EQ(row.dropped, out.dropped) << row.name;
    EXPECT_EQ(visible(row.rest), visible(out.rest)) << row.name;
  }
}

// The descriptors the relay is given, with a reader that reads nothing.
class UnreadDescriptors : public ::testing::Test {
 protected:
  // A write that waited would hang the test: the alarm ends it instead.
  void SetUp() override { alarm(20); }
  void TearDown() override {
    alarm(0);
    for (int fd : open_) close(fd);
  }
  int keep(int fd) {
    open_.push_back(fd);
    return fd;
  }
  // Writes lines until one is not taken at all; how many bytes went.
  size_t fillWith(int fd) {
    const std::string line(100, 'x');
    size_t total = 0;
    for (int i = 0; i < 100000; ++i) {
      size_t n = writeWithoutWaiting(fd, line.data(), line.size());
      total += n;
      if (n == 0) return total;
    }
    ADD_FAILURE() << "never full";
    return total;
  }

  std::vector<int> open_;
};

TEST_F(UnreadDescriptors, APipeASocketAndATerminalTakeWhatTheyHaveRoomFor) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  keep(fds[0]);
  int pipeWriter = keep(fds[1]);
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  keep(fds[0]);
  int socketWriter = keep(fds[1]);
  int master = keep(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  int terminal = keep(open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  ASSERT_GE(terminal, 0);
  struct Row {
    const char* name;
    int fd;
  } rows[] = {{"a pipe", pipeWriter}, {"a stream socket", socketWriter}, {"a terminal", terminal}};
  for (const Row& row : rows) {
    int flags = fcntl(row.fd, F_GETFL);
    EXPECT_GT(fillWith(row.fd), 0u) << row.name;
    // The descriptor, which others may share, still blocks.
    EXPECT_EQ(flags, fcntl(row.fd, F_GETFL)) << row.name;
    EXPECT_EQ(0, fcntl(row.fd, F_GETFL) & O_NONBLOCK) << row.name;
  }
}

TEST_F(UnreadDescriptors, AUnitLargerThanAPipeSRoomGoesInPart) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  int reader = keep(fds[0]);
  int writer = keep(fds[1]);
  ASSERT_GE(fcntl(writer, F_SETPIPE_SZ, 4096), 4096);
  const std::string copy(10240, 'c');
  size_t n = writeWithoutWaiting(writer, copy.data(), copy.size());
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, copy.size());
  std::string got(copy.size(), '\0');
  EXPECT_EQ(static_cast<ssize_t>(n), read(reader, &got[0], got.size()));
}

TEST_F(UnreadDescriptors, AFileTakesEverything) {
  TempDir dir;
  int file = keep(open(dir.path("out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(file, 0);
  const std::string copy(100000, 'c');
  EXPECT_EQ(copy.size(), writeWithoutWaiting(file, copy.data(), copy.size()));
  EXPECT_EQ(copy, readFile(dir.path("out.txt")));
}

}  // namespace
