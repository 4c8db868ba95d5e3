// The debug window: refreshed by the main window's timer in debug mode,
// hidden by minimising, saved to the log, and an exit command of its own.
#include <winsock.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform/profile.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/server.h"
#include "shell/win/resource.h"
#include "shell/win/shell.h"
#include "shell_fixture.h"
#include "support/log.h"
#include "support/settings_path.h"

namespace {

const std::string kSeparator = "\r\n---- ---- ----\r\n";

int messagesIn(const std::string& text) {
  int n = 0;
  for (size_t at = text.find(kSeparator); at != std::string::npos;
       at = text.find(kSeparator, at + 1))
    ++n;
  return n;
}

std::string shownText() { return itemText(shell.debugWindow, IDC_DEBUG_TEXT); }

}  // namespace

class DebugWindow : public ShellTest {
 protected:
  void startInDebugMode() {
    startProgram("[set]\r\nport=0\r\ndebug=" + std::to_string(kDebugModeValue) + "\r\n");
    ASSERT_EQ(relayOptions.debugMode, 1);
  }
};

TEST_F(DebugWindow, EveryTickShowsTheMessagesSentWhetherShownOrHidden) {
  startInDebugMode();
  showDebugWindow();
  HWND window = shell.debugWindow;
  ASSERT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(shownText(), "") << "empty until the first tick";

  ASSERT_TRUE(pumpUntil([] { return messagesIn(shownText()) == 3; }, 5000))
      << "three families, three messages, even with nobody connected: " << visible(shownText());
  EXPECT_EQ(shownText(), std::string(shell.debugText));

  relayOptions.kindEnabled[KindRagPos] = 0;
  EXPECT_TRUE(pumpUntil([] { return messagesIn(shownText()) == 2; }, 5000))
      << "a family switched off is missing from the next tick";

  SendMessageA(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window)) << "minimising hides the window";
  EXPECT_FALSE(IsIconic(window));
  SetDlgItemTextA(window, IDC_DEBUG_TEXT, "");
  relayOptions.kindEnabled[KindRagPos] = 1;
  EXPECT_TRUE(pumpUntil([] { return messagesIn(shownText()) == 3; }, 5000))
      << "the hidden window is refreshed too";

  showDebugWindow();
  EXPECT_EQ(shell.debugWindow, window) << "the same window comes back";
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(messagesIn(shownText()), 3) << "with its latest text";

  stopServer();
  SetDlgItemTextA(window, IDC_DEBUG_TEXT, "last");
  pumpFor(1500);
  EXPECT_EQ(shownText(), "last") << "no ticks while the server is stopped";
}

// The timer's message comes only when no other message waits. A program
// with thousands of clients can have socket events waiting all the time:
// its ticks must go on all the same.
TEST_F(DebugWindow, TicksGoOnWhileSocketEventsAlwaysWait) {
  startInDebugMode();
  showDebugWindow();
  // Events of no socket: nothing to handle, but never an empty queue, from
  // before the first tick on.
  auto postEvent = [] {
    return PostMessageA(shell.mainWindow, kSocketEventMessage, 0, MAKELPARAM(FD_READ, 0)) != 0;
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(postEvent());
  for (const char* which : {"first", "next"}) {
    SetDlgItemTextA(shell.debugWindow, IDC_DEBUG_TEXT, "");
    DWORD end = GetTickCount() + 4000;
    while (messagesIn(shownText()) == 0 && GetTickCount() < end) {
      ASSERT_TRUE(postEvent());
      MSG message;
      if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
      }
    }
    EXPECT_EQ(messagesIn(shownText()), 3) << "no " << which << " tick in 4 s of socket events";
  }
}

