#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

// The loop's own state.
struct LoopState {
  int epoll = -1;       // every watched descriptor
  int timer = -1;       // timerfd of timer 1
  int signals = -1;     // signalfd for the termination signals
  int listener = -1;    // the one socket whose readiness means "connection pending"
  int changes = -1;     // change notifications of the settings and table files
  int mounts = -1;      // the mount table, whose change makes every file suspect
  bool listenerWanted = true;  // the server core wants connections (its table is not full)
  bool listenerPaused = false;  // resting until the next tick after a failed accept
  bool quit = false;    // set by quitEventLoop
  // Per descriptor number, how often it has been dropped from the loop. Each
  // registration carries the count of its time, so an event collected for a
  // descriptor that was closed later in the same batch (its number perhaps
  // given to a new socket meanwhile) is known for what it is and dropped.
  std::vector<uint32_t> generations;
};

LoopState loop;

uint32_t generationOf(int fd) {
  size_t index = static_cast<size_t>(fd);
  return index < loop.generations.size() ? loop.generations[index] : 0;
}

bool watch(int fd, uint32_t events, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = static_cast<uint64_t>(generationOf(fd)) << 32 | static_cast<uint32_t>(fd);
  return epoll_ctl(loop.epoll, operation, fd, &event) == 0;
}

// The descriptor an event is for, or -1 when it was collected for one closed since.
int currentDescriptor(const epoll_event& event) {
  int fd = static_cast<int>(static_cast<uint32_t>(event.data.u64));
  return static_cast<uint32_t>(event.data.u64 >> 32) == generationOf(fd) ? fd : -1;
}

// What a ready client socket means. Data waiting is read first, so a report
// followed at once by the peer's close is still taken in, as the Windows
// socket layer orders them; once nothing is left to read, a hang-up, an error
// or the end of the stream is the close event. A socket in either state keeps
// producing events until the server core closes it, so nothing spins unseen.
int clientEvent(int fd, uint32_t ready) {
  // Readable and no hang-up: data is waiting, no need to ask how much.
  if ((ready & EPOLLIN) && !(ready & (EPOLLHUP | EPOLLERR | EPOLLRDHUP))) return kSelectRead;
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 && (ready & EPOLLIN)) return kSelectRead;
  if (ready & (EPOLLHUP | EPOLLERR | EPOLLRDHUP | EPOLLIN)) return kSelectClose;
  return 0;
}

}  // namespace

int initEventLoop() {
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  loop.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGHUP);
  sigprocmask(SIG_BLOCK, &termination, nullptr);
  loop.signals = signalfd(-1, &termination, SFD_NONBLOCK | SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);  // a peer gone during a send is an error, not a death
  if (loop.epoll < 0 || loop.timer < 0 || loop.signals < 0) return kErr;
  if (!watch(loop.timer, EPOLLIN, EPOLL_CTL_ADD) || !watch(loop.signals, EPOLLIN, EPOLL_CTL_ADD))
    return kErr;
  // Without notifications the name-table lookups ask the file system each
  // time, as they must then.
  loop.changes = watchProfileChanges();
  loop.mounts = loop.changes >= 0 ? mountTableDescriptor() : -1;
  if (loop.changes >= 0 && (!watch(loop.changes, EPOLLIN, EPOLL_CTL_ADD) ||
                            !watch(loop.mounts, EPOLLPRI, EPOLL_CTL_ADD))) {
    stopWatchingProfileChanges();
    loop.changes = -1;
    loop.mounts = -1;
  }
  return kOk;
}

