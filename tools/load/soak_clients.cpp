#include "soak_state.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>
#include <cstdio>

#include "kit/message_check.h"
#include "proc_stats.h"
#include "workload.h"

void watch(Soak& soak, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  epoll_ctl(soak.epoll, EPOLL_CTL_ADD, fd, &event);
}

void sendAll(int fd, const std::string& bytes) {
  if (fd >= 0) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

namespace {

void readGood(Soak& soak, Good& client, double now) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // A well-behaved client must never be dropped.
      if (!client.broken) ++client.malformed;
      client.broken = true;
      epoll_ctl(soak.epoll, EPOLL_CTL_DEL, client.fd, nullptr);
      close(client.fd);
      client.fd = -1;
      return;
    }
    if (client.broken) continue;
    client.pending.append(buffer, static_cast<size_t>(n));
    const MessageForm form = static_cast<MessageForm>(client.family);
    size_t offset = 0;
    for (;;) {
      MessageFacts facts;
      TakeResult taken = takeMessage(form, client.pending.data() + offset,
                                     client.pending.size() - offset, true, facts);
      if (taken == kTakeIncomplete) break;
      if (taken == kTakeMalformed) {
        ++client.malformed;
        client.broken = true;
        offset = client.pending.size();
        break;
      }
      std::string_view message(client.pending.data() + offset, facts.length);
      offset += facts.length;
      ++client.messages;
      if (!facts.wellFormed) ++client.malformed;
      bool listsAll = true;
      for (const Good& other : soak.good)
        if (message.find(listedId(form, workloadCharId(other.index, "w"))) == std::string_view::npos)
          listsAll = false;
      if (client.full && !listsAll) ++client.shortMessages;
      if (listsAll) client.full = true;
      for (Actor& actor : soak.actors)
        if (actor.kind == kSplit && !actor.done && !actor.listed && actor.lastPieceAt >= 0 &&
            message.find(listedId(form, workloadCharId(actor.index, "v"))) != std::string_view::npos)
          actor.listed = true;
      if (client.full && client.last >= 0) {
        double gap = now - client.last;
        if (gap > 1.5) client.missed += std::lround(gap) - 1;
      }
      if (client.full) client.last = now;
    }
    client.pending.erase(0, offset);
  }
}

}  // namespace

bool connectGoodClients(Soak& soak, double now) {
  for (int i = 0; i < kWellBehaved; ++i) {
    Good client;
    client.index = i;
    client.family = 1 + i % 3;
    client.fd = connectLoopback(soak.relay.port);
    client.nextSend = now + 0.1 * i;
    if (client.fd < 0) return false;
    int on = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    soak.good.push_back(std::move(client));
  }
  for (size_t i = 0; i < soak.good.size(); ++i) watch(soak, soak.good[i].fd, EPOLLIN, i);
  return true;
}

void dispatch(Soak& soak, int timeoutMs) {
  epoll_event ready[128];
  int count = epoll_wait(soak.epoll, ready, 128, timeoutMs);
  double now = monotonicSeconds();
  for (int i = 0; i < count; ++i) {
    uint64_t id = ready[i].data.u64;
    if (id & kActorTag) {
      Actor& actor = soak.actors[static_cast<size_t>(id & 0xffffffffu)];
      if (!actor.done) readActor(soak, actor, now);
    } else {
      Good& client = soak.good[static_cast<size_t>(id)];
      if (client.fd >= 0) readGood(soak, client, now);
    }
  }
}

void sendGoodReports(Soak& soak, double now) {
  for (Good& client : soak.good) {
    if (client.fd < 0 || now < client.nextSend) continue;
    sendAll(client.fd, workloadReport(client.family, client.index, client.tick++, "w"));
    client.nextSend += 1.0;
  }
}

// Keeps the well-behaved clients going for `seconds` with nothing else.
void runQuiet(Soak& soak, double seconds) {
  double end = monotonicSeconds() + seconds;
  while (monotonicSeconds() < end) {
    sendGoodReports(soak, monotonicSeconds());
    serveSlowReader(soak, monotonicSeconds());
    dispatch(soak, 10);
  }
}

// A client that was never part of the run is still served.
bool servesNewClient(Soak& soak) {
  int fd = connectLoopback(soak.relay.port);
  if (fd < 0) return false;
  sendAll(fd, workloadReport(1, 0, 0, "f"));
  std::string pending;
  double end = monotonicSeconds() + 5;
  bool served = false;
  while (!served && monotonicSeconds() < end) {
    runQuiet(soak, 0.05);
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    MessageFacts facts;
    size_t offset = 0;
    while (takeMessage(kFormRoGps, pending.data() + offset, pending.size() - offset, false, facts) ==
           kTakeMessage) {
      std::string_view message(pending.data() + offset, facts.length);
      if (facts.wellFormed && message.find(listedId(kFormRoGps, workloadCharId(0, "f"))) != std::string_view::npos)
        served = true;
      offset += facts.length;
    }
    pending.erase(0, offset);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
  return served;
}

void checkGoodClients(Soak& soak, SoakFindings& found) {
  for (Good& client : soak.good) {
    double gap = monotonicSeconds() - client.last;
    if (client.fd >= 0 && client.last >= 0 && gap > 1.5) client.missed += std::lround(gap) - 1;
  }
  // A failed send costs only the client it failed on: a well-behaved client
  // misses no tick, whatever the others do.
  for (const Good& client : soak.good) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "well-behaved client %d (family %d): %ld messages, %ld malformed, %ld short, "
                  "%ld missed ticks",
                  client.index, client.family, client.messages, client.malformed,
                  client.shortMessages, client.missed);
    std::printf("  %s\n", line);
    found.check(client.malformed == 0 && client.shortMessages == 0 && !client.broken &&
                    client.missed == 0 && client.messages > 0,
                line);
  }
}

void closeGoodClients(Soak& soak) {
  for (Good& client : soak.good) {
    if (client.fd < 0) continue;
    epoll_ctl(soak.epoll, EPOLL_CTL_DEL, client.fd, nullptr);
    shutdown(client.fd, SHUT_WR);
    close(client.fd);
    client.fd = -1;
  }
}
