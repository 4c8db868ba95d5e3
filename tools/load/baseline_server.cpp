// The cheapest relay there can be, for comparison: one epoll loop; each
// report is received straight into its client's slot of one pre-built message,
// and once a second that message goes to every client with one send() each.
// Default socket options (the send buffer is raised only when the message has
// outgrown it), no other system call per send, nothing parsed, nothing looked
// up, nothing logged: what it costs is the kernel's work of taking the reports
// in and copying the messages out, the floor of any relay of this traffic on
// this machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "load_run.h"
#include "kit/message_check.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
// Each started server's pid and the pipe it reports through.
std::vector<std::pair<pid_t, int>> reportPipes;
void onTerminate(int) { stopRequested = 1; }

struct Connection {
  int fd = -1;
  long slotOffset = -1;  // where its report lives in the message
  long slotLength = 0;   // fixed at its first report
  int sendBuffer = 0;    // what SO_SNDBUF was last set to
};

[[noreturn]] void serve(int listener, int reportPipe) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigaction(SIGTERM, &action, nullptr);

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec period{};
  period.it_interval.tv_sec = 1;
  period.it_value.tv_sec = 1;
  timerfd_settime(timer, 0, &period, nullptr);
  const uint32_t kListener = UINT32_MAX, kTimer = UINT32_MAX - 1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = kListener;
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  event.data.u32 = kTimer;
  epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &event);

  std::vector<Connection> connections;
  std::string message = baselineHeader(0, 0);
  int slots = 0;
  bool layoutChanged = false;
  long failures = 0;
  epoll_event ready[256];
  char buffer[1024];

  while (!stopRequested) {
    int count = epoll_wait(epoll, ready, 256, -1);
    if (count < 0) continue;  // EINTR: the stop flag is looked at
    for (int i = 0; i < count; ++i) {
      uint32_t id = ready[i].data.u32;
      if (id == kListener) {
        for (;;) {
          int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          Connection c;
          c.fd = fd;
          connections.push_back(c);
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.u32 = static_cast<uint32_t>(connections.size() - 1);
          epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        }
      } else if (id == kTimer) {
        uint64_t expirations;
        if (read(timer, &expirations, sizeof expirations) <= 0) continue;
        if (layoutChanged) {
          // Room for one whole message in every send buffer, set only when
          // the message has grown.
          int wanted = static_cast<int>(message.size()) * 2;
          for (Connection& c : connections) {
            if (c.fd < 0 || c.sendBuffer >= wanted) continue;
            setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
            c.sendBuffer = wanted;
          }
          layoutChanged = false;
        }
        for (Connection& c : connections) {
          if (c.fd < 0) continue;
          ssize_t sent = send(c.fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent != static_cast<ssize_t>(message.size())) ++failures;
        }
      } else {
        Connection& c = connections[id];
        if (c.slotOffset >= 0) {
          // Straight into the client's slot: every report of a client has the
          // width of its first, and a second report already waiting is read
          // by the next wake into the same slot.
          ssize_t n = recv(c.fd, message.data() + c.slotOffset, static_cast<size_t>(c.slotLength), 0);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(c.fd);
            c.fd = -1;
          }
          continue;
        }
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          // The first report fixes the client's slot at the end of the message.
          c.slotOffset = static_cast<long>(message.size());
          c.slotLength = n;
          message.append(buffer, static_cast<size_t>(n));
          ++slots;
          std::string header = baselineHeader(message.size() - kBaselineHeaderSize, slots);
          std::memcpy(message.data(), header.data(), kBaselineHeaderSize);
          layoutChanged = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(c.fd);
          c.fd = -1;
        }
      }
    }
  }
  ssize_t ignored = write(reportPipe, &failures, sizeof failures);
  (void)ignored;
  _exit(0);
}

}  // namespace

bool startBaselineServer(pid_t* pid, int* port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return false;
  }
  *port = ntohs(address.sin_port);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    close(listener);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    close(listener);
    return false;
  }
  if (child == 0) {
    close(pipeFds[0]);
    serve(listener, pipeFds[1]);
  }
  close(listener);
  close(pipeFds[1]);
  // The read end stays open until the stop, which reads the failure count.
  reportPipes.push_back({child, pipeFds[0]});
  *pid = child;
  return true;
}

long stopBaselineServer(pid_t pid) {
  kill(pid, SIGTERM);
  long failures = -1;
  for (auto& entry : reportPipes) {
    if (entry.first != pid || entry.second < 0) continue;
    if (read(entry.second, &failures, sizeof failures) != sizeof failures) failures = -1;
    close(entry.second);
    entry.second = -1;
  }
  waitpid(pid, nullptr, 0);
  return failures;
}
