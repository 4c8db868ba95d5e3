// Event delivery: the socket layer and the timer post their events to the
// main window, whose message loop (in the shell) is the event loop itself.
#include <winsock.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win/win.h"

namespace {

// The listener as registered, and whether the server core wants its
// connections (its table is not full).
struct ListenerWatch {
  SocketHandle socket = kNoSocket;
  HWND window = nullptr;
  bool watched = true;
};

ListenerWatch listener;

// Windows gives a closed socket's handle value to the next socket at once,
// while events posted for the old one may still be queued: such an event
// would be taken for the new socket (a close event would close it). Closed
// sockets whose queued events are not yet all handled, counted by the
// drained messages posted behind them, hold accepts back.
struct Draining {
  HWND window = nullptr;  // where socket events go
  int outstanding = 0;    // drained messages posted and not yet back
  bool acceptWithheld = false;
};

Draining draining;

}  // namespace

int selectSocketEvents(SocketHandle socket, WindowHandle window, long events, char* error) {
  int result = WSAAsyncSelect(static_cast<SOCKET>(socket), static_cast<HWND>(window),
                              kSocketEventMessage, events);
  if (result != 0) {
    describeError(error, "WSAAsyncSelect", nullptr, WSAGetLastError());
    return kErr;
  }
  draining.window = static_cast<HWND>(window);
  if (events & kSelectAccept) listener = {socket, static_cast<HWND>(window), true};
  return kOk;
}

void retireSocketEvents(SocketHandle socket) {
  if (draining.window == nullptr) return;
  // No message at all: nothing more is posted for the socket from here on.
  WSAAsyncSelect(static_cast<SOCKET>(socket), draining.window, 0, 0);
  // Behind everything queued for it so far. Should the queue refuse it,
  // nothing can tell when those events are through, and nothing is held.
  if (PostMessageA(draining.window, kSocketsDrainedMessage, static_cast<WPARAM>(socket), 0))
    ++draining.outstanding;
}

bool socketEventsOutstanding() { return draining.outstanding > 0; }

bool acceptsHeldBack() {
  if (draining.outstanding == 0) return false;
  draining.acceptWithheld = true;
  return true;
}

void socketEventsDrained() {
  if (draining.outstanding > 0) --draining.outstanding;
  if (draining.outstanding > 0 || !draining.acceptWithheld) return;
  draining.acceptWithheld = false;
  // Only an accept call enables the socket layer's next accept event, and
  // the held-back one made none: ours stands in for it.
  if (listener.socket != kNoSocket)
    PostMessageA(listener.window, kSocketEventMessage, static_cast<WPARAM>(listener.socket),
                 MAKELPARAM(FD_ACCEPT, 0));
}

// FD_WRITE is posted when the registration finds room already, and otherwise
// only after a send has failed with WSAEWOULDBLOCK (not after a short one),
// which is why the sender goes on until that error or the end of its data.
void watchWritable(SocketHandle socket, bool watch) {
  if (draining.window == nullptr) return;
  long events = FD_READ | FD_CLOSE | (watch ? FD_WRITE : 0);
  WSAAsyncSelect(static_cast<SOCKET>(socket), draining.window, kSocketEventMessage, events);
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
