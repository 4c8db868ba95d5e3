#include "load_run.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay_runner.h"

// The first size sets both min and max whatever they held before. Adding 300 and then 200 gives
// min 200, max 300, count 2 and total 500.
void SizeStats::add(long size) {
  if (count == 0 || size < min) min = size;
  if (count == 0 || size > max) max = size;
  ++count;
  total += static_cast<double>(size);
}

// Merges another set of sizes. An empty one is skipped, since its min and max stand for no
// message.
void SizeStats::add(const SizeStats& other) {
  if (other.count == 0) return;
  if (count == 0 || other.min < min) min = other.min;
  if (count == 0 || other.max > max) max = other.max;
  count += other.count;
  total += other.total;
}

namespace {

// The clients are read by a few threads, each with its own share of them:
// past a thousand clients one thread cannot take in what the relay sends, and
// would measure itself rather than the relay.
constexpr int kMostReaders = 12;
constexpr int kClientsPerReader = 400;

struct Client {
  int fd = -1;
  int index = 0;
  int family = 1;
  MessageForm form = kFormRoGps;
  std::string pending;
  long messages = 0;        // whole messages so far
  bool full = false;        // has had a message listing every client
  bool broken = false;      // its stream could not be followed any more
  bool sampled = false;     // hashes its messages for the tick count
  bool inWindow = false;    // has had a message since the window opened
  bool done = false;        // counted in the reader's done clients
  double lastArrival = -1;  // of the last message in the window
  double lastSeen = -1;     // of the last message at all
  long windowMessages = 0;  // messages in the window
  // A slow reader takes one message, then rests until nextRead.
  bool slow = false;
  bool reading = true;
  double period = 0;
  double nextRead = 0;
  uint32_t position = 0;  // in its reader's clients, the epoll data of its events
};

// Where each message first came to a sampled client, by the hash of its start:
// how old the data a slow reader takes is. Shared by the reader threads.
struct ArrivalBook {
  std::mutex lock;
  std::unordered_map<uint64_t, double> first;
};

// What the main thread tells the readers: when the window opens and closes
// (0: not yet), and when to stop.
struct Schedule {
  std::atomic<double> windowStart{0};
  std::atomic<double> windowEnd{0};
  std::atomic<bool> stop{false};
};

// One reader thread's clients and what it has counted.
struct Reader {
  const LoadConfig* config = nullptr;
  Schedule* schedule = nullptr;
  size_t baselineBody = 0;
  int epoll = -1;
  std::vector<Client*> clients;
  std::vector<Client*> slowClients;
  ArrivalBook* arrivals = nullptr;
  LoadResult result;  // its share of the counts
  double jitterSum = 0;
  long jitterCount = 0;
  std::unordered_map<uint64_t, double> ticks[5];  // by MessageForm: hash, first arrival
  std::atomic<int> fullClients{0};                // full or broken
  std::atomic<int> doneClients{0};                // tick-counted window: all its ticks, or broken
};

// Tells one tick's message from another's: any two differ in some report.
uint64_t messageHash(const char* data, size_t size) {
  // The size goes into the seed, then whole 8-byte words are mixed in, then the remaining bytes
  // one at a time: 20 bytes are two words and four single bytes.
  uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    // Copied because data + i need not be aligned for a 64-bit read.
    std::memcpy(&word, data + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 29;
  }
  for (; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001B3ull;
  return hash;
}

void markDone(Reader& reader, Client& client) {
  // A client can finish its window and break later. Counting it once keeps doneClients comparable
  // with the number of clients.
  if (client.done) return;
  client.done = true;
  reader.doneClients.fetch_add(1);
}

// What the start of a message hashes to, for the arrival book: any two ticks'
// messages differ within it.
uint64_t startHash(const char* data, size_t size) {
  return messageHash(data, size < 8192 ? size : 8192);
}

// A slow reader has taken its message: it rests for its period.
void restSlowReader(Reader& reader, Client& client, const MessageFacts& facts, const char* data,
                    double now) {
  client.reading = false;
  client.nextRead = now + client.period;
  epoll_event event{};
  event.events = 0;
  event.data.u32 = client.position;
  epoll_ctl(reader.epoll, EPOLL_CTL_MOD, client.fd, &event);
  double start = reader.schedule->windowStart.load();
  double end = reader.schedule->windowEnd.load();
  if (start == 0 || now < start || (end != 0 && now > end)) return;
  LoadResult& r = reader.result;
  ++r.slowMessages;
  if (!facts.wellFormed) ++r.malformed;
  std::lock_guard<std::mutex> hold(reader.arrivals->lock);
  auto found = reader.arrivals->first.find(startHash(data, facts.length));
  if (found == reader.arrivals->first.end()) return;
  double age = now - found->second;
  ++r.slowAged;
  r.slowAgeSum += age;
  if (age > r.slowAgeMax) r.slowAgeMax = age;
}

void onMessage(Reader& reader, Client& client, const MessageFacts& facts, const char* data,
               double now) {
  const LoadConfig& config = *reader.config;
  ++client.messages;
  const double lastBefore = client.lastSeen;
  client.lastSeen = now;
  const bool complete =
      facts.wellFormed && facts.entries == config.clients &&
      (!config.baseline || facts.length == kBaselineHeaderSize + reader.baselineBody);
  if (complete && !client.full) {
    client.full = true;
    reader.fullClients.fetch_add(1);
  }
  if (client.slow) {
    restSlowReader(reader, client, facts, data, now);
    return;
  }
  if (client.sampled && facts.wellFormed) {
    auto seen = reader.ticks[client.form].emplace(messageHash(data, facts.length), now);
    if (!seen.second && now < seen.first->second) seen.first->second = now;
    if (config.slowReaders > 0) {
      std::lock_guard<std::mutex> hold(reader.arrivals->lock);
      auto first = reader.arrivals->first.emplace(startHash(data, facts.length), now);
      if (!first.second && now < first.first->second) first.first->second = now;
    }
  }
  double start = reader.schedule->windowStart.load();
  double end = reader.schedule->windowEnd.load();
  if (start == 0 || now < start || (end != 0 && now > end)) return;
  if (!client.inWindow) {
    client.inWindow = true;
    client.lastArrival = lastBefore;
  }
  if (config.windowSeconds <= 0 && client.windowMessages >= config.windowTicks) return;
  ++client.windowMessages;
  if (config.windowSeconds <= 0 && client.windowMessages == config.windowTicks)
    markDone(reader, client);
  LoadResult& r = reader.result;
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
    reader.jitterSum += deviation;
    ++reader.jitterCount;
    if (interval > 1.5 && config.windowSeconds <= 0) r.missed += std::lround(interval) - 1;
    if (interval > r.gapMax) r.gapMax = interval;
    r.gapSum += interval;
    ++r.gapCount;
  }
  client.lastArrival = now;
}

void breakClient(Reader& reader, Client& client) {
  client.broken = true;
  // A broken client counts as full and done, or the warm-up and the tick-counted window would wait
  // for it until their deadlines.
  if (!client.full) {
    client.full = true;  // nothing more to wait for
    reader.fullClients.fetch_add(1);
  }
  markDone(reader, client);
}

void readClient(Reader& reader, Client& client, char* scratch, size_t scratchSize, double now) {
  // A slow reader takes little at a time, so that it stops soon after its one message.
  if (client.slow && scratchSize > 65536) scratchSize = 65536;
  while (client.reading) {
    ssize_t n = recv(client.fd, scratch, scratchSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The server closed us: every message from now on is missed.
      if (!client.broken) ++reader.result.closed;
      if (!client.broken && client.slow) ++reader.result.slowClosed;
      breakClient(reader, client);
      epoll_ctl(reader.epoll, EPOLL_CTL_DEL, client.fd, nullptr);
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
        ++reader.result.malformed;
        breakClient(reader, client);
        offset = client.pending.size();
        break;
      }
      onMessage(reader, client, facts, client.pending.data() + offset, now);
      offset += facts.length;
      if (!client.reading) break;
    }
    client.pending.erase(0, offset);
    // A resting slow reader keeps no room for a whole message meanwhile.
    if (client.slow && !client.reading) std::string(client.pending).swap(client.pending);
  }
}

