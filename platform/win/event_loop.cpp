// Event delivery: the socket layer and the timer post their events to the
// main window, whose message loop (in the shell) is the event loop itself.
#include <winsock.h>
#include <windows.h>

#include "platform/platform.h"

namespace {

// The listener as registered, and whether the server core wants its
// connections (its table is not full).
struct ListenerWatch {
  SocketHandle socket = kNoSocket;
  HWND window = nullptr;
  bool watched = true;
};

ListenerWatch listener;

}  // namespace

int selectSocketEvents(SocketHandle socket, WindowHandle window, long events) {
  int result = WSAAsyncSelect(static_cast<SOCKET>(socket), static_cast<HWND>(window),
                              kSocketEventMessage, events);
  if (result != 0) return kErr;
  if (events & kSelectAccept) listener = {socket, static_cast<HWND>(window), true};
  return kOk;
}

// An accept notification that found the table full took no connection, and
// only an accept call enables the next one: once a slot frees, an accept
// event of our own is posted. It queues behind the events already posted for
// the socket just closed, so they are handled (and find no slot) before a new
// socket can be given its handle value.
void watchListener(SocketHandle socket, bool watch) {
  if (socket != listener.socket) return;
  if (watch && !listener.watched)
    PostMessageA(listener.window, kSocketEventMessage, static_cast<WPARAM>(socket),
                 MAKELPARAM(FD_ACCEPT, 0));
  listener.watched = watch;
}

int startTimer(WindowHandle window) {
  return SetTimer(static_cast<HWND>(window), 1, 1000, nullptr) != 0 ? kOk : kErr;
}

void stopTimer(WindowHandle window) { KillTimer(static_cast<HWND>(window), 1); }

long long monotonicMilliseconds() { return static_cast<long long>(GetTickCount64()); }
