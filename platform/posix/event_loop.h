// The Linux event loop: one thread, epoll, delivering one at a time the same
// events the Windows program gets as window messages: a socket readable, a
// socket with room to send (while asked for), a connection pending, a socket
// closed, and the 1000 ms tick. Also the termination signals, as a request to
// close, and SIGHUP, as a request to read the settings again.
//
// Other services of the Linux program (the settings files' change
// notifications, a client of the home router) hand the loop descriptors of
// their own to watch, and may have a call made before each report is read.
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

// ---- Descriptors of other services, and the call before each read ------------
//
// The order within one wake of the loop, which a service's news relies on:
//  1. every watched descriptor that is ready when the loop wakes is served
//     first, before any socket event, tick or signal of that wake (also one
//     that a full batch of ready descriptors left for the next wait);
//  2. then the sockets, the tick and the signals, in the order epoll gave
//     them; the before-read hook runs before each socket read event is
//     delivered, so that news that arrived while earlier events of the same
//     wake were handled is taken in before that read too.
// The settings watch rests on both: an edit of a settings or table file saved
// before a report arrived is seen when that report is read: its
// notifications of each wake are taken in before any socket or tick of that
// wake, and again before each report is read.

// The readiness a watch asks for and is told of.
enum : unsigned {
  kWatchRead = 1u,      // data to read, or the end of it
  kWatchWrite = 2u,     // room to write
  kWatchPriority = 4u,  // urgent data; for /proc/self/mountinfo, a mount changed
};
// `ready` holds the asked readiness that holds now. An error or a hang-up of
// the descriptor is told as every readiness asked for, so that the callback's
// own read or write meets it; the watch stays until it is removed, and a
// descriptor left in error is served again in every wake.
using WatchCallback = void (*)(int fd, unsigned ready, void* context);

// Watches fd (level-triggered) and calls `callback` from the loop while it is
// ready; for a descriptor watched already, takes the new events, callback and
// context instead. kOk, or kErr (with the reason in `error` when given) when
// the loop is not set up or epoll refuses the descriptor.
int watchDescriptor(int fd, unsigned events, WatchCallback callback, void* context,
                    char* error = nullptr);
// Stops watching fd; call it before fd is closed. Safe inside any callback,
// the watch's own among them: an event of fd already collected in the same
// wake is dropped.
void unwatchDescriptor(int fd);
// The call made before each socket read event (nullptr: none).
void setBeforeReadHook(void (*hook)());
