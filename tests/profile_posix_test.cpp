// Linux only: how our own settings-file writer keeps the old file when a write
// fails part-way. On Windows the KERNEL32 functions do the writing.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/profile.h"
#include "test_files.h"

namespace {

// Runs one write in a child process whose file-size limit lets the new file
// grow only part of the way, so the write really fails in the middle.
void writeWithFileSizeLimit(const std::string& path, const std::string& value, rlim_t limit) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &small);
    writeProfileText("set", "text", value.c_str(), path.c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
}

TEST(ProfileWriteFailure, LeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir.path("settings.ini");
  const std::string before = "[set]\r\nport=5963\r\nmaxsocket=5\r\n";
  writeFile(path, before);
  writeWithFileSizeLimit(path, std::string(4000, 'x'), 1024);
  EXPECT_EQ(visible(before), visible(readFile(path)));
  // Nothing is left behind beside it either.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.root())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(1, files);
}

TEST(ProfileWriteFailure, AWriteThatFitsStillWorks) {
  TempDir dir;
  std::string path = dir.path("settings.ini");
  writeFile(path, "[set]\r\nport=5963\r\n");
  writeWithFileSizeLimit(path, "short", 1024);
  EXPECT_EQ(visible("[set]\r\nport=5963\r\ntext=short\r\n"), visible(readFile(path)));
}

}  // namespace
#endif
