// kestro-mapinvert, the Linux form of the detail dialog's generation button,
// run as a user runs it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

struct ToolRun {
  // The tool's own status, 127 if it could not be executed, or -1 if it did not exit normally, for
  // instance when a signal ended it.
  int exitCode;
  std::string out;
  std::string err;
};

// The tool's path, given by the build (KESTRO_E2E_MAPINVERT).
std::string toolPath() {
  const char* path = std::getenv("KESTRO_E2E_MAPINVERT");
  return path != nullptr ? path : "";
}

// Runs the tool in a child process with both output streams sent to files in dir, waits for it to
// end, then reads the files back and removes them. Files, unlike pipes, cannot fill up and block
// the child while the parent waits.
ToolRun runTool(const std::vector<std::string>& arguments, const TempDir& dir) {
  std::string outPath = dir.path("stdout.txt");
  std::string errPath = dir.path("stderr.txt");
  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Must stay alive until execv, since argv points into its buffer.
    std::string tool = toolPath();
    std::vector<char*> argv{tool.data()};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit keeps the forked copy of the test program from running
    // exit handlers or flushing buffers it shares with the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath), readFile(errPath)};
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}

class MapInvertTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (toolPath().empty()) GTEST_SKIP() << "KESTRO_E2E_MAPINVERT is not set";
  }
  // Declared before the two paths because their initializers call it, and members are initialized
  // in declaration order.
  TempDir dir_;
  std::string source_ = dir_.path("mapjp.ini");
  std::string destination_ = dir_.path("jpmap.ini");
};

}  // namespace

TEST_F(MapInvertTool, WritesTheInvertedTableAndExitsZero) {
  writeFile(source_, "[Map]\r\nprontera=プロンテラ\r\n;comment\r\ngeffen=ゲフェン");
  // Longer than the result, so any old bytes left after the new table would fail the comparison.
  writeFile(destination_, std::string(3000, 'o'));
  ToolRun run = runTool({destination_, source_}, dir_);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(visible(readFile(destination_)),
            visible("[Map]\r\nプロンテラ=prontera\r\nゲフェン=geffen\r\n"));
}

TEST_F(MapInvertTool, AFailureSaysSoOnStderrAndExitsOne) {
  writeFile(source_, "prontera=プロンテラ\r\n");
  struct Row {
    const char* name;
    std::string destination;
  };
  const Row rows[] = {
      {"the source as destination", source_},
      {"a destination in a missing folder", dir_.path("none/jpmap.ini")},
  };
  for (const Row& row : rows) {
    ToolRun run = runTool({row.destination, source_}, dir_);
    EXPECT_EQ(run.exitCode, 1) << row.name;
    EXPECT_NE(run.err.find(reinterpret_cast<const char*>(u8"失敗しました")), std::string::npos)
        << row.name << ": " << run.err;
    // Matters most in the first row, where a write to the destination would destroy the source.
    EXPECT_EQ(readFile(source_), "prontera=プロンテラ\r\n") << row.name;
  }
}

TEST_F(MapInvertTool, HelpPrintsTheUsageAndExitsZero) {
  for (const char* option : {"--help", "-h"}) {
    ToolRun run = runTool({option}, dir_);
    EXPECT_EQ(0, run.exitCode) << option;
    EXPECT_NE(std::string::npos, run.out.find("usage: kestro-mapinvert DESTINATION SOURCE"))
        << option << ": " << run.out;
    EXPECT_EQ("", run.err) << option;
  }
}

TEST_F(MapInvertTool, AWrongCallShowsTheUsage) {
  // None, one and three arguments: both sides of the two the tool takes.
  const std::vector<std::vector<std::string>> calls = {
      {}, {destination_}, {destination_, source_, "extra"}};
  for (const auto& call : calls) {
    ToolRun run = runTool(call, dir_);
    EXPECT_EQ(run.exitCode, 2) << call.size() << " arguments";
    EXPECT_NE(run.err.find("usage: kestro-mapinvert DESTINATION SOURCE"), std::string::npos)
        << call.size() << " arguments: " << run.err;
    // The fixture is new for each test, so a file here could only come from one of these calls.
    EXPECT_FALSE(fileExists(destination_)) << call.size() << " arguments";
  }
}
