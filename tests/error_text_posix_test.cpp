// The Linux words of a failed call's error buffer: the operation, the file and
// strerror's text, as the console lines show them after a box's text.
#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "message_box_watch.h"
#include "platform/platform.h"
#include "support/log.h"
#include "test_files.h"

namespace {

TEST(ErrorText, IsTheOperationTheFileAndTheSystemsText) {
  struct Row {
    const char* operation;
    const char* subject;
    int code;
    const char* expected;
  };
  const Row rows[] = {
      {"bind", nullptr, EADDRINUSE, "bind: Address already in use"},
      {"open", "/srv/kestro.log", EISDIR, "open /srv/kestro.log: Is a directory"},
      {"accept", nullptr, EMFILE, "accept: Too many open files"},
  };
  for (const Row& row : rows) {
    char error[kErrorTextSize] = "";
    describeError(error, row.operation, row.subject, row.code);
    EXPECT_STREQ(row.expected, error);
  }
  describeError(nullptr, "bind", nullptr, EADDRINUSE);  // nothing to fill: no crash
  // A path too long for the buffer is cut, never written past it.
  char error[kErrorTextSize + 8];
  std::memset(error, 'x', sizeof error);
  std::string longPath(400, 'p');
  describeError(error, "open", longPath.c_str(), EISDIR);
  EXPECT_EQ(static_cast<size_t>(kErrorTextSize - 1), std::strlen(error));
  EXPECT_EQ('x', error[kErrorTextSize]);
}

TEST(ErrorText, FileCallsGiveTheSystemsReason) {
  TempDir dir;
  const std::string folder = dir.path("folder");
  std::filesystem::create_directory(folder);
  const std::string locked = dir.path("kestro.log");
  PlatformFile holder = openSharedWriteFile(locked.c_str());
  ASSERT_NE(kNoFile, holder);
  const std::string readOnly = dir.path("read-only.ini");
  writeFile(readOnly, "kept\r\n");
  ASSERT_EQ(0, chmod(readOnly.c_str(), 0444));
  const std::string fresh = dir.path("fresh.ini");
  writeFile(fresh, "new\r\n");
  struct Row {
    const char* name;
    std::function<bool(char*)> fails;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a folder as the log",
       [&](char* e) { return openSharedWriteFile(folder.c_str(), e) == kNoFile; },
       "open " + folder + ": Is a directory"},
      {"a second writer",
       [&](char* e) { return openSharedWriteFile(locked.c_str(), e) == kNoFile; },
       "lock " + locked + ": Resource temporarily unavailable"},
      {"a folder as a table",
       [&](char* e) { return openSharedReadFile(folder.c_str(), e) == kNoFile; },
       "open " + folder + ": Is a directory"},
      {"a table held by a writer",
       [&](char* e) { return openSharedReadFile(locked.c_str(), e) == kNoFile; },
       "lock " + locked + ": Resource temporarily unavailable"},
      {"a read-only file replaced",
       [&](char* e) { return moveFileOver(fresh.c_str(), readOnly.c_str(), e) == kErr; },
       "replace " + readOnly + ": Permission denied"},
      {"a file beside one in a missing folder",
       [&](char* e) {
         char beside[512];
         return createFileBeside(dir.path("missing/x.ini").c_str(), beside, sizeof beside, e) ==
                kNoFile;
       },
       "create " + dir.path("missing/x.ini") + "~0: No such file or directory"},
  };
  for (const Row& row : rows) {
    char error[kErrorTextSize] = "";
    ASSERT_TRUE(row.fails(error)) << row.name;
    EXPECT_EQ(row.expected, error) << row.name;
  }
  closeFile(holder);
}

TEST(ErrorText, SocketCallsGiveTheSystemsReason) {
  SocketHandle first = createTcpSocket();
  ASSERT_NE(kNoSocket, first);
  ASSERT_EQ(kOk, bindAnyAddress(first, 0));
  ASSERT_EQ(kOk, listenSocket(first, 1));
  SocketHandle second = createTcpSocket();
  ASSERT_NE(kNoSocket, second);
  char error[kErrorTextSize] = "";
  EXPECT_EQ(kErr, bindAnyAddress(second, localPort(first), error));
  // The port the relay could not have is named.
  EXPECT_EQ("bind 0.0.0.0:" + std::to_string(localPort(first)) + ": Address already in use",
            std::string(error));
  EXPECT_EQ(kOk, closeSocket(second));
  EXPECT_EQ(kOk, closeSocket(first));
  // The descriptor is gone now: a second close says so.
  EXPECT_EQ(kErr, closeSocket(first, error));
  EXPECT_STREQ("close: Bad file descriptor", error);
  bool nonePending = false;
  char address[16];
  EXPECT_EQ(kNoSocket, acceptConnection(first, address, &nonePending, error));
  EXPECT_FALSE(nonePending);
  EXPECT_STREQ("accept: Bad file descriptor", error);
}

TEST(ErrorText, TheBoxLineAddsTheReasonAfterTheText) {
  struct Row {
    const char* name;
    const char* reason;
    const char8_t* line;
  };
  const Row rows[] = {
      {"with a reason", "bind: Address already in use",
       u8"Error: 失敗しました (bind: Address already in use)\n"},
      {"without one", nullptr, u8"Error: 失敗しました\n"},
      {"an empty one", "", u8"Error: 失敗しました\n"},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    showMessageBox("失敗しました", "Error", kBoxNoIcon, row.reason);
    EXPECT_EQ(utf8(row.line), testing::internal::GetCapturedStderr()) << row.name;
  }
}

TEST(ErrorText, TheLogsBoxSaysWhyItCouldNotOpen) {
  TempDir dir;
  const std::string settings = dir.path("kestro.ini");
  LogState first = kLogAtStart;
  ASSERT_EQ(kOk, writeLogTo(first, settings.c_str(), "#LB"));
  MessageBoxWatch watch;
  LogState second = kLogAtStart;
  EXPECT_EQ(kErr, writeLogTo(second, settings.c_str(), "#LB"));
  std::vector<SeenMessageBox> boxes = watch.finish();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(utf8(u8"logファイルが開けませんでした。"), boxes[0].text);
  EXPECT_EQ("lock " + dir.path("kestro.log") + ": Resource temporarily unavailable",
            boxes[0].reason);
  writeLogTo(first, settings.c_str(), "#LE");
}

}  // namespace
