// Event delivery: the socket layer and the timer post their events to the
// main window, whose message loop (in the shell) is the event loop itself.
#include <winsock.h>
#include <windows.h>

#include "platform/platform.h"

int selectSocketEvents(SocketHandle socket, WindowHandle window, long events) {
  int result = WSAAsyncSelect(static_cast<SOCKET>(socket), static_cast<HWND>(window),
                              kSocketEventMessage, events);
  return result == 0 ? kOk : kErr;
}

// The accept notification is re-enabled by each accept call; nothing to do.
void watchListener(SocketHandle, bool) {}

int startTimer(WindowHandle window) {
  return SetTimer(static_cast<HWND>(window), 1, 1000, nullptr) != 0 ? kOk : kErr;
}

void stopTimer(WindowHandle window) { KillTimer(static_cast<HWND>(window), 1); }
