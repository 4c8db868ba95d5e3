#include "platform/posix/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/posix/internal.h"

namespace {

// A descriptor of another service, and what to call when it is ready.
struct DescriptorWatch {
  int fd;
  unsigned events;  // kWatchRead, kWatchWrite, kWatchPriority
  WatchCallback callback;
  void* context;
  unsigned long long servedInWake;  // the last wake it was served in
};

// The loop's own state.
struct LoopState {
  int epoll = -1;     // every watched descriptor
  int timer = -1;     // timerfd of timer 1
  int signals = -1;   // signalfd for the termination signals
  int listener = -1;  // the one socket whose readiness means "connection pending"
  std::vector<DescriptorWatch> watches;  // few: looked through in order
  void (*beforeRead)() = nullptr;        // called before each socket read event
  unsigned long long wake = 0;           // the number of the current wake
  bool listenerWanted = true;   // the server core wants connections (its table is not full)
  bool listenerPaused = false;  // resting until the next tick after a failed accept
  bool quit = false;            // set by quitEventLoop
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

// Events collected for a descriptor before this call are dropped from now on.
void retireDescriptor(int fd) {
  size_t index = static_cast<size_t>(fd);
  if (index >= loop.generations.size()) loop.generations.resize(index + 1, 0);
  ++loop.generations[index];
}

DescriptorWatch* findWatch(int fd) {
  for (DescriptorWatch& watch : loop.watches)
    if (watch.fd == fd) return &watch;
  return nullptr;
}

uint32_t epollEvents(unsigned events) {
  return ((events & kWatchRead) ? static_cast<uint32_t>(EPOLLIN) : 0u) |
         ((events & kWatchWrite) ? static_cast<uint32_t>(EPOLLOUT) : 0u) |
         ((events & kWatchPriority) ? static_cast<uint32_t>(EPOLLPRI) : 0u);
}

// What a watch is told: of the readiness it asked for, what holds. poll()
// and epoll share the bits' values.
unsigned watchReadiness(const DescriptorWatch& watch, uint32_t ready) {
  if (ready & (EPOLLERR | EPOLLHUP)) return watch.events;
  unsigned told = ((ready & EPOLLIN) ? kWatchRead : 0u) | ((ready & EPOLLOUT) ? kWatchWrite : 0u) |
                  ((ready & EPOLLPRI) ? kWatchPriority : 0u);
  return told & watch.events;
}

// Calls the watch's callback. Nothing of the watch is touched after the
// call: the callback may remove it, or add watches and so move the others.
void serveWatch(DescriptorWatch& watch, uint32_t ready) {
  watch.servedInWake = loop.wake;
  unsigned told = watchReadiness(watch, ready);
  if (told == 0) return;
  WatchCallback callback = watch.callback;
  void* context = watch.context;
  callback(watch.fd, told, context);
}

// A full batch may have left ready watches for the next wait: they are asked
// now, so that they are still served before the sockets of this wake.
void serveWatchesLeftOut() {
  struct Asked {
    int fd;
    uint32_t generation;
  };
  std::vector<Asked> asked;
  std::vector<pollfd> polled;
  for (const DescriptorWatch& watch : loop.watches) {
    if (watch.servedInWake == loop.wake) continue;
    asked.push_back({watch.fd, generationOf(watch.fd)});
    polled.push_back({watch.fd, static_cast<short>(epollEvents(watch.events)), 0});
  }
  if (polled.empty() || poll(polled.data(), polled.size(), 0) <= 0) return;
  for (size_t i = 0; i < polled.size() && !loop.quit; ++i) {
    if (polled[i].revents == 0) continue;
    // An earlier callback may have removed it, or put another in its place.
    DescriptorWatch* watch = findWatch(asked[i].fd);
    if (watch == nullptr || generationOf(asked[i].fd) != asked[i].generation) continue;
    serveWatch(*watch, static_cast<uint16_t>(polled[i].revents));
  }
}

// What a ready client socket means. Data waiting is read first, so a report
// followed at once by the peer's close is still taken in, as the Windows
// socket layer orders them; once nothing is left to read, a hang-up, an error
// or the end of the stream is the close event. A socket in either state keeps
// producing events until the server core closes it, so nothing spins unseen.
int clientEvent(int fd, uint32_t ready) {
  if (!(ready & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) return 0;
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
    // The watches first, in the order event_loop.h promises.
    ++loop.wake;
    for (int i = 0; i < count && !loop.quit && !loop.watches.empty(); ++i) {
      int fd = currentDescriptor(ready[i]);
      DescriptorWatch* found = fd >= 0 ? findWatch(fd) : nullptr;
      if (found != nullptr) serveWatch(*found, ready[i].events);
    }
    if (count == kBatch && !loop.quit) serveWatchesLeftOut();
    for (int i = 0; i < count && !loop.quit; ++i) {
      int fd = currentDescriptor(ready[i]);
      if (fd < 0 || findWatch(fd) != nullptr) continue;
      if (fd == loop.timer) {
        uint64_t expirations;
        // Missed periods are one tick, as WM_TIMER coalesces them.
        if (read(loop.timer, &expirations, sizeof expirations) > 0) {
          if (loop.listenerPaused) {
            loop.listenerPaused = false;
            if (loop.listener >= 0 && loop.listenerWanted)
              watch(loop.listener, EPOLLIN, EPOLL_CTL_MOD);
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
        if (event == kSelectRead && loop.beforeRead != nullptr) loop.beforeRead();
        if (event != 0) handlers.socketEvent(static_cast<SocketHandle>(fd), event);
        // Room to send, for a socket the read or close above left open.
        if ((ready[i].events & EPOLLOUT) && event != kSelectClose &&
            currentDescriptor(ready[i]) == fd)
          handlers.socketEvent(static_cast<SocketHandle>(fd), kSelectWrite);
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

void watchWritable(SocketHandle socket, bool on) {
  if (loop.epoll < 0) return;
  // Level-triggered: while on, every wait reports a socket with room, so it
  // is on only while a message waits for that room.
  uint32_t events = EPOLLIN | EPOLLRDHUP | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  watch(static_cast<int>(socket), events, EPOLL_CTL_MOD);
}

void forgetSocket(int fd) {
  if (loop.epoll >= 0) epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
  if (fd == loop.listener) loop.listener = -1;
  retireDescriptor(fd);
}

// ---- Descriptors of other services -------------------------------------------

int watchDescriptor(int fd, unsigned events, WatchCallback callback, void* context, char* error) {
  if (loop.epoll < 0 || fd < 0 || callback == nullptr) {
    // No loop yet (its epoll descriptor is not open), or nothing to watch.
    if (error != nullptr) describeError(error, "epoll_ctl", nullptr, EBADF);
    return kErr;
  }
  DescriptorWatch* known = findWatch(fd);
  if (!watch(fd, epollEvents(events), known != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD)) {
    if (error != nullptr) describeError(error, "epoll_ctl", nullptr, errno);
    return kErr;
  }
  if (known != nullptr) {
    known->events = events;
    known->callback = callback;
    known->context = context;
  } else {
    loop.watches.push_back({fd, events, callback, context, 0});
  }
  return kOk;
}

void unwatchDescriptor(int fd) {
  for (auto it = loop.watches.begin(); it != loop.watches.end(); ++it) {
    if (it->fd != fd) continue;
    loop.watches.erase(it);
    if (loop.epoll >= 0) epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
    retireDescriptor(fd);
    return;
  }
}

void setBeforeReadHook(void (*hook)()) { loop.beforeRead = hook; }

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