TEST_F(DebugWindow, CloseDestroysItAndTheNextOpeningIsNewAndEmpty) {
  startInDebugMode();
  showDebugWindow();
  HWND first = shell.debugWindow;
  SendMessageA(shell.mainWindow, WM_TIMER, 1, 0);
  ASSERT_EQ(messagesIn(shownText()), 3);

  SendMessageA(first, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(IsWindow(first));
  std::strcpy(shell.debugText, "untouched");
  SendMessageA(shell.mainWindow, WM_TIMER, 1, 0);
  EXPECT_STREQ(shell.debugText, "untouched") << "no copy without the window";

  showDebugWindow();
  ASSERT_TRUE(IsWindow(shell.debugWindow));
  EXPECT_TRUE(IsWindowVisible(shell.debugWindow));
  EXPECT_EQ(shownText(), "") << "a new window, empty until the next tick";
  SendMessageA(shell.mainWindow, WM_TIMER, 1, 0);
  EXPECT_EQ(messagesIn(shownText()), 3);
}

TEST_F(DebugWindow, WithoutDebugModeTicksMakeNoCopy) {
  startProgram();
  showDebugWindow();  // reachable only in debug mode; here to show no copy is made
  std::strcpy(shell.debugText, "untouched");
  SendMessageA(shell.mainWindow, WM_TIMER, 1, 0);
  EXPECT_STREQ(shell.debugText, "untouched");
  EXPECT_EQ(shownText(), "");
}

TEST_F(DebugWindow, SaveWritesTheTextBetweenTwoTabLines) {
  startInDebugMode();
  showDebugWindow();
  struct Row {
    const char* name;
    std::string text;
    std::string saved;
  };
  const Row rows[] = {
      {"empty window: the two tab lines only", "", ""},
      {"messages", "RO\x01" "a" + kSeparator, "RO\x01" "a" + kSeparator},
      {"Japanese text", "プロンテラ\r\n", "プロンテラ\r\n"},
      {"full window", std::string(10239, 'x'), std::string(10239, 'x')},
      {"more than the save takes", std::string(12000, 'y'), std::string(10239, 'y')},
  };
  for (const Row& row : rows) {
    SetDlgItemTextA(shell.debugWindow, IDC_DEBUG_TEXT, row.text.c_str());
    size_t before = readFile(logFile_).size();
    SendMessageA(shell.debugWindow, WM_COMMAND, IDM_DEBUG_SAVE, 0);
    std::string log = readFile(logFile_);
    ASSERT_GE(log.size(), before) << row.name;
    EXPECT_EQ(visible(log.substr(before)), visible("\t\r\n" + row.saved + "\t\r\n")) << row.name;
  }
}

TEST_F(DebugWindow, SaveWithLoggingOffWritesNothing) {
  startProgram("[set]\r\nport=0\r\nlog=0\r\ndebug=1\r\n");
  showDebugWindow();
  SetDlgItemTextA(shell.debugWindow, IDC_DEBUG_TEXT, "text");
  SendMessageA(shell.debugWindow, WM_COMMAND, IDM_DEBUG_SAVE, 0);
  EXPECT_FALSE(fileExists(logFile_));
}

// The debug window's 終了 and the tray menu's 終了(&X) end the program the same way.
class ProgramExit : public ShellTest {};

TEST_F(ProgramExit, DebugWindowExitEndsTheProgramLikeTheTrayMenu) {
  struct Row {
    const char* name;
    void (*exit)();
  };
  static const Row rows[] = {
      {"tray menu 終了(&X)",
       [] { SendMessageA(shell.mainWindow, WM_COMMAND, IDM_EXIT, 0); }},
      {"debug window 終了",
       [] { SendMessageA(shell.debugWindow, WM_COMMAND, IDM_DEBUG_EXIT, 0); }},
  };
  std::string settings[2], logs[2];
  for (int i = 0; i < 2; ++i) {
    const Row& row = rows[i];
    DeleteFileA(settingsFile_.c_str());
    DeleteFileA(logFile_.c_str());
    startProgram("[set]\r\nport=0\r\nmaxsocket=3\r\ndebug=1\r\n");
    showDebugWindow();
    HWND debug = shell.debugWindow;
    row.exit();
    EXPECT_FALSE(IsWindow(shell.mainWindow)) << row.name;
    EXPECT_FALSE(IsWindow(debug)) << row.name << ": destroyed with the main window";
    EXPECT_FALSE(serverRunning()) << row.name;
    MSG quit;
    ASSERT_TRUE(PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << row.name;
    EXPECT_EQ(quit.wParam, 0u) << row.name;
    settings[i] = readFile(settingsFile_);
    endProgram();
    logs[i] = readFile(logFile_);
    EXPECT_NE(settings[i].find("maxsocket=3"), std::string::npos)
        << row.name << ": the settings are saved: " << visible(settings[i]);
    EXPECT_NE(settings[i].find("mutualconect=1"), std::string::npos) << row.name;
    EXPECT_NE(logs[i].find("サーバー終了\r\n"), std::string::npos) << row.name;
  }
  EXPECT_EQ(visible(settings[0]), visible(settings[1]));
  EXPECT_EQ(visible(logs[0]), visible(logs[1]));
}
