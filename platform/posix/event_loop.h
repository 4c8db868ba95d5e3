// The Linux event loop: one thread, epoll, delivering one at a time the same
// events the Windows program gets as window messages: a socket readable, a
// socket with room to send (while asked for), a connection pending, a socket
// closed, and the 1000 ms tick. Also the termination signals, as a request to
// close, and SIGHUP, as a request to read the settings again.
#pragma once

#include "platform/platform.h"

struct EventHandlers {
  // kSelectRead, kSelectWrite, kSelectAccept or kSelectClose. kErr for an accept event whose
  // connection could not be taken: the listener then rests until the next tick.
  int (*socketEvent)(SocketHandle socket, int event);
  void (*timerTick)();
  void (*closeRequest)();   // SIGTERM or SIGINT
  void (*reloadRequest)();  // SIGHUP
};

// Sets up epoll, the timer and the signal descriptor.
int initEventLoop();
// Delivers events until quitEventLoop is called. kErr when waiting failed.
int runEventLoop(const EventHandlers& handlers);
// Ends runEventLoop once the current event has been handled.
void quitEventLoop();
