#include "load_run.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "relay_runner.h"

void SizeStats::add(long size) {
  if (count == 0 || size < min) min = size;
  if (count == 0 || size > max) max = size;
  ++count;
  total += static_cast<double>(size);
}

namespace {

struct Client {
  int fd = -1;
  int index = 0;
  int family = 1;
  MessageForm form = kFormRoGps;
  std::string pending;
  long messages = 0;          // whole messages so far
  bool full = false;          // has had a message listing every client
  bool broken = false;        // its stream could not be followed any more
  double lastArrival = -1;    // of the last message in the window
  double lastSeen = -1;       // of the last message at all
  bool sampled = false;       // hashes its messages for the tick count
  long windowStart = 0;       // messages before the window
  size_t baselineBody = 0;    // expected baseline body length (all reports)
};

struct Run {
  const LoadConfig& config;
  std::vector<Client> clients;
  LoadResult result;
  enum Phase { kWarmUp, kWaitStart, kWindow, kDone } phase = kWarmUp;
  std::vector<long> baseCounts;
  double jitterSum = 0;
  long jitterCount = 0;
  size_t baselineBody = 0;
  double windowEnd = 0;       // time mode: when the window closes
  std::unordered_set<uint64_t> ticks[5];  // by MessageForm: hashes of the messages sampled
  explicit Run(const LoadConfig& c) : config(c) {}
};

// Tells one tick's message from another's: any two differ in some report.
uint64_t messageHash(const char* data, size_t size) {
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 29;
  }
  for (; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ull;
  return hash;
}

void onMessage(Run& run, Client& client, const MessageFacts& facts, const char* data, double now) {
  ++client.messages;
  client.lastSeen = now;
  const int expected = run.config.clients;
  const bool complete =
      facts.wellFormed && facts.entries == expected &&
      (!run.config.baseline || facts.length == kBaselineHeaderSize + run.baselineBody);
  if (run.phase == Run::kWarmUp) {
    if (complete) client.full = true;
    return;
  }
  if (run.phase != Run::kWindow) return;
  if (run.config.windowSeconds > 0 ? now > run.windowEnd
                                   : client.messages > client.windowStart + run.config.windowTicks)
    return;
  LoadResult& r = run.result;
  if (client.sampled) run.ticks[client.form].insert(messageHash(data, facts.length));
  ++r.messages;
  r.entries += facts.entries;
  r.bytes += static_cast<double>(facts.length);
  r.sizes[client.form].add(static_cast<long>(facts.length));
  if (!facts.wellFormed)
    ++r.malformed;
  else if (!complete)
    ++r.shortMessages;
  if (client.lastArrival >= 0) {
    double interval = now - client.lastArrival;
    double deviation = std::fabs(interval - 1.0) * 1000.0;
    if (deviation > r.jitterMaxMs) r.jitterMaxMs = deviation;
    run.jitterSum += deviation;
    ++run.jitterCount;
    if (interval > 1.5 && run.config.windowSeconds <= 0) r.missed += std::lround(interval) - 1;
    if (interval > r.gapMax) r.gapMax = interval;
    r.gapSum += interval;
    ++r.gapCount;
  }
  client.lastArrival = now;
}

void readClient(Run& run, Client& client, char* scratch, size_t scratchSize, double now) {
  for (;;) {
    ssize_t n = recv(client.fd, scratch, scratchSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The server closed us: every message from now on is missed.
      if (!client.broken) ++run.result.closed;
      client.broken = true;
      close(client.fd);
      client.fd = -1;
      return;
    }
    if (client.broken) continue;
    client.pending.append(scratch, static_cast<size_t>(n));
    size_t offset = 0;
    for (;;) {
      MessageFacts facts;
      TakeResult taken = takeMessage(client.form, client.pending.data() + offset,
                                     client.pending.size() - offset, true, facts);
      if (taken == kTakeIncomplete) break;
      if (taken == kTakeMalformed) {
        ++run.result.malformed;
        client.broken = true;
        offset = client.pending.size();
        break;
      }
      onMessage(run, client, facts, client.pending.data() + offset, now);
      offset += facts.length;
    }
    client.pending.erase(0, offset);
  }
}

bool allAbove(const Run& run, const std::vector<long>& counts, long add) {
  for (size_t i = 0; i < run.clients.size(); ++i)
    if (!run.clients[i].broken && run.clients[i].messages < counts[i] + add) return false;
  return true;
}

}  // namespace

