// Linux only: what the settings-file services and the log make of paths that
// do not name a plain local file (a FIFO, a device, a folder, a huge file, a
// read-only file, a file on a network share or under a new mount), and how
// the change notifications keep up with edits inside one wake of the loop.
// On Windows KERNEL32 does all of this.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "config/map_invert.h"
#include "loopback.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"
#include "platform/profile.h"
#include "shell/posix/settings_watch.h"
#include "support/log.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kChildTimedOut = -1;

// Runs `work` in a child process that is killed after `seconds`: a call that
// blocks for good fails the test instead of hanging it. The child's stderr
// goes to `err` when given. Returns the child's exit code, or kChildTimedOut
// when it was killed (an abort counts the same).
int runInChild(const std::function<int()>& work, int seconds = 5, std::string* err = nullptr) {
  TempDir errors;
  std::string errPath = errors.path("stderr.txt");
  pid_t child = fork();
  if (child == 0) {
    int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    alarm(static_cast<unsigned>(seconds));
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (err != nullptr) *err = readFile(errPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kChildTimedOut;
}

std::string lookUp(const std::string& path) {
  char out[64];
  readProfileText("maps", "prontera", "(none)", out, sizeof out, path.c_str());
  return out;
}

std::string mapEntry(const std::string& value) { return "[maps]\r\nprontera=" + value + "\r\n"; }

// A file of `size` bytes that starts with a table entry; the rest is a hole.
void writeSizedTable(const std::string& path, off_t size) {
  writeFile(path, mapEntry("Prontera"));
  ASSERT_EQ(0, truncate(path.c_str(), size));
}

constexpr off_t kLargest = 16 * 1024 * 1024;

struct OddFile {
  const char* name;
  std::function<void(const std::string&)> make;
};

const OddFile kOddFiles[] = {
    {"a FIFO", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0644)); }},
    {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
    {"a folder", [](const std::string& p) { fs::create_directory(p); }},
    {"a file over 16 MiB", [](const std::string& p) { writeSizedTable(p, kLargest + 1); }},
};

TEST(FilesThatAreNotPlainFiles, ReadAsMissingWithoutBlocking) {
  for (const OddFile& row : kOddFiles) {
    for (bool notified : {false, true}) {
      TempDir dir;
      std::string path = dir.path("map.ini");
      row.make(path);
      int code = runInChild([&] {
        if (notified && watchProfileChanges() < 0) return 3;
        // Twice: the second read meets whatever the first one kept.
        if (lookUp(path) != "(none)" || lookUp(path) != "(none)") return 1;
        return readProfileInt("maps", "prontera", 7, path.c_str()) == 7 ? 0 : 2;
      });
      EXPECT_EQ(0, code) << row.name << (notified ? ", notifications on" : "");
    }
  }
}

TEST(FilesThatAreNotPlainFiles, AFileOfExactly16MiBIsStillRead) {
  TempDir dir;
  std::string path = dir.path("map.ini");
  writeSizedTable(path, kLargest);
  EXPECT_EQ("Prontera", lookUp(path));
}

TEST(FilesThatAreNotPlainFiles, AWriteLeavesThemAsTheyAre) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<bool(const std::string&)> unchanged;
  };
  const Row rows[] = {
      {"a FIFO", kOddFiles[0].make,
       [](const std::string& p) { return fs::is_fifo(fs::symlink_status(p)); }},
      {"a file over 16 MiB", kOddFiles[3].make,
       [](const std::string& p) {
         return fs::file_size(p) == static_cast<uintmax_t>(kLargest + 1) &&
                readFile(p).compare(0, mapEntry("Prontera").size(), mapEntry("Prontera")) == 0;
       }},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string path = dir.path("kestro.ini");
    row.make(path);
    std::string err;
    int code = runInChild(
        [&] {
          writeProfileText("set", "port", "7000", path.c_str());
          return 0;
        },
        5, &err);
    EXPECT_EQ(0, code) << row.name;
    EXPECT_TRUE(row.unchanged(path)) << row.name;
    EXPECT_NE(std::string::npos, err.find(path)) << row.name << ": the failure is told: " << err;
    // Nothing left beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir.root()), fs::directory_iterator()))
        << row.name;
  }
}

