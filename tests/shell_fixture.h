// Fixtures for the tray program's windows under Wine: the real main window,
// dialogs and menus, created from the real resources in this process and
// driven by messages, with a message loop like the program's.
#pragma once

#include <winsock.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_files.h"

// Texts as the ANSI calls give them (Shift-JIS; the literals of this source
// are compiled to Shift-JIS as well).
std::string windowText(HWND window);
std::string itemText(HWND dialog, int id);

// A dialog's control: whether it is enabled, a click handled before this
// returns, its text set.
bool enabled(HWND dialog, int id);
void click(HWND dialog, int id);
void setText(HWND dialog, int id, const std::string& text);

// The program's message loop (the settings dialog gets its dialog keys) until
// done() holds or the time is up; done()'s last answer.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
void pumpFor(int ms);

// A TCP port nobody listens on right now.
int freePort();

// Steps played inside modal loops (dialog boxes, file dialogs, message boxes,
// menus) from a thread timer, which every modal loop of this thread
// dispatches. A step waits for an enabled, visible top-level window of this
// thread with the caption (UTF-8) or, when the caption is empty, the class
// name; its action must not block: it posts what would open another loop.
class ModalScript {
 public:
  using Action = std::function<void(HWND)>;
  using Filter = std::function<bool(HWND)>;
  void onWindow(const char8_t* captionUtf8, Action action, Filter filter = nullptr);
  void onWindowOfClass(const std::string& className, Action action);
  // Runs start (which enters the loops) while the steps play. False when a
  // step never found its window: the open loops are then cancelled.
  bool run(const std::function<void()>& start, int timeoutMs = 20000);
  // Steps still waiting (their captions), for failure messages.
  std::string pending() const;

 private:
  struct Step {
    std::string caption;  // Shift-JIS
    std::string className;
    Action action;
    Filter filter;
  };
  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD);
  void play();
  std::vector<Step> steps_;
  size_t next_ = 0;
  DWORD deadline_ = 0;
  bool busy_ = false;
  bool timedOut_ = false;
};

// The text of a message box (its static 0xFFFF) in Shift-JIS.
std::string messageBoxText(HWND box);

// A drop of these files, as the shell hands it to WM_DROPFILES.
HGLOBAL makeFileDrop(const std::vector<std::string>& files);

// Writes a PNG of the window as it shows on the Xvfb screen to the build's
// screenshot folder. Returns "" when written, otherwise why not.
std::string takeScreenshot(HWND window, const std::string& name);
bool canTakeScreenshots();

// The program from the main window's creation on, in a fresh directory: the
// settings file, the log, the main window (which loads the settings, adds the
// tray icon and starts the server), and everything undone afterwards.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the settings file, reads the debug switch, opens the log and
  // creates the main window, as the entry function does. The listening port
  // is 0 (any free one) unless the text sets one.
  void startProgram(const std::string& settings = "[set]\r\nport=0\r\n");
  // Undoes startProgram: stops the server, destroys the main window (and the
  // windows it owns), empties the queue and closes the log. startProgram may
  // then run again in the same directory.
  void endProgram();
  // Ends the log and returns its bytes.
  std::string closeLogAndRead();

  HWND openSettingsDialog();
  // Opens the detail dialog from the settings dialog's button and plays the
  // script in it; the script must end it.
  bool runDetailDialog(ModalScript& script);

  TempDir dir_;
  std::string settingsFile_;
  std::string logFile_;
};