void runReader(Reader* reader) {
  std::vector<char> scratch(1 << 20);
  std::vector<epoll_event> ready(256);
  while (!reader->schedule->stop.load()) {
    double due = monotonicSeconds();
    for (Client* c : reader->slowClients) {
      if (c->reading || c->broken || c->nextRead > due) continue;
      c->reading = true;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = c->position;
      epoll_ctl(reader->epoll, EPOLL_CTL_MOD, c->fd, &event);
    }
    int count = epoll_wait(reader->epoll, ready.data(), static_cast<int>(ready.size()), 20);
    double now = monotonicSeconds();
    for (int i = 0; i < count; ++i) {
      Client& c = *reader->clients[ready[static_cast<size_t>(i)].data.u32];
      if (!c.broken) readClient(*reader, c, scratch.data(), scratch.size(), now);
    }
  }
}

// The memory the kernel's TCP sockets hold, all of them: "mem" of the TCP
// line of /proc/net/sockstat, in pages.
long tcpMemoryKiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "TCP:") != 0) continue;
    std::istringstream fields(line.substr(4));
    std::string name;
    long value = 0;
    while (fields >> name >> value)
      if (name == "mem") return value * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return -1;
}

// The member pointer chooses the counter, fullClients or doneClients, to add up over the readers.
int sum(const std::vector<Reader>& readers, std::atomic<int> Reader::*counter) {
  int total = 0;
  for (const Reader& reader : readers) total += (reader.*counter).load();
  return total;
}

}  // namespace

