// Linux only: the event loop's watches of other services' descriptors and
// its call before each read, and the order of a wake that the settings watch
// relies on. On Windows the window messages of the one message loop do this.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "platform/posix/event_loop.h"

namespace {

// Runs `work` in a child process of its own (the loop is process-wide, and
// one that never ends is killed after five seconds) and returns what it
// returned, or "(timed out)".
std::string inChild(const std::function<std::string()>& work) {
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    alarm(5);
    std::string result = work();
    if (write(out[1], result.data(), result.size()) < 0) _exit(2);
    _exit(0);
  }
  close(out[1]);
  std::string result;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "(timed out)";
}

// What happened in the loop, in order, as the tests read it back.
std::string journal;

int socketReadsToQuit = 0;

int onSocket(SocketHandle socket, int event) {
  if (event == kSelectRead) {
    char byte;
    recv(native(socket), &byte, 1, 0);
    journal += "read ";
    if (--socketReadsToQuit == 0) quitEventLoop();
  } else if (event == kSelectClose) {
    journal += "close ";
    closeSocket(socket);
    if (--socketReadsToQuit == 0) quitEventLoop();
  }
  return kOk;
}
void onTick() {}
void onClose() { quitEventLoop(); }

const EventHandlers kHandlers = {onSocket, onTick, onClose, nullptr};

std::string readiness(unsigned ready) {
  std::string told;
  if (ready & kWatchRead) told += "r";
  if (ready & kWatchWrite) told += "w";
  if (ready & kWatchPriority) told += "p";
  return told;
}

// A connected pair whose relay end the loop delivers read and close events of.
bool loopSocket(SocketHandle& relay, SocketHandle& peer) {
  return connectedPair(relay, peer) &&
         selectSocketEvents(relay, nullptr, kSelectRead | kSelectClose) == kOk;
}

// ---- What a watch is told ------------------------------------------------------

TEST(DescriptorWatches, TellTheReadinessAskedFor) {
  struct Row {
    const char* name;
    unsigned asked;
    // Makes the descriptor to watch, ready; returns it, or -1.
    std::function<int()> make;
    const char* told;
  };
  const Row rows[] = {
      {"a pipe with data", kWatchRead,
       [] {
         int ends[2];
         if (pipe(ends) != 0 || write(ends[1], "x", 1) != 1) return -1;
         return ends[0];
       },
       "r"},
      {"a pipe with room", kWatchWrite,
       [] {
         int ends[2];
         return pipe(ends) == 0 ? ends[1] : -1;
       },
       "w"},
      {"a pipe with room, read and write asked", kWatchRead | kWatchWrite,
       [] {
         int ends[2];
         return pipe(ends) == 0 ? ends[1] : -1;
       },
       "w"},
      // The end of the stream, or the error, is for the callback's read to meet.
      {"a pipe whose writer is gone", kWatchRead,
       [] {
         int ends[2];
         if (pipe(ends) != 0) return -1;
         close(ends[1]);
         return ends[0];
       },
       "r"},
      {"a socket with urgent data", kWatchPriority,
       [] {
         SocketHandle relay, peer;
         if (!connectedPair(relay, peer) || send(native(peer), "!", 1, MSG_OOB) != 1) return -1;
         return static_cast<int>(native(relay));
       },
       "p"},
  };
  for (const Row& row : rows) {
    std::string result = inChild([&] {
      if (initEventLoop() != kOk) return std::string("(no loop)");
      int fd = row.make();
      if (fd < 0) return std::string("(no descriptor)");
      auto told = [](int fd, unsigned ready, void*) {
        journal += readiness(ready);
        unwatchDescriptor(fd);
        quitEventLoop();
      };
      if (watchDescriptor(fd, row.asked, told, nullptr) != kOk) return std::string("(refused)");
      runEventLoop(kHandlers);
      return journal;
    });
    EXPECT_EQ(row.told, result) << row.name;
  }
}

TEST(DescriptorWatches, WatchingAgainTakesTheNewEventsAndCallback) {
  std::string result = inChild([] {
    if (initEventLoop() != kOk) return std::string("(no loop)");
    int ends[2];
    if (pipe(ends) != 0) return std::string("(no pipe)");
    // Nothing to read yet: only the second watch's asking for room is met.
    auto first = [](int, unsigned, void*) { journal += "first "; };
    auto second = [](int fd, unsigned ready, void* context) {
      journal += "second:" + readiness(ready) + (context == &journal ? "" : "(no context)");
      unwatchDescriptor(fd);
      quitEventLoop();
    };
    if (watchDescriptor(ends[1], kWatchRead, first, nullptr) != kOk ||
        watchDescriptor(ends[1], kWatchWrite, second, &journal) != kOk)
      return std::string("(refused)");
    runEventLoop(kHandlers);
    return journal;
  });
  EXPECT_EQ("second:w", result);
}

TEST(DescriptorWatches, AreRefusedWithoutALoopOrForAnUnusableDescriptor) {
  std::string result = inChild([] {
    auto never = [](int, unsigned, void*) {};
    char error[256] = "";
    int fds[2];
    if (pipe(fds) != 0) return std::string("(no pipe)");
    std::string seen;
    seen +=
        watchDescriptor(fds[0], kWatchRead, never, nullptr, error) == kErr ? "refused " : "taken ";
    seen += error[0] != '\0' ? "told " : "untold ";
    if (initEventLoop() != kOk) return std::string("(no loop)");
    // A plain file cannot be waited on.
    int file = open("/proc/self/stat", O_RDONLY);
    error[0] = '\0';
    seen +=
        watchDescriptor(file, kWatchRead, never, nullptr, error) == kErr ? "refused " : "taken ";
    seen += error[0] != '\0' ? "told" : "untold";
    return seen;
  });
  EXPECT_EQ("refused told refused told", result);
}

