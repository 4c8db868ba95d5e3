// Linux only: where a save lands when the settings file (or a map table the
// inversion writes) is a symbolic link, or lies in a folder that takes no new
// file. On Windows the KERNEL32 functions do the settings writing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/map_invert.h"
#include "platform/posix/posix.h"
#include "platform/profile.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

const std::string kBefore = "[set]\r\nport=5963\r\nmaxsocket=5\r\n";
const std::string kAfter = "[set]\r\nport=7000\r\nmaxsocket=5\r\n";

// Runs `work` in a child process that cannot create files in a folder whose
// mode gives it no write bit: the tests run as root here, and root writes
// into any folder, so the child drops to the unprivileged user "nobody" (a
// real permission check, not a stand-in). Returns what the child wrote on
// stderr; `exitCode` gets its exit status.
std::string runUnprivileged(const std::function<int()>& work, int* exitCode) {
  TempDir errors;
  std::string errPath = errors.path("stderr.txt");
  pid_t child = fork();
  if (child == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                           setuid(kNobody) != 0))
      _exit(126);
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return readFile(errPath);
}

// A folder the unprivileged child may enter and read but not add to, holding
// a file it may write.
void makeFolderTakeNoNewFile(const std::string& folder, const std::string& file, mode_t fileMode) {
  chmod(file.c_str(), fileMode);
  chmod(folder.c_str(), 0555);
}

