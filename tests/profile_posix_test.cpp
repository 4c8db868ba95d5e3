// Linux only: how our own settings-file writer keeps the old file when a write
// fails part-way, and how reads notice changes while change notifications are
// on. On Windows the KERNEL32 functions do both.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/posix/posix.h"
#include "platform/profile.h"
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

// The writer saves the text as edited (the edits themselves are held in
// ini_text_test): a file kept with LF only keeps them, a new file gets CR LF.
TEST(ProfileLineBreaks, AddedLinesEndAsTheFileSOwnDo) {
  TempDir dir;
  std::string path = dir.path("settings.ini");
  writeFile(path, "[set]\nport=5963");
  writeProfileText("detail", "rogps", "7", path.c_str());
  EXPECT_EQ(visible("[set]\nport=5963\n[detail]\nrogps=7\n"), visible(readFile(path)));
  std::string missing = dir.path("new.ini");
  writeProfileText("set", "port", "5963", missing.c_str());
  EXPECT_EQ(visible("[set]\r\nport=5963\r\n"), visible(readFile(missing))) << "a new file";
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

// ---- Change notifications --------------------------------------------------

namespace fs = std::filesystem;

std::string mapEntry(const char* value) { return std::string("[maps]\r\nprontera=") + value + "\r\n"; }

std::string lookUp(const std::string& path) {
  char out[64];
  readProfileText("maps", "prontera", "(none)", out, sizeof out, path.c_str());
  return out;
}

struct Tree {
  std::string root;
  std::string table() const { return root + "/outer/tables/map.ini"; }
  std::string folder() const { return root + "/outer/tables"; }
};

struct ChangeCase {
  const char* name;
  const char* before;  // the table's value before the change; nullptr: no file
  std::function<void(const Tree&)> change;
  const char* after;  // the value a read must give once the change is notified
};

// Replaces a file the way editors and our own writer do: a new file renamed
// over the old one.
void renameOver(const std::string& path, const std::string& bytes) {
  writeFile(path + ".new", bytes);
  fs::rename(path + ".new", path);
}

const ChangeCase kChanges[] = {
    {"rewritten in place, same size", "AAAA",
     [](const Tree& t) { writeFile(t.table(), mapEntry("BBBB")); }, "BBBB"},
    {"rewritten in place, longer", "AAAA",
     [](const Tree& t) { writeFile(t.table(), mapEntry("CCCCCCCC")); }, "CCCCCCCC"},
    {"new file renamed over it", "AAAA",
     [](const Tree& t) { renameOver(t.table(), mapEntry("DDDD")); }, "DDDD"},
    {"deleted", "AAAA", [](const Tree& t) { fs::remove(t.table()); }, "(none)"},
    {"created where there was none", nullptr,
     [](const Tree& t) { writeFile(t.table(), mapEntry("EEEE")); }, "EEEE"},
    {"renamed away", "AAAA",
     [](const Tree& t) { fs::rename(t.table(), t.folder() + "/old.ini"); }, "(none)"},
    {"its folder replaced", "AAAA",
     [](const Tree& t) {
       fs::rename(t.folder(), t.root + "/outer/old-tables");
       fs::create_directories(t.folder());
       writeFile(t.table(), mapEntry("FFFF"));
     },
     "FFFF"},
    {"a folder above replaced", "AAAA",
     [](const Tree& t) {
       fs::rename(t.root + "/outer", t.root + "/old-outer");
       fs::create_directories(t.folder());
       writeFile(t.table(), mapEntry("GGGG"));
     },
     "GGGG"},
    {"written through a hard link elsewhere", "AAAA",
     [](const Tree& t) {
       fs::create_hard_link(t.table(), t.root + "/link.ini");
       std::FILE* f = std::fopen((t.root + "/link.ini").c_str(), "r+b");
       std::fseek(f, 17, SEEK_SET);  // the value's first byte
       std::fputs("HH", f);
       std::fclose(f);
     },
     "HHAA"},
};

void PrintTo(const ChangeCase& row, std::ostream* out) { *out << row.name; }

class ProfileChangeNotifications : public ::testing::TestWithParam<ChangeCase> {
 protected:
  void SetUp() override { ASSERT_GE(watchProfileChanges(), 0); }
  void TearDown() override { stopWatchingProfileChanges(); }
};

TEST_P(ProfileChangeNotifications, AReadAfterTheNotificationsSeesTheChange) {
  const ChangeCase& row = GetParam();
  TempDir dir;
  Tree tree{dir.root()};
  fs::create_directories(tree.folder());
  if (row.before != nullptr) writeFile(tree.table(), mapEntry(row.before));
  EXPECT_EQ(row.before != nullptr ? row.before : "(none)", lookUp(tree.table()));
  takeProfileChanges();  // the first read's own setting-up is no change
  EXPECT_EQ(row.before != nullptr ? row.before : "(none)", lookUp(tree.table()));

  row.change(tree);
  takeProfileChanges();
  EXPECT_EQ(row.after, lookUp(tree.table()));
  // And the new state is watched in its turn.
  writeFile(tree.table(), mapEntry("ZZZZ"));
  takeProfileChanges();
  EXPECT_EQ("ZZZZ", lookUp(tree.table()));
}

INSTANTIATE_TEST_SUITE_P(Changes, ProfileChangeNotifications, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A path through a symbolic link could be pointed elsewhere without any
// notification: such a path is looked at on every read, as without them.
TEST_F(ProfileChangeNotifications, APathThroughALinkSeesEveryChangeAtOnce) {
  TempDir dir;
  fs::create_directories(dir.root() + "/real");
  writeFile(dir.root() + "/real/map.ini", mapEntry("AAAA"));
  writeFile(dir.root() + "/real/other.ini", mapEntry("BBBB"));
  fs::create_directory_symlink(dir.root() + "/real", dir.root() + "/via");
  fs::create_symlink(dir.root() + "/real/map.ini", dir.root() + "/file-link.ini");
  EXPECT_EQ("AAAA", lookUp(dir.root() + "/via/map.ini"));
  EXPECT_EQ("AAAA", lookUp(dir.root() + "/file-link.ini"));
  fs::remove(dir.root() + "/file-link.ini");
  fs::create_symlink(dir.root() + "/real/other.ini", dir.root() + "/file-link.ini");
  renameOver(dir.root() + "/real/map.ini", mapEntry("CCCC"));
  EXPECT_EQ("CCCC", lookUp(dir.root() + "/via/map.ini"));
  EXPECT_EQ("BBBB", lookUp(dir.root() + "/file-link.ini"));
}

// A path longer than the cache keeps is read afresh on every call.
TEST_F(ProfileChangeNotifications, AVeryLongPathIsReadAsItIsEveryTime) {
  TempDir dir;
  std::string folder = dir.root();
  while (folder.size() < 600) folder += "/" + std::string(100, 'd');
  fs::create_directories(folder);
  std::string path = folder + "/map.ini";
  writeFile(path, mapEntry("AAAA"));
  EXPECT_EQ("AAAA", lookUp(path));
  writeFile(path, mapEntry("BBBB"));
  EXPECT_EQ("BBBB", lookUp(path));
}

// Our own write is seen by the next read without waiting for a notification.
TEST_F(ProfileChangeNotifications, OwnWritesAreSeenAtOnce) {
  TempDir dir;
  std::string path = dir.path("map.ini");
  writeFile(path, mapEntry("AAAA"));
  EXPECT_EQ("AAAA", lookUp(path));
  writeProfileText("maps", "prontera", "BBBB", path.c_str());
  EXPECT_EQ("BBBB", lookUp(path));
}

}  // namespace
