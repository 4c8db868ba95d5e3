#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "loopback.h"
#include "platform/posix/event_loop.h"
#include "platform_test_support.h"

const char* absolutePathElsewhere() { return "/t/a.ini"; }

std::string topDirectory(const std::string& name) { return "/" + name + "/"; }

bool fileNamesIgnoreCase() { return false; }

bool failedCloseFreesSocket() { return true; }

bool ownProfileWriter() { return true; }

WindowHandle eventTarget() {
  EXPECT_TRUE(socketLayerReady());
  // The settings files' change notifications stay off: nobody runs the loop
  // here to take them, and the other tests' files are read afresh every time.
  static bool ready = initEventLoop() == kOk;
  EXPECT_TRUE(ready);
  return nullptr;
}

void handleQueuedMessages(WindowHandle) {}

namespace {

int optionValue(SocketHandle s, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(native(s), level, name, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

void expectKeepAliveIntervals(SocketHandle socket) {
  // A silent connection is probed after a minute, three times 10 s apart.
  EXPECT_EQ(60, optionValue(socket, IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(10, optionValue(socket, IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(3, optionValue(socket, IPPROTO_TCP, TCP_KEEPCNT));
  // A served peer that vanished leaves its messages unacknowledged, which the
  // probes never see: 20 s of that closes the connection.
  EXPECT_EQ(20000, optionValue(socket, IPPROTO_TCP, TCP_USER_TIMEOUT));
}

// Each timer descriptor of the process, with a copy that keeps it open while
// /dev/null stands in its number.
struct TimerRefused::Saved {
  std::vector<std::pair<int, int>> timers;  // number, copy
};

TimerRefused::TimerRefused() : window_(eventTarget()), saved_(new Saved) {
  DIR* folder = opendir("/proc/self/fd");
  EXPECT_NE(nullptr, folder);
  if (folder == nullptr) return;
  std::vector<int> timers;
  while (dirent* entry = readdir(folder)) {
    char link[64];
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t length = readlink(path.c_str(), link, sizeof link - 1);
    if (length <= 0) continue;
    link[length] = '\0';
    if (std::strcmp(link, "anon_inode:[timerfd]") == 0) timers.push_back(std::atoi(entry->d_name));
  }
  closedir(folder);
  EXPECT_FALSE(timers.empty()) << "the event loop has a timer";
  for (int fd : timers) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(copy, 0);
    EXPECT_GE(null, 0);
    if (copy < 0 || null < 0) return;
    EXPECT_EQ(fd, dup2(null, fd));
    close(null);
    saved_->timers.emplace_back(fd, copy);
  }
}

TimerRefused::~TimerRefused() {
  for (const std::pair<int, int>& timer : saved_->timers) {
    dup3(timer.second, timer.first, O_CLOEXEC);
    close(timer.second);
  }
  delete saved_;
}