int runEventLoop(const EventHandlers& handlers) {
  constexpr int kBatch = 64;
  epoll_event ready[kBatch];
  while (!loop.quit) {
    int count = epoll_wait(loop.epoll, ready, kBatch, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return kErr;
    }
    // A table edited before a report arrived must be seen when that report
    // is read: the notifications of this wake are taken in before any socket.
    // A full batch may have left the notification descriptor for the next
    // wait while holding a socket that became ready after the edit.
    bool changed = count == kBatch;
    bool mountsChanged = false;
    for (int i = 0; i < count; ++i) {
      int fd = currentDescriptor(ready[i]);
      changed = changed || fd == loop.changes;
      // The wait took the mount table's one report of the change.
      mountsChanged = mountsChanged || (fd == loop.mounts && fd >= 0);
    }
    if ((changed || mountsChanged) && loop.changes >= 0) takeProfileChanges(mountsChanged);
    for (int i = 0; i < count && !loop.quit; ++i) {
      int fd = currentDescriptor(ready[i]);
      if (fd < 0 || fd == loop.changes || fd == loop.mounts) continue;
      if (fd == loop.timer) {
        uint64_t expirations;
        // Missed periods are one tick, as WM_TIMER coalesces them.
        if (read(loop.timer, &expirations, sizeof expirations) > 0) {
          if (loop.listenerPaused) {
            loop.listenerPaused = false;
            if (loop.listener >= 0 && loop.listenerWanted) watch(loop.listener, EPOLLIN, EPOLL_CTL_MOD);
          }
          handlers.timerTick();
        }
      } else if (fd == loop.signals) {
        // Several signals may wait: a close wins over a reload.
        signalfd_siginfo info;
        bool close = false;
        bool reload = false;
        while (read(loop.signals, &info, sizeof info) > 0) {
          if (info.ssi_signo == SIGHUP)
            reload = true;
          else
            close = true;
        }
        if (close)
          handlers.closeRequest();
        else if (reload && handlers.reloadRequest != nullptr)
          handlers.reloadRequest();
      } else if (fd == loop.listener) {
        int taken = handlers.socketEvent(static_cast<SocketHandle>(fd), kSelectAccept);
        // A connection that cannot be taken (out of descriptors, say) stays
        // pending and would wake the loop at once, again and again: the
        // listener rests until the next tick instead.
        if (taken != kOk && loop.listener >= 0 && !loop.listenerPaused) {
          loop.listenerPaused = true;
          watch(loop.listener, 0, EPOLL_CTL_MOD);
        }
      } else {
        int event = clientEvent(fd, ready[i].events);
        // An edit made while earlier events of this wake were handled must be
        // seen by this report too.
        if (event == kSelectRead && loop.changes >= 0) takeProfileChanges();
        if (event != 0) handlers.socketEvent(static_cast<SocketHandle>(fd), event);
      }
    }
  }
  loop.quit = false;
  return kOk;
}

void quitEventLoop() { loop.quit = true; }

// ---- The platform calls that register with the loop --------------------------

int selectSocketEvents(SocketHandle socket, WindowHandle, long events, char* error) {
  int fd = static_cast<int>(socket);
  if (loop.epoll < 0) {
    // No loop yet: its epoll descriptor is not open.
    describeError(error, "epoll_ctl", nullptr, EBADF);
    return kErr;
  }
  // As WSAAsyncSelect does: the socket no longer blocks.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    describeError(error, "fcntl", nullptr, errno);
    return kErr;
  }
  bool listener = (events & kSelectAccept) != 0;
  if (listener) {
    loop.listener = fd;
    loop.listenerWanted = true;
    loop.listenerPaused = false;
  }
  if (watch(fd, listener ? EPOLLIN : EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) return kOk;
  describeError(error, "epoll_ctl", nullptr, errno);
  return kErr;
}

void watchListener(SocketHandle listener, bool on) {
  if (static_cast<int>(listener) != loop.listener) return;
  loop.listenerWanted = on;
  if (!loop.listenerPaused)
    watch(loop.listener, on ? static_cast<uint32_t>(EPOLLIN) : 0u, EPOLL_CTL_MOD);
}

void forgetSocket(int fd) {
  if (loop.epoll >= 0) epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
  if (fd == loop.listener) loop.listener = -1;
  size_t index = static_cast<size_t>(fd);
  if (index >= loop.generations.size()) loop.generations.resize(index + 1, 0);
  ++loop.generations[index];
}

int startTimer(WindowHandle) {
  itimerspec period{};
  period.it_interval.tv_sec = 1;
  period.it_value.tv_sec = 1;
  return timerfd_settime(loop.timer, 0, &period, nullptr) == 0 ? kOk : kErr;
}

void stopTimer(WindowHandle) {
  itimerspec off{};
  timerfd_settime(loop.timer, 0, &off, nullptr);
}

long long monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