LoadResult runLoad(const LoadConfig& config) {
  LoadResult result;
  const int n = config.clients;
  std::vector<Client> clients(static_cast<size_t>(n));
  int readerCount = (n + kClientsPerReader - 1) / kClientsPerReader;
  // Long reports make messages of megabytes: every thread the tool may have.
  if (readerCount > kMostReaders || config.reportBytes > 0) readerCount = kMostReaders;
  std::vector<Reader> readers(static_cast<size_t>(readerCount));
  Schedule schedule;
  size_t baselineBody = 0;
  for (int i = 0; i < n; ++i)
    baselineBody += workloadReport(workloadFamily(i, config.mix), i, 0).size();
  for (Reader& reader : readers) {
    reader.config = &config;
    reader.schedule = &schedule;
    reader.baselineBody = baselineBody;
    reader.epoll = epoll_create1(EPOLL_CLOEXEC);
  }
  auto startSlowReaders = [&](double at) {
    for (Client& c : clients)
      if (c.slow)
        c.nextRead = at + c.period * static_cast<double>((c.index * 104729) % 1000) / 1000.0;
  };
  auto closeAll = [&] {
    for (Client& c : clients)
      if (c.fd >= 0) close(c.fd);
    for (Reader& reader : readers) close(reader.epoll);
  };
  int slowCount = 0;
  ArrivalBook arrivals;
  for (int i = 0; i < n; ++i) {
    Client& c = clients[static_cast<size_t>(i)];
    c.index = i;
    c.sampled = config.sampleEvery > 0 && i % config.sampleEvery == 0;
    if (!c.sampled && slowCount < config.slowReaders) {
      // Periods spread over the range, starts over the first period: each
      // begins at a tick of its own.
      ++slowCount;
      double spread = static_cast<double>((i * 7919) % 1000) / 1000.0;
      c.slow = true;
      c.period = config.slowPeriodMin + (config.slowPeriodMax - config.slowPeriodMin) * spread;
      c.nextRead = 0;  // set once the clock starts
    }
    c.family = workloadFamily(i, config.mix);
    c.form = config.baseline ? kFormBaseline : static_cast<MessageForm>(c.family);
    c.fd = connectLoopback(config.port, c.slow ? config.slowReceiveBuffer : 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "kestro-load: connection %d failed: %s\n", i, std::strerror(errno));
      closeAll();
      return result;
    }
    int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    Reader& reader = readers[static_cast<size_t>(i % readerCount)];
    epoll_event event{};
    event.events = EPOLLIN;
    c.position = static_cast<uint32_t>(reader.clients.size());
    event.data.u32 = c.position;
    reader.clients.push_back(&c);
    if (c.slow) {
      // Nothing to wait for from a slow reader: neither a full message (its
      // first may be one from before everyone had reported) nor all the ticks.
      reader.slowClients.push_back(&c);
      c.full = true;
      reader.fullClients.fetch_add(1);
      markDone(reader, c);
    }
    epoll_ctl(reader.epoll, EPOLL_CTL_ADD, c.fd, &event);
  }
  result.connected = true;
  for (Reader& reader : readers) reader.arrivals = &arrivals;
  startSlowReaders(monotonicSeconds());
  std::vector<std::thread> threads;
  for (Reader& reader : readers) threads.emplace_back(runReader, &reader);

  const double t0 = monotonicSeconds() + 0.05;
  long sendRound = 0;
  int sendIndex = 0;
  const double warmupDeadline = t0 + config.warmupTimeout;
  enum Phase { kWarmUp, kWaitStart, kWindow, kDone } phase = kWarmUp;
  double windowStart = 0, windowDeadline = 0;
  double nextTcpSample = 0;

  while (phase != kDone) {
    double now = monotonicSeconds();
    // Reports due: client i sends at i/N into every second.
    for (;;) {
      double due = t0 + static_cast<double>(sendRound) + static_cast<double>(sendIndex) / n;
      if (due > now) break;
      Client& c = clients[static_cast<size_t>(sendIndex)];
      if (c.fd >= 0) {
        std::string report =
            config.reportBytes > 0
                ? workloadLongReport(c.family, c.index, static_cast<int>(sendRound),
                                     config.reportBytes)
                : workloadReport(c.family, c.index, static_cast<int>(sendRound));
        send(c.fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (++sendIndex == n) {
        sendIndex = 0;
        ++sendRound;
      }
    }
    double nextDue = t0 + static_cast<double>(sendRound) + static_cast<double>(sendIndex) / n;
    double wait = nextDue - monotonicSeconds();
    if (wait > 0.02) wait = 0.02;
    if (wait > 0) sleepSeconds(wait);
    now = monotonicSeconds();

    switch (phase) {
      case kWarmUp:
        if (sum(readers, &Reader::fullClients) == n) {
          result.warmedUp = true;
          // The window opens a second on, so that it starts with whole ticks.
          windowStart = now + 1.0;
          phase = kWaitStart;
        } else if (now > warmupDeadline) {
          std::fprintf(stderr, "kestro-load: warm-up over after %.0f s: %d of %d clients had a "
                       "message listing every client\n",
                       config.warmupTimeout, sum(readers, &Reader::fullClients), n);
          phase = kDone;
        }
        break;
      case kWaitStart:
        if (now >= windowStart) {
          result.start = sampleCpu(config.serverPid);
          schedule.windowStart.store(result.start.wallSeconds);
          windowStart = result.start.wallSeconds;
          windowDeadline = windowStart + (config.windowSeconds > 0 ? config.windowSeconds
                                                                   : config.windowTicks + 3.0);
          phase = kWindow;
        }
        break;
      case kWindow:
        if (now >= nextTcpSample) {
          long kib = tcpMemoryKiB();
          if (kib > result.tcpMemPeakKiB) result.tcpMemPeakKiB = kib;
          nextTcpSample = now + 0.5;
        }
        if ((config.windowSeconds <= 0 && sum(readers, &Reader::doneClients) == n) ||
            now > windowDeadline) {
          result.end = sampleCpu(config.serverPid);
          schedule.windowEnd.store(result.end.wallSeconds);
          phase = kDone;
        }
        break;
      default:
        break;
    }
  }
  schedule.stop.store(true);
  for (std::thread& thread : threads) thread.join();
  result.windowTicks = config.windowTicks;
  result.timed = config.windowSeconds > 0;

  // The ticks the relay ran in the window: the distinct messages of a family
  // that first came to a sampled client in it.
  const double windowEnd = schedule.windowEnd.load();
  long ticks[5] = {};
  for (int form = 0; form < 5; ++form) {
    std::unordered_map<uint64_t, double> first;
    for (const Reader& reader : readers)
      for (const auto& [hash, at] : reader.ticks[form]) {
        auto seen = first.emplace(hash, at);
        if (!seen.second && at < seen.first->second) seen.first->second = at;
      }
    for (const auto& entry : first)
      if (entry.second >= windowStart && entry.second <= windowEnd) ++ticks[form];
    if (ticks[form] > result.ticksSeen) result.ticksSeen = ticks[form];
  }

  double jitterSum = 0;
  long jitterCount = 0;
  for (const Reader& reader : readers) {
    const LoadResult& r = reader.result;
    result.messages += r.messages;
    result.entries += r.entries;
    result.bytes += r.bytes;
    result.missed += r.missed;
    result.shortMessages += r.shortMessages;
    result.malformed += r.malformed;
    result.closed += r.closed;
    if (r.jitterMaxMs > result.jitterMaxMs) result.jitterMaxMs = r.jitterMaxMs;
    if (r.gapMax > result.gapMax) result.gapMax = r.gapMax;
    result.gapSum += r.gapSum;
    result.gapCount += r.gapCount;
    jitterSum += reader.jitterSum;
    jitterCount += reader.jitterCount;
    for (int form = 0; form < 5; ++form) result.sizes[form].add(r.sizes[form]);
    result.slowMessages += r.slowMessages;
    result.slowClosed += r.slowClosed;
    result.slowAged += r.slowAged;
    result.slowAgeSum += r.slowAgeSum;
    if (r.slowAgeMax > result.slowAgeMax) result.slowAgeMax = r.slowAgeMax;
  }
  if (jitterCount > 0) result.jitterMeanMs = jitterSum / static_cast<double>(jitterCount);
  // What never came counts as missed: ticks in the tick-counted window; in
  // the timed one, the ticks its family ran that the client did not get.
  if (result.warmedUp && windowEnd > 0) {
    for (const Client& c : clients) {
      if (c.slow) continue;
      long due = result.timed ? ticks[c.form] : config.windowTicks;
      long got = c.windowMessages < due ? c.windowMessages : due;
      if (result.timed && c.broken) continue;
      result.missed += due - got;
    }
  }
  result.peakRssKiB = peakRssKiB(config.serverPid);
  closeAll();
  return result;
}
