// A failed platform call's error buffer, and where its reason goes: to the
// console line of a box and to the log's mirror, never into the log file or
// the box itself. The system's exact words are checked per platform.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "message_box_watch.h"
#include "platform/platform.h"
#include "support/log.h"
#include "test_files.h"

namespace {

// The reason after the last ": ", which must be the system's text: neither
// missing nor a bare code.
bool saysWhy(const std::string& error) {
  // Searching from the end passes over the operation and the file: "open C:\x.log: error 2" leaves
  // "error 2".
  size_t colon = error.rfind(": ");
  if (colon == std::string::npos) return false;
  std::string reason = error.substr(colon + 2);
  // rfind with position 0 tests only the start. "error 2" is refused as a bare code, while "Is a
  // directory" passes with 14 characters.
  return reason.size() >= 3 && reason.rfind("error ", 0) != 0;
}

// One call that must fail, kept as a closure so that the loop can run it twice: with a buffer,
// then with null.
struct FailingCall {
  const char* name;
  std::string subject;                     // the file the text must name
  std::function<bool(char* error)> fails;  // true when the call failed
};

TEST(ErrorBuffer, AFailedFileCallNamesTheFileAndSaysWhy) {
  TempDir dir;
  const std::string folder = dir.path("folder");
  std::filesystem::create_directory(folder);
  const std::string missing = dir.path("missing");
  const std::string target = dir.path("target.ini");
  writeFile(target, "kept\r\n");
  const std::vector<FailingCall> rows = {
      {"a folder opened for writing", folder,
       [&](char* error) { return openSharedWriteFile(folder.c_str(), error) == kNoFile; }},
      {"a folder opened for reading", folder,
       [&](char* error) { return openSharedReadFile(folder.c_str(), error) == kNoFile; }},
      {"a file beside one in a missing folder", missing,
       [&](char* error) {
         char beside[512];
         std::string path = missing + "/x.ini";
         // The name created is not x.ini itself, so the row looks just for the missing folder's
         // path within the text.
         return createFileBeside(path.c_str(), beside, sizeof beside, error) == kNoFile;
       }},
      {"a missing file moved over another", target,
       [&](char* error) {
         // The source is what is missing, yet the text must name the target, the file to be
         // replaced.
         return moveFileOver((missing + "/x.ini").c_str(), target.c_str(), error) == kErr;
       }},
  };
  for (const FailingCall& row : rows) {
    char error[kErrorTextSize] = "";
    ASSERT_TRUE(row.fails(error)) << row.name;
    std::string text = error;
    EXPECT_NE(std::string::npos, text.find(row.subject)) << row.name << ": " << text;
    EXPECT_TRUE(saysWhy(text)) << row.name << ": " << text;
    // A caller that wants no reason passes none.
    EXPECT_TRUE(row.fails(nullptr)) << row.name;
  }
  // The failing move has run twice by now, with and without a buffer, and neither run may have
  // touched the target.
  EXPECT_EQ("kept\r\n", readFile(target));
}

TEST(ErrorBuffer, CallsThatSucceedLeaveItAsItWas) {
  TempDir dir;
  const std::string path = dir.path("kestro.log");
  // Starting from a word instead of an empty buffer also catches a call that clears it on success.
  char error[kErrorTextSize] = "untouched";
  PlatformFile file = openSharedWriteFile(path.c_str(), error);
  ASSERT_NE(kNoFile, file) << error;
  EXPECT_EQ(kOk, writeFileBytes(file, "line\r\n", 6, error));
  EXPECT_EQ(kOk, setFileEndHere(file, error));
  EXPECT_EQ(kOk, flushFile(file, error));
  // The writer must be gone before the file is replaced and read again: on Linux an open writer's
  // lock shuts readers out.
  closeFile(file);
  char beside[512];
  PlatformFile next = createFileBeside(path.c_str(), beside, sizeof beside, error);
  ASSERT_NE(kNoFile, next) << error;
  closeFile(next);
  EXPECT_EQ(kOk, moveFileOver(beside, path.c_str(), error));
  PlatformFile read = openSharedReadFile(path.c_str(), error);
  ASSERT_NE(kNoFile, read);
  char bytes[8];
  // The file made beside was left empty and has replaced the one with the line, so the read meets
  // the end at once. Zero bytes is a success and sets no reason.
  EXPECT_EQ(0, readFileBytes(read, bytes, sizeof bytes, error));
  closeFile(read);
  EXPECT_STREQ("untouched", error);
}

TEST(ErrorBuffer, ABindToAPortInUseSaysWhy) {
  ASSERT_EQ(kSocketsReady, startSocketLayer());
  SocketHandle first = createTcpSocket();
  ASSERT_NE(kNoSocket, first);
  ASSERT_EQ(kOk, bindAnyAddress(first, 0));
  ASSERT_EQ(kOk, listenSocket(first, 1));
  SocketHandle second = createTcpSocket();
  ASSERT_NE(kNoSocket, second);
  char error[kErrorTextSize] = "";
  EXPECT_EQ(kErr, bindAnyAddress(second, localPort(first), error));
  std::string text = error;
  // The call and the port it could not have.
  EXPECT_EQ(0u, text.rfind("bind 0.0.0.0:" + std::to_string(localPort(first)) + ": ", 0)) << text;
  // Wine has no text of its own for the Windows Sockets codes.
  EXPECT_TRUE(saysWhy(text)) << text;
  char untouched[kErrorTextSize] = "untouched";
  EXPECT_EQ(kOk, closeSocket(second, untouched));
  EXPECT_EQ(kOk, closeSocket(first, untouched));
  EXPECT_STREQ("untouched", untouched);
  stopSocketLayer();
}

// What the log's mirror (the journal on Linux) is given.
std::vector<std::string> mirrored;
void collectMirror(const char* text) { mirrored.push_back(text); }

TEST(ErrorReason, StaysOutOfTheLogFileAndTheBox) {
  const char kReason[] = "bind: Address already in use";
  LogCapture log;
  MessageBoxWatch watch;
  // One call feeds both the box and the log, where the text gets "Error:" in front and CR LF
  // behind. writeLogWithReason below writes its text as given.
  showErrorBox("ローカルアドレスとソケット関連付けに失敗。", "Error", kBoxNoIcon, kReason);
  std::vector<SeenMessageBox> boxes = watch.finish();
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ(utf8(u8"ローカルアドレスとソケット関連付けに失敗。"), boxes[0].text);
  writeLogWithReason("Error:accept に失敗。\r\n", "accept: Too many open files");
  EXPECT_EQ(
      visible("Error:ローカルアドレスとソケット関連付けに失敗。\r\nError:accept に失敗。\r\n"),
      visible(log.text()));
}

// The reason goes in brackets before a closing CR LF, so the mirrored text remains one line. With
// a null or empty reason the text is passed on unchanged.
TEST(ErrorReason, GoesToTheLogsMirrorBeforeTheLineEnd) {
  struct Row {
    const char* name;
    const char* text;
    const char* reason;
    const char* mirrored;
  };
  const Row rows[] = {
      {"added before CR LF", "Error:accept に失敗。\r\n", "accept: Too many open files",
       "Error:accept に失敗。 (accept: Too many open files)\r\n"},
      {"a text without a line end", "Error:x", "close: Bad file descriptor",
       "Error:x (close: Bad file descriptor)"},
      {"no reason adds nothing", "Error:y\r\n", "", "Error:y\r\n"},
      {"a null reason adds nothing", "Error:z\r\n", nullptr, "Error:z\r\n"},
  };
  for (const Row& row : rows) {
    LogCapture log;
    mirrored.clear();
    processLog.mirror = collectMirror;
    writeLogWithReason(row.text, row.reason);
    // Unhooked before the checks, since a failed ASSERT leaves the test at once and collectMirror
    // would go on receiving the lines of later tests.
    processLog.mirror = nullptr;
    ASSERT_EQ(1u, mirrored.size()) << row.name;
    EXPECT_EQ(visible(row.mirrored), visible(mirrored[0])) << row.name;
    EXPECT_EQ(visible(row.text), visible(log.text())) << row.name;
  }
}

}  // namespace
