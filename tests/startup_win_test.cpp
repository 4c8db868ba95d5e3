// Windows only: where the tray program finds its settings file and log, the
// built program itself started with the command lines a user's start gives:
// a full path from Explorer, a bare name or a relative path from a console.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message_box_watch.h"
#include "test_files.h"

namespace {

struct FindContext {
  DWORD process;
  HWND found;
};

BOOL CALLBACK findMainWindow(HWND window, LPARAM parameter) {
  auto* context = reinterpret_cast<FindContext*>(parameter);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  char className[32];
  if (process == context->process && GetClassNameA(window, className, sizeof className) &&
      lstrcmpA(className, "KESTRO") == 0) {
    context->found = window;
    return FALSE;
  }
  return TRUE;
}

// A copy of the program in a folder of its own, started from another folder
// with the given command line; closed as the tray menu closes it.
class StartedProgram {
 public:
  StartedProgram() {
    program_ = programDir_.path("kestro.exe");
    CopyFileA(KESTRO_PROGRAM_EXE, program_.c_str(), FALSE);
    // Port 0: the system picks a free one.
    writeFile(programDir_.path("kestro.ini"), "[set]\r\nport=0\r\n");
  }
  ~StartedProgram() {
    if (process_.hProcess != nullptr) {
      TerminateProcess(process_.hProcess, 1);
      WaitForSingleObject(process_.hProcess, 5000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  bool start(std::string commandLine) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // No standard handles: neither the program nor anything Wine starts for
    // it (the tray's host) may hold the test runner's output pipe open.
    startup.dwFlags = STARTF_USESTDHANDLES;
    return CreateProcessA(program_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                          nullptr, currentDir_.root().c_str(), &startup, &process_) != 0;
  }
  // Waits until the log beside the program says the server runs.
  bool waitRunning() {
    for (int i = 0; i < 400; ++i) {
      if (readFile(programDir_.path("kestro.log")).find("サーバー起動\r\n") != std::string::npos)
        return true;
      if (WaitForSingleObject(process_.hProcess, 50) == WAIT_OBJECT_0) return false;
    }
    return false;
  }
  // WM_CLOSE to the hidden main window; the exit code, or -1.
  int close() {
    FindContext context{process_.dwProcessId, nullptr};
    for (int i = 0; i < 100 && context.found == nullptr; ++i) {
      EnumWindows(findMainWindow, reinterpret_cast<LPARAM>(&context));
      if (context.found == nullptr) Sleep(50);
    }
    if (context.found != nullptr) PostMessageA(context.found, WM_CLOSE, 0, 0);
    return waitExit();
  }
  int waitExit() {
    if (WaitForSingleObject(process_.hProcess, 20000) != WAIT_OBJECT_0) return -1;
    DWORD code = 1;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<int>(code);
  }
  unsigned long processId() const { return process_.dwProcessId; }
  const std::string& program() const { return program_; }
  const TempDir& programDir() const { return programDir_; }
  const TempDir& currentDir() const { return currentDir_; }

 private:
  TempDir programDir_;
  TempDir currentDir_;
  std::string program_;
  PROCESS_INFORMATION process_{};
};

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

std::string windowsDirectoryFile(const char* name) {
  char directory[MAX_PATH];
  GetWindowsDirectoryA(directory, sizeof directory);
  return std::string(directory) + "\\" + name;
}

TEST(StartUp, TheSettingsFileAndLogLieBesideTheProgramHoweverItWasStarted) {
  struct Row {
    const char* name;
    std::string commandLine;  // "<program>" stands for the program's full path
  };
  const Row rows[] = {
      {"full path, quoted, as Explorer starts it", "\"<program>\""},
      {"bare name typed in a console", "kestro"},
      {"bare name with its extension", "kestro.exe"},
      {"relative path", "sub\\kestro.exe"},
      {"full path without the extension", "<program-without-extension>"},
  };
  for (const Row& row : rows) {
    StartedProgram started;
    std::string commandLine = row.commandLine;
    std::string full = started.program();
    std::string withoutExtension = full.substr(0, full.size() - 4);
    for (const auto& [mark, text] :
         {std::pair<std::string, std::string>{"<program-without-extension>", withoutExtension},
          std::pair<std::string, std::string>{"<program>", full}}) {
      size_t at = commandLine.find(mark);
      if (at != std::string::npos) commandLine.replace(at, mark.size(), text);
    }
    DeleteFileA(windowsDirectoryFile("kesini").c_str());
    DeleteFileA(windowsDirectoryFile("kestro.ini").c_str());
    ASSERT_TRUE(started.start(commandLine)) << row.name;
    ASSERT_TRUE(started.waitRunning()) << row.name << ": no start line beside the program";
    EXPECT_EQ(0, started.close()) << row.name;

    std::string settings = readFile(started.programDir().path("kestro.ini"));
    EXPECT_NE(std::string::npos, settings.find("port=0\r\n")) << row.name << "\n" << settings;
    EXPECT_NE(std::string::npos, settings.find("maxsocket=5\r\n"))
        << row.name << ": saved beside the program\n" << settings;
    EXPECT_TRUE(filesIn(started.currentDir().root()).empty())
        << row.name << ": nothing in the current directory";
    EXPECT_FALSE(fileExists(windowsDirectoryFile("kesini"))) << row.name;
    EXPECT_FALSE(fileExists(windowsDirectoryFile("kestro.ini"))) << row.name;
  }
}

TEST(StartUp, AProgramPathTooLongForTheSettingsPathIsRefusedBeforeAnythingIsCut) {
  // A full path that names the program is taken as it stands, however long:
  // cut to the settings path's 263 bytes it would name another file.
  struct Row {
    const char* name;
    size_t length;
    bool refused;
  };
  // 259 bytes is the longest path the ANSI file functions open (MAX_PATH);
  // the settings path itself would take 263.
  const Row rows[] = {
      {"longest the file functions open", 259, false},
      {"one byte more", 264, true},
      {"far too long", 400, true},
  };
  for (const Row& row : rows) {
    StartedProgram started;
    std::string folder = started.programDir().root();
    // The path in field 0, padded with "." folders so it still names the program.
    std::string padding;
    size_t base = folder.size() + std::string("\\kestro.exe").size();
    ASSERT_LT(base + 2, row.length) << row.name;
    while (base + padding.size() + 2 <= row.length) padding += "\\.";
    if (base + padding.size() < row.length) padding.insert(0, "\\");  // a doubled separator
    std::string field = folder + padding + "\\kestro.exe";
    ASSERT_EQ(row.length, field.size()) << row.name;

    ASSERT_TRUE(started.start("\"" + field + "\"")) << row.name;
    if (row.refused) {
      MessageBoxWatch boxes(started.processId());
      int code = started.waitExit();
      std::vector<SeenMessageBox> seen = boxes.finish();
      EXPECT_EQ(0, code) << row.name;
      ASSERT_EQ(1u, seen.size()) << row.name;
      EXPECT_EQ("Error", seen[0].caption) << row.name;
      EXPECT_EQ(utf8(u8"設定ファイルのパスが長すぎます。"), seen[0].text) << row.name;
      const std::vector<std::string> untouched = {"kestro.exe", "kestro.ini"};
      EXPECT_EQ(untouched, filesIn(folder)) << row.name << ": no log, nothing saved";
    } else {
      EXPECT_TRUE(started.waitRunning()) << row.name;
      EXPECT_EQ(0, started.close()) << row.name;
      EXPECT_TRUE(fileExists(started.programDir().path("kestro.log"))) << row.name;
    }
  }
}

}  // namespace