LoadResult runLoad(const LoadConfig& config) {
  Run run(config);
  const int n = config.clients;
  run.clients.resize(static_cast<size_t>(n));
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; ++i) {
    Client& c = run.clients[static_cast<size_t>(i)];
    c.index = i;
    c.sampled = config.sampleEvery > 0 && i % config.sampleEvery == 0;
    c.family = workloadFamily(i, config.mix);
    c.form = config.baseline ? kFormBaseline : static_cast<MessageForm>(c.family);
    run.baselineBody += workloadReport(c.family, i, 0).size();
    c.fd = connectLoopback(config.port);
    if (c.fd < 0) {
      std::fprintf(stderr, "kestro-load: connection %d failed: %s\n", i, std::strerror(errno));
      for (Client& open : run.clients)
        if (open.fd >= 0) close(open.fd);
      close(epoll);
      return run.result;
    }
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
  }
  run.result.connected = true;

  std::vector<char> scratch(1 << 20);
  std::vector<epoll_event> ready(256);
  const double t0 = monotonicSeconds() + 0.05;
  long sendRound = 0;
  int sendIndex = 0;
  double windowDeadline = 0;
  const double warmupDeadline = t0 + config.warmupTimeout;

  while (run.phase != Run::kDone) {
    double now = monotonicSeconds();
    // Reports due: client i sends at i/N into every second.
    for (;;) {
      double due = t0 + static_cast<double>(sendRound) + static_cast<double>(sendIndex) / n;
      if (due > now) break;
      Client& c = run.clients[static_cast<size_t>(sendIndex)];
      if (c.fd >= 0) {
        std::string report = workloadReport(c.family, c.index, static_cast<int>(sendRound));
        send(c.fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (++sendIndex == n) {
        sendIndex = 0;
        ++sendRound;
      }
    }
    double nextDue = t0 + static_cast<double>(sendRound) + static_cast<double>(sendIndex) / n;
    int timeoutMs = static_cast<int>(std::ceil((nextDue - now) * 1000.0));
    if (timeoutMs < 0) timeoutMs = 0;
    if (timeoutMs > 50) timeoutMs = 50;
    int count = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), timeoutMs);
    now = monotonicSeconds();
    for (int i = 0; i < count; ++i) {
      Client& c = run.clients[ready[static_cast<size_t>(i)].data.u32];
      if (c.fd >= 0) readClient(run, c, scratch.data(), scratch.size(), now);
    }

    switch (run.phase) {
      case Run::kWarmUp: {
        bool all = true;
        for (const Client& c : run.clients) all = all && c.full;
        if (all) {
          run.result.warmedUp = true;
          run.baseCounts.clear();
          for (const Client& c : run.clients) run.baseCounts.push_back(c.messages);
          run.phase = Run::kWaitStart;
        } else if (now > warmupDeadline) {
          run.phase = Run::kDone;
        }
        break;
      }
      case Run::kWaitStart:
        // The window opens once the tick after the warm-up has reached every
        // client: from there it covers whole ticks only.
        if (allAbove(run, run.baseCounts, 1)) {
          run.result.start = sampleCpu(config.serverPid);
          for (Client& c : run.clients) {
            c.windowStart = c.messages;
            c.lastArrival = c.lastSeen;
          }
          windowDeadline = now + config.windowTicks + 3.0;
          if (config.windowSeconds > 0) windowDeadline = run.windowEnd = now + config.windowSeconds;
          run.phase = Run::kWindow;
        } else if (now > warmupDeadline + 5) {
          run.phase = Run::kDone;
        }
        break;
      case Run::kWindow: {
        bool done = true;
        for (const Client& c : run.clients)
          if (!c.broken && c.messages < c.windowStart + config.windowTicks) done = false;
        if (config.windowSeconds > 0) done = false;
        if (done || now > windowDeadline) {
          run.result.end = sampleCpu(config.serverPid);
          run.result.windowTicks = config.windowTicks;
          // What never came counts as missed: ticks in the tick-counted
          // window; in the timed one, the ticks its family ran that the
          // client did not get.
          for (const Client& c : run.clients) {
            long got = c.messages - c.windowStart;
            long due = config.windowSeconds > 0 ? static_cast<long>(run.ticks[c.form].size())
                                                : config.windowTicks;
            if (config.windowSeconds > 0 && got > due) got = due;
            if (got < due && (config.windowSeconds <= 0 || !c.broken)) run.result.missed += due - got;
          }
          for (const auto& seen : run.ticks)
            if (static_cast<long>(seen.size()) > run.result.ticksSeen)
              run.result.ticksSeen = static_cast<long>(seen.size());
          run.phase = Run::kDone;
        }
        break;
      }
      default:
        break;
    }
  }
  run.result.timed = config.windowSeconds > 0;
  run.result.peakRssKiB = peakRssKiB(config.serverPid);
  if (run.jitterCount > 0) run.result.jitterMeanMs = run.jitterSum / static_cast<double>(run.jitterCount);
  for (Client& c : run.clients)
    if (c.fd >= 0) close(c.fd);
  close(epoll);
  return run.result;
}
