// What the shared tests need that each platform does its own way. One source
// file a platform (platform_test_support_posix.cpp or _win.cpp), chosen in
// CMake, so the shared tests hold no platform branches.
#pragma once

#include <string>

#include "platform/platform.h"

// An absolute path of the platform's form, outside every test directory.
const char* absolutePathElsewhere();

// The directory `name` at the top of the file system, in the platform's form,
// ending in its separator.
std::string topDirectory(const std::string& name);

// True when the platform's file names ignore letter case.
bool fileNamesIgnoreCase();

// True when the platform frees a socket whose close fails: close(2) has
// freed the descriptor all the same on Linux; WinSock keeps the socket.
bool failedCloseFreesSocket();

// True when the profile functions are ours: they change only the line
// concerned. Wine's KERNEL32 rewrites the whole file from what it parsed
// (blank lines and blanks around '=' are lost).
bool ownProfileWriter();

// Where a running server's socket events go: a window of its own on Windows
// (nobody reads its messages), the event loop on Linux.
WindowHandle eventTarget();

// What the main window does with the messages queued for it that the tests
// do not drive themselves: on Windows, a closed socket's queued events hold
// accepts back until its drained message comes back.
void handleQueuedMessages(WindowHandle window);

// The keep-alive timing the platform lets the relay set on a client socket,
// checked where it can be read back (Linux); Windows sets only the switch.
void expectKeepAliveIntervals(SocketHandle socket);

// While it lives, the platform refuses to start the server's timer (on Linux
// the loop's timer descriptor stands in for another file; on Windows the
// window is one that has gone, which the socket layer does not look at).
class TimerRefused {
 public:
  TimerRefused();
  ~TimerRefused();
  TimerRefused(const TimerRefused&) = delete;
  TimerRefused& operator=(const TimerRefused&) = delete;
  WindowHandle window() const { return window_; }

 private:
  WindowHandle window_ = nullptr;
  struct Saved;
  Saved* saved_ = nullptr;
};
