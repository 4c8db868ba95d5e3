#include "platform/posix/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

bool finishConsoleUnit(ConsoleOutput& out, ConsoleWrite write) {
  if (out.rest.empty()) return true;
  size_t taken = std::min(write(out.fd, out.rest.data(), out.rest.size()), out.rest.size());
  out.rest.erase(0, taken);
  return out.rest.empty();
}

namespace {

// Without the journal nobody takes the count: it stops at the largest int.
bool dropUnit(ConsoleOutput& out) {
  if (out.dropped < INT_MAX) ++out.dropped;
  return false;
}

}  // namespace

bool putConsoleUnit(ConsoleOutput& out, const char* bytes, size_t length, ConsoleWrite write) {
  if (length == 0) return true;
  // Another unit's rest comes first: the reader gets whole units, never two
  // mixed, and only one is ever held.
  if (!finishConsoleUnit(out, write)) return dropUnit(out);
  size_t taken = std::min(write(out.fd, bytes, length), length);
  if (taken == 0) return dropUnit(out);
  if (taken < length) out.rest.assign(bytes + taken, length - taken);
  return true;
}

namespace {

// Until a pipe refuses the flag (an older kernel), pipes are written with RWF_NOWAIT.
bool pipesTakeNoWait = true;

// At most PIPE_BUF bytes once poll() has said there is room.
ssize_t writeWhenRoom(int fd, const char* bytes, size_t length) {
  pollfd ready{fd, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return write(fd, bytes, std::min(length, static_cast<size_t>(PIPE_BUF)));
}

// A terminal opened again for us alone: O_NONBLOCK on that open file is
// ours, and the shell's, the editor's or the other programs' descriptors of
// the terminal keep blocking. -1 when it cannot be opened.
struct OwnTerminal {
  dev_t device;
  int fd;
};
OwnTerminal ownTerminals[2] = {{0, -2}, {0, -2}};

int ownTerminal(int fd, dev_t device) {
  OwnTerminal* free = nullptr;
  for (OwnTerminal& terminal : ownTerminals) {
    if (terminal.fd != -2 && terminal.device == device) return terminal.fd;
    if (terminal.fd == -2 && free == nullptr) free = &terminal;
  }
  if (free == nullptr) return -1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  *free = {device, open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  return free->fd;
}

ssize_t writeOnce(int fd, const struct stat& st, const char* bytes, size_t length) {
  mode_t mode = st.st_mode;
  if (S_ISSOCK(mode)) return send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (S_ISREG(mode)) return write(fd, bytes, length);
  if (S_ISCHR(mode) && isatty(fd)) {
    int own = ownTerminal(fd, st.st_rdev);
    if (own >= 0) return write(own, bytes, length);
  }
  if (S_ISFIFO(mode) && pipesTakeNoWait) {
    iovec piece{const_cast<char*>(bytes), length};
    ssize_t n = pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS && errno != ESPIPE))
      return n;
    pipesTakeNoWait = false;
  }
  return writeWhenRoom(fd, bytes, length);
}

ConsoleOutput outputs[3] = {{1, {}, 0}, {2, {}, 0}, {-1, {}, 0}};

bool sameFile(int a, int b) {
  struct stat first {};
  struct stat second {};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Looked up at each write: a test, or a caller, may put another file in
// place of a standard descriptor meanwhile.
ConsoleOutput& outputFor(int fd) {
  if (fd == 2) return outputs[1];
  if (fd == 1) return sameFile(1, 2) ? outputs[1] : outputs[0];
  ConsoleOutput& other = outputs[2];
  if (other.fd != fd) other = {fd, {}, 0};
  return other;
}

}  // namespace

size_t writeWithoutWaiting(int fd, const char* bytes, size_t length) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  size_t done = 0;
  while (done < length) {
    ssize_t n = writeOnce(fd, st, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool writeConsoleUnit(int fd, const char* bytes, size_t length) {
  // Stdout may go through stderr's record: its descriptor is the same file.
  return putConsoleUnit(outputFor(fd), bytes, length, writeWithoutWaiting);
}

bool writeConsoleUnit(int fd, const std::string& bytes) {
  return writeConsoleUnit(fd, bytes.data(), bytes.size());
}

void finishConsoleUnits() {
  for (ConsoleOutput& out : outputs)
    if (out.fd >= 0) finishConsoleUnit(out, writeWithoutWaiting);
}

int takeDroppedConsoleLines(int fd) {
  ConsoleOutput& out = outputFor(fd);
  int dropped = out.dropped;
  out.dropped = 0;
  return dropped;
}