// The log opens without waiting for a reader: a FIFO nobody reads is a log
// that cannot be opened, while /dev/null takes the lines.
TEST(FilesThatAreNotPlainFiles, TheLogOpensWithoutBlocking) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    int opened;  // what "#LB" returns
  };
  const Row rows[] = {
      {"a FIFO with no reader", kOddFiles[0].make, 1},
      {"a link to /dev/null", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, 0},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string settings = dir.path("kestro.ini");
    row.make(dir.path("kestro.log"));
    std::string err;
    int code = runInChild(
        [&] {
          LogState log = kLogAtStart;
          int opened = writeLogTo(log, settings.c_str(), "#LB");
          writeLogTo(log, settings.c_str(), "line\r\n");
          writeLogTo(log, settings.c_str(), "#LE");
          return opened;
        },
        5, &err);
    EXPECT_EQ(row.opened, code) << row.name << ": " << err;
    EXPECT_EQ(row.opened == 1, err.find("log") != std::string::npos) << row.name << ": " << err;
  }
}

// ---- A read-only settings file ---------------------------------------------

// Windows refuses to write a file with the read-only attribute, to anyone;
// the tests run as root, whom every permission lets through.
TEST(ReadOnlySettingsFile, IsLeftAsItIs) {
  const std::string before = "[set]\r\nport=5963\r\n";
  struct Row {
    const char* name;
    mode_t mode;
    bool throughLink;
    bool written;
  };
  const Row rows[] = {
      {"0444", 0444, false, false},
      {"0400", 0400, false, false},
      {"0444 through a link", 0444, true, false},
      {"0644", 0644, false, true},
      {"0600 through a link", 0600, true, true},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::string file = dir.path("real.ini");
    writeFile(file, before);
    chmod(file.c_str(), row.mode);
    std::string path = file;
    if (row.throughLink) {
      path = dir.path("kestro.ini");
      fs::create_symlink(file, path);
    }
    std::string err;
    int code = runInChild(
        [&] {
          writeProfileText("set", "port", "7000", path.c_str());
          writeProfileText("detail", "rogps", "0", path.c_str());
          return 0;
        },
        5, &err);
    ASSERT_EQ(0, code) << row.name;
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st)) << row.name;
    EXPECT_EQ(row.mode, st.st_mode & 07777) << row.name << ": the mode stays";
    if (row.written) {
      EXPECT_EQ(visible("[set]\r\nport=7000\r\n[detail]\r\nrogps=0\r\n"), visible(readFile(file)))
          << row.name;
      EXPECT_EQ("", err) << row.name;
    } else {
      EXPECT_EQ(visible(before), visible(readFile(file))) << row.name;
      // Said once for the save, with the reason.
      EXPECT_EQ(1, countOf(err, "(Permission denied)")) << row.name << ": " << err;
    }
    if (row.throughLink) {
      EXPECT_TRUE(fs::is_symlink(path)) << row.name;
    }
  }
}

TEST(ReadOnlySettingsFile, AReadOnlyInversionTargetIsKept) {
  TempDir dir;
  std::string source = dir.path("official.ini");
  writeFile(source, "[map]\r\nprontera=プロンテラ\r\n");
  std::string destination = dir.path("local.ini");
  writeFile(destination, "kept\r\n");
  chmod(destination.c_str(), 0444);
  std::string err;
  int code = runInChild([&] { return invertMapTable(destination.c_str(), source.c_str()); }, 5,
                        &err);
  EXPECT_EQ(1, code) << err;
  EXPECT_EQ(visible("kept\r\n"), visible(readFile(destination)));
}

// ---- Which file systems the change notifications are trusted on ------------

long reportedType = EXT4_SUPER_MAGIC;
long reportType(const char*) { return reportedType; }

class TrustedFileSystems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(watchProfileChanges(), 0);
    setFileSystemTypeProbe(reportType);
  }
  void TearDown() override {
    setFileSystemTypeProbe(nullptr);
    stopWatchingProfileChanges();
  }
};

