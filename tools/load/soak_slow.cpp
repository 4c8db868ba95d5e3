// The soak's slow reader: a client that reports like a well-behaved one but
// reads only 2 KB a second through a small receive buffer. The relay must
// serve it at its pace, with whole messages only, and never close it.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kit/message_check.h"
#include "soak_state.h"
#include "workload.h"

namespace {

// The slow reader takes this many bytes every quarter second: 2 KB a second.
constexpr size_t kSlowReadBytes = 512;
constexpr double kSlowReadPeriod = 0.25;
constexpr int kSlowFamily = 2;

}  // namespace

bool connectSlowReader(Soak& soak, double now) {
  int fd = connectLoopback(soak.relay.port, 2048);
  if (fd < 0) return false;
  soak.slow.fd = fd;
  soak.slow.nextSend = now;
  soak.slow.nextRead = now;
  return true;
}

// Its report once a second, and its quarter second's bytes when they are due.
// It is not watched for events: what waits for it would wake the loop at once.
void serveSlowReader(Soak& soak, double now) {
  SlowReader& slow = soak.slow;
  if (slow.fd < 0) return;
  if (now >= slow.nextSend) {
    sendAll(slow.fd, workloadReport(kSlowFamily, 0, slow.tick++, "s"));
    slow.nextSend += 1.0;
  }
  if (now < slow.nextRead) return;
  slow.nextRead += kSlowReadPeriod;
  char buffer[kSlowReadBytes];
  ssize_t n = recv(slow.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    slow.closedByRelay = true;
    close(slow.fd);
    slow.fd = -1;
    return;
  }
  slow.pending.append(buffer, static_cast<size_t>(n));
  size_t offset = 0;
  for (;;) {
    MessageFacts facts;
    TakeResult taken =
        takeMessage(static_cast<MessageForm>(kSlowFamily), slow.pending.data() + offset,
                    slow.pending.size() - offset, true, facts);
    if (taken == kTakeIncomplete) break;
    if (taken == kTakeMalformed || !facts.wellFormed) {
      ++slow.malformed;
      offset = slow.pending.size();
      break;
    }
    ++slow.messages;
    offset += facts.length;
  }
  slow.pending.erase(0, offset);
}

void checkSlowReader(const Soak& soak, SoakFindings& found) {
  char line[200];
  std::snprintf(line, sizeof line,
                "slow reader (family %d, 2 KB a second): %ld whole messages, %ld malformed, %s",
                kSlowFamily, soak.slow.messages, soak.slow.malformed,
                soak.slow.closedByRelay ? "closed by the relay" : "still connected");
  std::printf("  %s\n", line);
  found.check(!soak.slow.closedByRelay && soak.slow.malformed == 0 && soak.slow.messages > 0, line);
}

void closeSlowReader(Soak& soak) {
  if (soak.slow.fd < 0) return;
  // A reset: a graceful end would wait for it to read everything queued.
  linger abort{1, 0};
  setsockopt(soak.slow.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(soak.slow.fd);
  soak.slow.fd = -1;
}