int entriesIn(const std::string& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(SaveThroughALink, TheTargetIsWrittenAndTheLinkStays) {
  struct Row {
    const char* name;
    const char* linkTarget;  // as the link holds it
    const char* target;      // the file, relative to the test folder
    bool targetExists;
  };
  const Row rows[] = {
      {"relative link", "real/settings.ini", "real/settings.ini", true},
      {"absolute link", "", "real/settings.ini", true},
      {"link to a link", "second.ini", "real/settings.ini", true},
      {"link to a file not made yet", "real/new.ini", "real/new.ini", false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    fs::create_directories(dir.path("real"));
    std::string target = dir.path(row.target);
    if (row.targetExists) writeFile(target, kBefore);
    std::string link = dir.path("kestro.ini");
    std::string held = row.linkTarget[0] != '\0' ? row.linkTarget : target;
    if (std::string(row.name) == "link to a link")
      fs::create_symlink("real/settings.ini", dir.path("second.ini"));
    fs::create_symlink(held, link);

    writeProfileText("set", "port", "7000", link.c_str());
    if (row.targetExists)
      EXPECT_EQ(visible(kAfter), visible(readFile(target))) << row.name;
    else
      EXPECT_EQ(visible("[set]\r\nport=7000\r\n"), visible(readFile(target))) << row.name;
    EXPECT_TRUE(isLink(link)) << row.name;
    EXPECT_EQ(held, fs::read_symlink(link).string()) << row.name;
    EXPECT_EQ(1, entriesIn(dir.path("real"))) << row.name << ": nothing left beside the target";
  }
}

TEST(SaveIntoAFolderThatTakesNoNewFile, TheFileIsRewrittenInPlace) {
  TempDir dir;
  std::string path = dir.path("kestro.ini");
  writeFile(path, kBefore + "[detail]\r\nrogps=1\r\n");
  makeFolderTakeNoNewFile(dir.root(), path, 0666);
  int exitCode = -1;
  std::string err = runUnprivileged(
      [&] {
        writeProfileText("set", "port", "7000", path.c_str());
        writeProfileText("detail", "rogps", "0", path.c_str());
        return 0;
      },
      &exitCode);
  chmod(dir.root().c_str(), 0755);
  ASSERT_EQ(0, exitCode);
  EXPECT_EQ(visible(kAfter + "[detail]\r\nrogps=0\r\n"), visible(readFile(path)));
  EXPECT_EQ("", err) << "a save that works says nothing";
  EXPECT_EQ(1, entriesIn(dir.root()));
}

// On stderr the failure is said once for the whole save; under the journal
// the line carries the error level, as the program's other error lines do.
TEST(SaveIntoAFolderThatTakesNoNewFile, ASaveThatStillFailsSaysSoOnce) {
  struct Row {
    const char* name;
    bool underJournal;
    const char* prefix;
  };
  const Row rows[] = {
      {"on stderr", false, "Error: "},
      {"under the journal", true, "<3>Error: "},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string path = dir.path("kestro.ini");
    writeFile(path, kBefore);
    makeFolderTakeNoNewFile(dir.root(), path, 0444);
    int exitCode = -1;
    std::string err = runUnprivileged(
        [&] {
          if (row.underJournal) useConsoleLevels(true);
          // The keys of one save, all failing.
          writeProfileText("set", "port", "7000", path.c_str());
          writeProfileText("set", "maxsocket", "9", path.c_str());
          writeProfileText("detail", "rogps", "0", path.c_str());
          return 0;
        },
        &exitCode);
    chmod(dir.root().c_str(), 0755);
    ASSERT_EQ(0, exitCode) << row.name;
    EXPECT_EQ(visible(kBefore), visible(readFile(path))) << row.name;
    EXPECT_EQ(std::string(row.prefix) +
                  reinterpret_cast<const char*>(u8"設定ファイルを保存できません") + ": " + path +
                  " (Permission denied)\n",
              err)
        << row.name;
  }
}

const std::string kTable = "[map]\r\nprontera=プロンテラ\r\n";
const std::string kInverted = "[map]\r\nプロンテラ=prontera\r\n";

TEST(MapInversionThroughALink, TheTargetIsWrittenAndTheLinkStays) {
  TempDir dir;
  fs::create_directories(dir.path("tables"));
  std::string source = dir.path("official.ini");
  writeFile(source, kTable);
  std::string target = dir.path("tables/local.ini");
  writeFile(target, "old content, longer than what replaces it\r\n");
  std::string link = dir.path("local.ini");
  fs::create_symlink("tables/local.ini", link);

  EXPECT_EQ(0, invertMapTable(link.c_str(), source.c_str()));
  EXPECT_TRUE(isLink(link));
  EXPECT_EQ(visible(kInverted), visible(readFile(target)));
  EXPECT_EQ(1, entriesIn(dir.path("tables")));
}

TEST(MapInversionIntoAFolderThatTakesNoNewFile, TheDestinationIsRewrittenInPlace) {
  TempDir dir;
  TempDir sourceDir;
  std::string source = sourceDir.path("official.ini");
  writeFile(source, kTable);
  chmod(sourceDir.root().c_str(), 0755);
  chmod(source.c_str(), 0644);
  std::string destination = dir.path("local.ini");
  writeFile(destination, "old content, longer than what replaces it\r\n");
  makeFolderTakeNoNewFile(dir.root(), destination, 0666);
  int exitCode = -1;
  std::string err = runUnprivileged(
      [&] { return invertMapTable(destination.c_str(), source.c_str()); }, &exitCode);
  chmod(dir.root().c_str(), 0755);
  EXPECT_EQ(0, exitCode) << err;
  EXPECT_EQ(visible(kInverted), visible(readFile(destination)));
  EXPECT_EQ(1, entriesIn(dir.root()));

  // A destination that cannot be written either still fails, with its box.
  writeFile(destination, "kept\r\n");
  makeFolderTakeNoNewFile(dir.root(), destination, 0444);
  err = runUnprivileged(
      [&] { return invertMapTable(destination.c_str(), source.c_str()); }, &exitCode);
  chmod(dir.root().c_str(), 0755);
  EXPECT_EQ(1, exitCode);
  EXPECT_EQ(visible("kept\r\n"), visible(readFile(destination)));
  EXPECT_NE(std::string::npos, err.find(reinterpret_cast<const char*>(u8"失敗しました"))) << err;
}

}  // namespace
