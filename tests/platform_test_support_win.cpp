#include <gtest/gtest.h>
#include <winsock.h>
#include <windows.h>

#include "loopback.h"
#include "platform/win/win.h"
#include "platform_test_support.h"

const char* absolutePathElsewhere() { return "D:\\t\\a.ini"; }

std::string topDirectory(const std::string& name) { return "C:\\" + name + "\\"; }

bool fileNamesIgnoreCase() { return true; }

bool failedCloseFreesSocket() { return false; }

bool ownProfileWriter() { return false; }

WindowHandle eventTarget() {
  EXPECT_TRUE(socketLayerReady());
  static HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleA(nullptr), nullptr);
  return window;
}

void handleQueuedMessages(WindowHandle window) {
  MSG message;
  while (PeekMessageA(&message, static_cast<HWND>(window), 0, 0, PM_REMOVE))
    if (message.message == kSocketsDrainedMessage) socketEventsDrained();
}

void expectKeepAliveIntervals(SocketHandle) {}

// A window that is gone: the timer needs a window that exists, while the
// socket layer posts to the handle it is given without looking.
struct TimerRefused::Saved {};

TimerRefused::TimerRefused() {
  EXPECT_TRUE(socketLayerReady());
  HWND gone = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleA(nullptr), nullptr);
  EXPECT_NE(nullptr, gone);
  DestroyWindow(gone);
  window_ = gone;
}

TimerRefused::~TimerRefused() {}