// ---- The order within a wake -----------------------------------------------

void onPipeNews(int fd, unsigned, void*) {
  char byte;
  if (read(fd, &byte, 1) == 1) journal += "watch ";
}

// The watches' news is in before any socket of the wake is handled, also when
// more sockets are ready than one wait collects: the watch then became ready
// last of all, and the wait leaves it for the next one.
TEST(DescriptorWatches, AreServedBeforeTheSocketsOfTheirWake) {
  for (int sockets : {3, 100}) {
    std::string result = inChild([sockets] {
      if (initEventLoop() != kOk) return std::string("(no loop)");
      std::vector<SocketHandle> peers;
      for (int i = 0; i < sockets; ++i) {
        SocketHandle relay, peer;
        if (!loopSocket(relay, peer)) return std::string("(no socket)");
        peers.push_back(peer);
      }
      int ends[2];
      if (pipe(ends) != 0) return std::string("(no pipe)");
      if (watchDescriptor(ends[0], kWatchRead, onPipeNews, nullptr) != kOk)
        return std::string("(refused)");
      for (SocketHandle peer : peers)
        if (send(native(peer), "x", 1, 0) != 1) return std::string("(not sent)");
      // Each report waits in its socket before the pipe has news.
      usleep(20000);
      if (write(ends[1], "n", 1) != 1) return std::string("(not written)");
      socketReadsToQuit = sockets;
      runEventLoop(kHandlers);
      return journal.substr(0, journal.find(' '));
    });
    EXPECT_EQ("watch", result) << sockets << " sockets ready";
  }
}

void onBeforeRead() { journal += "hook "; }

TEST(BeforeReadHook, RunsBeforeEachReadEventAndNoOther) {
  std::string result = inChild([] {
    if (initEventLoop() != kOk) return std::string("(no loop)");
    setBeforeReadHook(onBeforeRead);
    SocketHandle relay[3], peer[3];
    for (int i = 0; i < 3; ++i)
      if (!loopSocket(relay[i], peer[i])) return std::string("(no socket)");
    // Two reports and a close, all waiting before the loop wakes.
    if (send(native(peer[0]), "x", 1, 0) != 1 || send(native(peer[1]), "y", 1, 0) != 1)
      return std::string("(not sent)");
    closeNative(native(peer[2]));
    usleep(20000);
    socketReadsToQuit = 3;
    runEventLoop(kHandlers);
    return journal;
  });
  // In whatever order epoll gives the three, each read has its own hook.
  std::string withoutClose = result;
  size_t close = withoutClose.find("close ");
  ASSERT_NE(std::string::npos, close) << result;
  withoutClose.erase(close, 6);
  EXPECT_EQ("hook read hook read ", withoutClose) << result;
}

// ---- A watch removed while the loop serves -------------------------------------

int removedCalls = 0;
int newcomerCalls = 0;
int watched[2];  // the read ends of the two watched pipes

// The other watched pipe's, unwatched and closed.
void removeTheOther(int fd) {
  int other = fd == watched[0] ? watched[1] : watched[0];
  unwatchDescriptor(other);
  close(other);
}

TEST(DescriptorWatches, RemovedInsideACallbackAreSafe) {
  struct Row {
    const char* name;
    WatchCallback callback;
    bool two;  // both pipes watched (and ready), else only the first
  };
  const Row rows[] = {
      // Not read: were the watch still there, the pipe would call it again.
      // The watches added after it move every watch in memory.
      {"its own watch, then many added",
       [](int fd, unsigned, void*) {
         ++removedCalls;
         unwatchDescriptor(fd);
         for (int i = 0; i < 40; ++i) {
           int ends[2];
           if (pipe(ends) == 0)
             watchDescriptor(
                 ends[0], kWatchRead, [](int, unsigned, void*) {}, nullptr);
         }
       },
       false},
      {"another's, ready in the same wake",
       [](int fd, unsigned, void*) {
         ++removedCalls;
         unwatchDescriptor(fd);
         removeTheOther(fd);
       },
       true},
      // Its number comes back at once for the next descriptor opened, which
      // has nothing to read.
      {"another's, its number given to a new descriptor",
       [](int fd, unsigned, void*) {
         ++removedCalls;
         unwatchDescriptor(fd);
         removeTheOther(fd);
         int ends[2];
         if (pipe(ends) != 0) return;
         watchDescriptor(
             ends[0], kWatchRead, [](int, unsigned, void*) { ++newcomerCalls; }, nullptr);
       },
       true},
  };
  for (const Row& row : rows) {
    std::string result = inChild([&] {
      if (initEventLoop() != kOk) return std::string("(no loop)");
      for (int i = 0; i < (row.two ? 2 : 1); ++i) {
        int ends[2];
        if (pipe(ends) != 0 || write(ends[1], "x", 1) != 1) return std::string("(no pipe)");
        watched[i] = ends[0];
        if (watchDescriptor(ends[0], kWatchRead, row.callback, nullptr) != kOk)
          return std::string("(refused)");
      }
      // A report ends the loop once the watches of its wake are served.
      SocketHandle relay, peer;
      if (!loopSocket(relay, peer) || send(native(peer), "x", 1, 0) != 1)
        return std::string("(no socket)");
      usleep(20000);
      socketReadsToQuit = 1;
      runEventLoop(kHandlers);
      // One more wake: a watch left behind would be served in it.
      if (send(native(peer), "y", 1, 0) != 1) return std::string("(not sent)");
      socketReadsToQuit = 1;
      runEventLoop(kHandlers);
      return std::to_string(removedCalls) + " " + std::to_string(newcomerCalls);
    });
    EXPECT_EQ("1 0", result) << row.name;
  }
}

}  // namespace