// An edit that raises no notification (as another machine's edit of a file
// on a share raises none) is seen at once where notifications are not
// trusted; where they are, the copy is kept until one arrives.
TEST_F(TrustedFileSystems, OnlyLocalFileSystemsLeaveTheCheckToNotifications) {
  struct Row {
    const char* name;
    long type;
    bool trusted;
  };
  const Row rows[] = {
      {"ext4", EXT4_SUPER_MAGIC, true},    {"xfs", XFS_SUPER_MAGIC, true},
      {"btrfs", BTRFS_SUPER_MAGIC, true},  {"tmpfs", TMPFS_MAGIC, true},
      {"f2fs", F2FS_SUPER_MAGIC, true},    {"overlay", OVERLAYFS_SUPER_MAGIC, true},
      {"NFS", NFS_SUPER_MAGIC, false},     {"SMB", SMB2_SUPER_MAGIC, false},
      {"CIFS", CIFS_SUPER_MAGIC, false},   {"FUSE (sshfs)", FUSE_SUPER_MAGIC, false},
      {"9p (WSL's /mnt/c)", 0x01021997, false}, {"unknown", -1, false},
  };
  for (const Row& row : rows) {
    reportedType = row.type;
    TempDir dir;
    std::string path = dir.path("map.ini");
    writeFile(path, mapEntry("AAAA"));
    EXPECT_EQ("AAAA", lookUp(path)) << row.name;
    takeProfileChanges();
    writeFile(path, mapEntry("BBBBBB"));
    // The notification is left unread, as if it never came.
    EXPECT_EQ(row.trusted ? "AAAA" : "BBBBBB", lookUp(path)) << row.name;
    takeProfileChanges();
    EXPECT_EQ("BBBBBB", lookUp(path)) << row.name;
  }
}

// A mount made over a folder of the path changes what the path names, and no
// notification says so: the mount table's change makes every copy go.
TEST(MountChanges, ForgetEveryCopy) {
  TempDir dir;
  std::string folder = dir.path("tables");
  fs::create_directories(folder);
  std::string path = folder + "/map.ini";
  writeFile(path, mapEntry("AAAA"));
  constexpr int kCannotMount = 77;
  std::string err;
  int code = runInChild(
      [&] {
        // A mount namespace of the child's own, so nothing is seen outside.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
          return kCannotMount;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannotMount;
        if (watchProfileChanges() < 0) return 3;
        if (lookUp(path) != "AAAA") return 4;
        takeProfileChanges();
        if (mount("none", folder.c_str(), "tmpfs", 0, nullptr) != 0) return kCannotMount;
        writeFile(path, mapEntry("BBBB"));
        takeProfileChanges();
        return lookUp(path) == "BBBB" ? 0 : 1;
      },
      5, &err);
  if (code == kCannotMount) GTEST_SKIP() << "no mount namespace to be had here";
  EXPECT_EQ(0, code) << err;
}

// ---- An edit inside one wake of the loop -----------------------------------

namespace wake {
std::string table;
int reads = 0;
std::string seenBySecond;

int onSocket(SocketHandle socket, int event) {
  if (event != kSelectRead) return kOk;
  char byte;
  receiveBytes(socket, &byte, 1);
  if (++reads == 1) {
    // The first report of the wake is being handled when the table changes.
    writeFile(table, mapEntry("BBBBBB"));
  } else {
    seenBySecond = lookUp(table);
    quitEventLoop();
  }
  return kOk;
}
void onTick() {}
void onClose() { quitEventLoop(); }
}  // namespace wake

TEST(ChangesInsideOneWake, AreSeenByTheReportsReadAfterThem) {
  TempDir dir;
  wake::table = dir.path("map.ini");
  writeFile(wake::table, mapEntry("AAAA"));
  int code = runInChild([] {
    setFileSystemTypeProbe(reportType);
    if (initEventLoop() != kOk || watchSettingsFiles() != kOk) return 3;
    SocketHandle relay[2], peer[2];
    for (int i = 0; i < 2; ++i) {
      if (!connectedPair(relay[i], peer[i])) return 4;
      if (selectSocketEvents(relay[i], nullptr, kSelectRead | kSelectClose) != kOk) return 5;
    }
    if (lookUp(wake::table) != "AAAA") return 6;
    // Both reports wait before the loop wakes: one wake delivers both.
    for (SocketHandle s : peer)
      if (send(native(s), "x", 1, 0) != 1) return 7;
    EventHandlers handlers = {wake::onSocket, wake::onTick, wake::onClose, nullptr};
    runEventLoop(handlers);
    return wake::seenBySecond == "BBBBBB" ? 0 : 1;
  });
  EXPECT_EQ(0, code);
}

}  // namespace
