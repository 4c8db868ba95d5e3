#include "soak.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "message_check.h"
#include "proc_stats.h"
#include "relay_runner.h"
#include "workload.h"

namespace {

constexpr int kWellBehaved = 9;   // three of each family
constexpr int kMaxChaos = 40;     // chaos clients at once
constexpr int kMaxDeaf = 2;       // of which never read
constexpr int kTableSize = 96;    // the relay's table never fills
constexpr int kMaxIdle = 3;       // connections that never report, at once

// A connection that never reports is closed by the relay after 30 ticks:
// no sooner than this after its connect, and no later than this (more under
// Wine, whose timer is slower to come round under load).
constexpr double kIdleEarliest = 29.5;
constexpr double kIdleLatest = 34.0;
constexpr double kIdleLatestWine = 38.0;

// The log bound the relay runs with (logmax=1), and the churn of connections
// that makes the log pass it once in a native run: each connection writes
// its connect and close lines, about 58 bytes.
constexpr long long kLogBound = 1024 * 1024;
constexpr double kChurnLogTarget = 1.5 * 1024 * 1024;
constexpr double kChurnLineBytes = 58;
constexpr double kMaxChurnRate = 250;      // connections a second
constexpr double kMaxChurnRateWine = 40;

const char kConnectLine[] = "クライアント接続(";
const char kCloseLine[] = "クライアント終了(";
const char kSendFailedLine[] = "Error:送信失敗。";
const char kServerStoppedLine[] = "サーバー終了";
const char kProgramStartedLine[] = "KESTRO";

enum ActorKind {
  kVisitor,    // valid reports, reads, leaves with a close
  kResetter,   // maybe a report, then a reset
  kSilent,     // connects, says nothing, leaves
  kGarbage,    // bytes of no family
  kMalformed,  // a family's first bytes, then what does not fit its form
  kOversized,  // more than one receive can take
  kSplit,      // a valid report in several pieces
  kDeaf,       // valid reports, never reads
  kIdle,       // connects, never says anything, waits to be closed
  kActorKinds,
};

const char* const kActorNames[] = {"visitor",   "resetter",  "silent", "garbage", "malformed",
                                   "oversized", "split",     "deaf",   "idle"};

struct Actor {
  ActorKind kind = kVisitor;
  int fd = -1;
  int family = 1;
  int index = 0;
  int step = 0;
  double next = 0;
  double end = 0;
  std::vector<std::string> pieces;
  bool done = false;
  double connectedAt = 0;
  double closedByRelayAfter = -1;  // idle: seconds from its connect to the relay's close
  bool sentData = false;           // idle: the relay sent it something
  bool closedByRelay = false;      // split: the relay ended it
  bool listed = false;             // split: a well-behaved client saw its report
  double lastPieceAt = -1;         // split: when its last piece went
};

struct Good {
  int fd = -1;
  int family = 1;
  int index = 0;
  int tick = 0;
  double nextSend = 0;
  std::string pending;
  long messages = 0;
  bool full = false;
  double last = -1;
  long missed = 0;
  long shortMessages = 0;
  long malformed = 0;
  bool broken = false;
};

// A second relay with a small table that tools fill by reporting once each
// and then only reading, and a party that comes when it is full and reports
// every second: the relay must give it the slot quiet longest, once that
// slot has been quiet for 30 seconds.
constexpr int kHolderTable = 3;
constexpr double kHolderRunSeconds = 40;  // the least chaos time that has room for it
constexpr double kPartyServedLatest = 32.0;
constexpr double kPartyServedLatestWine = 38.0;

struct HolderRun {
  RelayRun relay;
  bool running = false;
  std::vector<int> holders;
  int closedHolders = 0;  // holders the relay ended
  int party = -1;
  double partyFrom = -1;     // when the party connected
  double servedAfter = -1;   // seconds from then to the first message that lists it
  double nextPartySend = 0;
  int partyTick = 0;
  std::string pending;
};

// A map table swapped for a FIFO for a while: the relay must read it as a
// missing table, never wait in it (the well-behaved clients' ticks show a
// wait). The Windows program's table reads are Wine's own: Linux only.
struct FifoSwap {
  std::string table;  // the map table's path
  double at = -1;     // when the FIFO goes in; -1: no swap in this run
  double until = 0;   // when the table comes back
  bool in = false;
  bool done = false;
  bool failed = false;
};

struct Soak {
  const SoakConfig& config;
  HolderRun holding;
  FifoSwap fifo;
  std::mt19937 random;
  RelayRun relay;
  int epoll = -1;
  std::vector<Good> good;
  std::vector<Actor> actors;
  int nextActorIndex = 0;
  long started[kActorKinds] = {};
  long churned = 0;  // connections opened and closed at once
  explicit Soak(const SoakConfig& c) : config(c), random(c.seed) {}

  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  }
  int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
};

// Text bytes of any kind but the wire formats' separators (\x01 to \x04): a
// text that carries one is passed on byte for byte by the writers, so it
// would cut the messages of other families by the formats' own rules, which
// is not what this run is about. Double-byte characters are among them.
std::string filler(Soak& soak, int length) {
  std::string text;
  while (static_cast<int>(text.size()) < length) {
    if (soak.integer(0, 4) == 0) {
      text += static_cast<char>(soak.integer(0x81, 0x9F));
      text += static_cast<char>(soak.integer(0x40, 0x7E));
    } else {
      text += static_cast<char>(soak.integer(0x20, 0x7E));
    }
  }
  return text;
}

std::string digits(Soak& soak, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + soak.integer(0, 9));
  return text;
}

// A report that begins like one of a family and then does not fit its form.
std::string malformedReport(Soak& soak) {
  switch (soak.integer(0, 17)) {
    case 0:
      return "L=" + digits(soak, soak.integer(0, 4)) + "\x01" + filler(soak, soak.integer(0, 60));
    case 1:
      return "L=" + filler(soak, soak.integer(0, 8));
    case 2:
      // A record without its closing \x01\x02.
      return "L=999\x01P=100\x01R=1\x01I=" + filler(soak, 8) + "\x01M=" + filler(soak, 10) + "\x01";
    case 3:
      // A length that points before the end.
      return "L=12\x01P=100\x01R=1\x01I=ab\x01M=x\x01\x02";
    case 4: {
      // Too few or too many fields, any status. Only field counts whose
      // closing \x02 lands in a number field: see filler().
      int fields = soak.integer(0, 1) == 0 ? soak.integer(3, 15) : soak.integer(21, 26);
      std::string record = "R=" + digits(soak, 1) + "\x01I=" + filler(soak, 6) + "\x01M=" +
                           filler(soak, 6) + "\x01";
      for (int i = 3; i < fields; ++i) record += digits(soak, soak.integer(0, 12)) + "\x01";
      return workloadRagPosFrame(record + "\x02");
    }
    case 5:
      return "RO" + filler(soak, soak.integer(0, 200));
    case 6: {
      std::string report = "RO-GPS/C04";
      int fields = soak.integer(1, 14);
      for (int i = 0; i < fields; ++i) report += "\x01" + filler(soak, soak.integer(0, 30));
      if (soak.integer(0, 1) == 0) report += "\x02";
      return report;
    }
    case 7:
      return "set" + filler(soak, soak.integer(0, 200));
    case 8:
      return "setver" + filler(soak, 10);
    case 9: {
      static const char* const kKeys[] = {"id", "name", "areaname", "gameservername", "classname",
                                          "text", "hp", "[odd]"};
      return std::string("set\x01") + kKeys[soak.integer(0, 7)] + "\x01" +
             filler(soak, soak.integer(0, 700)) + "\x01\x02";
    }
    case 10:
      // Over-long texts in a report that is otherwise whole.
      return "RO-GPS/C04\x01mygps,a,b,c,d," + filler(soak, 60) + "\x01\"" + filler(soak, 80) +
             "\"\x01" + filler(soak, 40) + "\x01\"" + filler(soak, 100) + "\"\x01\"" +
             filler(soak, 90) + "\"\x01-5\x01" + digits(soak, 12) + "\x01" "0\x01" "0\x01\"" +
             filler(soak, 9) + "\"\x01\"" + filler(soak, 600) + "\"\x02";
    case 11:
      return "set\x01hp\x01" + digits(soak, 14) + "\x01\x02set\x01" "classname\x01" + filler(soak, 9) +
             "\x01\x02";
    case 12:
      return std::string(1, "LRs"[soak.integer(0, 2)]);
    // Records of a family's own form that would break its receivers' framing
    // if they were passed on as they came.
    case 13: {
      std::string report = "RO-GPS/C04";
      for (int i = 0; i < 22; ++i) report += "\x01" + filler(soak, soak.integer(0, 10));
      return report + "\x02";
    }
    case 14:
      return "RO" + std::string(1020, '\x01') + "\x02";
    case 15: {
      // A lone lead byte would take the closing \x02 as its second byte.
      std::string report = workloadReport(1, soak.integer(0, 999), 0, "m");
      report.insert(report.size() - 1, 1, static_cast<char>(soak.integer(0x81, 0x9F)));
      return report;
    }
    case 16: {
      // A record closed early, and a fake entry after it.
      std::string report = workloadReport(2, soak.integer(0, 999), 0, "m");
      const std::string fake = "\x02R=1\x01I=FAKE\x01M=x\x01";
      std::string record = report.substr(report.find("R="));
      record.insert(record.find("\x01M=") + 1, fake);
      return workloadRagPosFrame(record);
    }
    default:
      return "set\x01id\x01" + filler(soak, 5) + "\x01\x02set";
  }
}

std::string garbage(Soak& soak) {
  std::string bytes;
  int length = soak.integer(1, 1500);
  for (int i = 0; i < length; ++i) bytes += static_cast<char>(soak.integer(0, 255));
  // No family's first byte: this is traffic of none.
  while (bytes[0] == 'L' || bytes[0] == 'R' || bytes[0] == 's') bytes[0] = static_cast<char>(soak.integer(0, 255));
  return bytes;
}

void watch(Soak& soak, int fd, uint32_t events, uint64_t id) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  epoll_ctl(soak.epoll, EPOLL_CTL_ADD, fd, &event);
}

constexpr uint64_t kActorTag = 1ull << 32;

void closeActor(Soak& soak, Actor& actor, bool reset) {
  if (actor.fd >= 0) {
    if (reset) {
      linger abort{1, 0};
      setsockopt(actor.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    epoll_ctl(soak.epoll, EPOLL_CTL_DEL, actor.fd, nullptr);
    close(actor.fd);
  }
  actor.fd = -1;
  actor.done = true;
}

void sendAll(int fd, const std::string& bytes) {
  if (fd >= 0) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void startActor(Soak& soak, ActorKind kind, double now) {
  Actor actor;
  actor.kind = kind;
  actor.family = soak.integer(1, 3);
  actor.index = soak.nextActorIndex++;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (kind == kDeaf) {
    // The smallest window and segments: on loopback the relay's send buffer
    // starts at ten of its segments, so with small ones it fills within a
    // few ticks, and the send that finds it full fails.
    int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int segment = 536;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(soak.relay.port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return;
  }
  actor.fd = fd;
  actor.next = now;
  actor.end = now + 40;
  actor.connectedAt = now;
  if (kind == kSplit) {
    std::string report = workloadReport(actor.family, actor.index, 0, "v");
    int cuts = soak.integer(1, 2);
    size_t at = 0;
    for (int i = 0; i < cuts && at + 4 < report.size(); ++i) {
      size_t cut = static_cast<size_t>(soak.integer(static_cast<int>(at) + 3,
                                                    static_cast<int>(report.size()) - 1));
      // Where TCP may cut a report: after its family's first bytes, and not
      // where the rest would begin like a report of its own or follow the
      // \x02 that ends an AcoNavi receive. (A piece that begins with "R",
      // "L" or "s" is a report, or traffic of none, by its first bytes.)
      char first = report[cut];
      if (first == 'R' || first == 'L' || first == 's' || report[cut - 1] == '\x02') continue;
      actor.pieces.push_back(report.substr(at, cut - at));
      at = cut;
    }
    actor.pieces.push_back(report.substr(at));
  }
  // Deaf clients are not read from; a hang-up or an error still shows.
  watch(soak, fd, kind == kDeaf ? EPOLLRDHUP : EPOLLIN, kActorTag | soak.actors.size());
  soak.actors.push_back(std::move(actor));
  ++soak.started[kind];
}

void stepActor(Soak& soak, Actor& actor, double now) {
  if (actor.done || now < actor.next) return;
  const std::string valid = workloadReport(actor.family, actor.index, actor.step, "v");
  switch (actor.kind) {
    case kVisitor:
      if (actor.step == 0) {
        sendAll(actor.fd, valid);
        actor.step = 1;
        actor.next = now + soak.uniform(1.0, 4.0);
      } else {
        shutdown(actor.fd, SHUT_WR);
        closeActor(soak, actor, false);
      }
      break;
    case kResetter:
      if (actor.step == 0) {
        if (soak.integer(0, 1) == 0) sendAll(actor.fd, valid);
        actor.step = 1;
        actor.next = now + soak.uniform(0.0, 1.5);
      } else {
        closeActor(soak, actor, true);
      }
      break;
    case kSilent:
      if (actor.step == 0) {
        actor.step = 1;
        actor.next = now + soak.uniform(0.0, 0.5);
      } else {
        closeActor(soak, actor, false);
      }
      break;
    case kGarbage:
    case kMalformed:
    case kOversized:
      if (actor.step == 0) {
        std::string bytes = actor.kind == kGarbage ? garbage(soak)
                            : actor.kind == kMalformed
                                ? malformedReport(soak)
                                : valid + filler(soak, soak.integer(1500, 8000));
        sendAll(actor.fd, bytes);
        actor.step = 1;
        actor.next = now + soak.uniform(0.5, 3.0);
      } else {
        closeActor(soak, actor, soak.integer(0, 1) == 0);
      }
      break;
    case kSplit:
      if (actor.step < static_cast<int>(actor.pieces.size())) {
        sendAll(actor.fd, actor.pieces[static_cast<size_t>(actor.step)]);
        ++actor.step;
        actor.next = now + soak.uniform(0.005, 0.08);
        // Long enough for a tick or two to show its report.
        if (actor.step == static_cast<int>(actor.pieces.size())) {
          actor.lastPieceAt = now;
          actor.next = now + soak.uniform(2.5, 3.5);
        }
      } else {
        closeActor(soak, actor, false);
      }
      break;
    case kDeaf:
      if (now > actor.end) {
        closeActor(soak, actor, true);
      } else {
        sendAll(actor.fd, valid);
        ++actor.step;
        actor.next = now + 1.0;
      }
      break;
    default:
      break;
  }
}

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

void dispatch(Soak& soak, int timeoutMs) {
  epoll_event ready[128];
  int count = epoll_wait(soak.epoll, ready, 128, timeoutMs);
  double now = monotonicSeconds();
  for (int i = 0; i < count; ++i) {
    uint64_t id = ready[i].data.u64;
    if (id & kActorTag) {
      Actor& actor = soak.actors[static_cast<size_t>(id & 0xffffffffu)];
      if (actor.done) continue;
      if (actor.kind == kDeaf) {
        // The relay has dropped it (or reset it): that is what it is for.
        closeActor(soak, actor, true);
        continue;
      }
      if (actor.kind == kIdle) {
        char sink[4096];
        ssize_t n = recv(actor.fd, sink, sizeof sink, 0);
        if (n > 0) actor.sentData = true;  // a client without a report is sent nothing
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          actor.closedByRelayAfter = now - actor.connectedAt;
          closeActor(soak, actor, false);
        }
        continue;
      }
      char sink[65536];
      ssize_t n = recv(actor.fd, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (actor.kind == kSplit) actor.closedByRelay = true;
        closeActor(soak, actor, false);
      }
    } else {
      Good& client = soak.good[static_cast<size_t>(id)];
      if (client.fd >= 0) readGood(soak, client, now);
    }
  }
}

// The holders' first and only reports: three bytes of RO-GPS, three of
// AcoNavi, a RagPos record of status 7 that shows in no message.
std::string holderReport(int index) {
  switch (index % 3) {
    case 0:
      return "RO\x01";
    case 1:
      return "set";
    default:
      return workloadRagPosFrame("R=7\x01I=holder\x01M=x\x01" + std::string(18, '\x01') + "\x02");
  }
}

bool startHolders(Soak& soak, bool wine) {
  HolderRun& run = soak.holding;
  run.relay.program = soak.config.program;
  run.relay.wineRun = soak.config.wineRun;
  run.relay.keepDir = soak.config.keep;
  run.relay.name = "kestro-holders";
  if (!prepareRelay(run.relay, soak.config.dir, kHolderTable) || !startRelay(run.relay) ||
      !waitRelayListening(run.relay, wine ? 90 : 30))
    return false;
  run.running = true;
  return true;
}

// The holders connect and report once; the party comes 1.5 s later.
void stepHolders(Soak& soak, double now, double chaosStart) {
  HolderRun& run = soak.holding;
  if (!run.running) return;
  if (run.holders.empty()) {
    for (int i = 0; i < kHolderTable; ++i) {
      int fd = connectLoopback(run.relay.port);
      if (fd < 0) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      sendAll(fd, holderReport(i));
      run.holders.push_back(fd);
    }
  }
  if (run.party < 0 && run.servedAfter < 0 && now >= chaosStart + 1.5) {
    run.party = connectLoopback(run.relay.port);
    if (run.party >= 0) {
      fcntl(run.party, F_SETFL, fcntl(run.party, F_GETFL) | O_NONBLOCK);
      run.partyFrom = now;
      run.nextPartySend = now;
    }
  }
  char buffer[65536];
  for (int& fd : run.holders) {
    if (fd < 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ++run.closedHolders;
      close(fd);
      fd = -1;
    }
  }
  if (run.party < 0) return;
  if (now >= run.nextPartySend) {
    sendAll(run.party, workloadReport(1, 0, run.partyTick++, "p"));
    run.nextPartySend += 1.0;
  }
  ssize_t n = recv(run.party, buffer, sizeof buffer, 0);
  if (n > 0) run.pending.append(buffer, static_cast<size_t>(n));
  MessageFacts facts;
  size_t offset = 0;
  while (takeMessage(kFormRoGps, run.pending.data() + offset, run.pending.size() - offset, false,
                     facts) == kTakeMessage) {
    std::string_view message(run.pending.data() + offset, facts.length);
    if (run.servedAfter < 0 && facts.wellFormed &&
        message.find(listedId(kFormRoGps, workloadCharId(0, "p"))) != std::string_view::npos)
      run.servedAfter = now - run.partyFrom;
    offset += facts.length;
  }
  run.pending.erase(0, offset);
}

// The holders and the party leave, and the second relay closes. Its exit code.
int stopHolders(Soak& soak) {
  HolderRun& run = soak.holding;
  for (int& fd : run.holders)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  if (run.party >= 0) close(run.party);
  run.party = -1;
  if (!run.running) return 0;
  run.running = false;
  int code = stopRelay(run.relay);
  if (code == 0) removeRelayDir(run.relay);
  return code;
}

// Puts the FIFO in the table's place when its time comes and the table
// back when that ends (at once when `now` is past both).
void swapTableForFifo(FifoSwap& fifo, double now) {
  if (fifo.at < 0 || fifo.done) return;
  const std::string aside = fifo.table + ".aside";
  if (!fifo.in && now >= fifo.at) {
    fifo.in = true;
    fifo.failed = std::rename(fifo.table.c_str(), aside.c_str()) != 0 ||
                  mkfifo(fifo.table.c_str(), 0644) != 0;
  }
  if (fifo.in && now >= fifo.until) {
    fifo.done = true;
    unlink(fifo.table.c_str());
    if (std::rename(aside.c_str(), fifo.table.c_str()) != 0) fifo.failed = true;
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
    dispatch(soak, 10);
  }
}

struct Counts {
  int connects, closes, sendFailures;
};

// The log as the relay wrote it: the file moved aside at the bound, then the
// current one. Read again should the bound move the file meanwhile.
std::string wholeLog(const RelayRun& relay) {
  for (;;) {
    std::string older = relayOlderLog(relay);
    std::string current = relayLog(relay);
    if (relayOlderLog(relay).size() == older.size()) return older + current;
  }
}

Counts logCounts(const Soak& soak) {
  std::string log = wholeLog(soak.relay);
  return {countOccurrences(log, kConnectLine), countOccurrences(log, kCloseLine),
          countOccurrences(log, kSendFailedLine)};
}

// Waits (serving the well-behaved clients) until the log shows `open`
// clients still connected.
bool waitForOpenClients(Soak& soak, int open, double seconds) {
  double end = monotonicSeconds() + seconds;
  for (;;) {
    Counts c = logCounts(soak);
    if (c.connects - c.closes == open) return true;
    if (monotonicSeconds() > end) return false;
    runQuiet(soak, 0.2);
  }
}

bool waitForFileCount(Soak& soak, int wanted, double seconds, int* seen) {
  double end = monotonicSeconds() + seconds;
  for (;;) {
    *seen = openFileCount(soak.relay.pid);
    if (*seen == wanted) return true;
    if (monotonicSeconds() > end) return false;
    runQuiet(soak, 0.2);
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

// The wineserver of the prefix the Wine wrapper uses: under Wine the
// program's sockets are held by the server (its other descriptors come and go
// with Wine's own work, so only its sockets are counted). It runs in a directory
// named after the prefix's device and inode. -1 when none is found.
pid_t wineServerPid() {
  const char* prefix = std::getenv("KESTRO_WINEPREFIX");
  if (prefix == nullptr || prefix[0] == '\0') prefix = std::getenv("WINEPREFIX");
  struct stat st {};
  if (prefix == nullptr || stat(prefix, &st) != 0) return -1;
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char link[300], target[4096];
    std::snprintf(link, sizeof link, "/proc/%s/cwd", entry->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    size_t length = static_cast<size_t>(n), suffixLength = std::strlen(suffix);
    if (length >= suffixLength && std::strcmp(target + length - suffixLength, suffix) == 0) {
      found = static_cast<pid_t>(std::atoi(entry->d_name));
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

int runSoak(const SoakConfig& config) {
  if (config.program.empty()) return 2;
  Soak soak(config);
  soak.relay.program = config.program;
  soak.relay.wineRun = config.wineRun;
  soak.relay.keepDir = config.keep;
  const bool wine = !config.wineRun.empty();
  std::printf("kestro-load soak: %s%s, %.0f s, seed %u\n", config.program.c_str(),
              wine ? " under Wine" : "", config.seconds, config.seed);
  std::fflush(stdout);
  if (!prepareRelay(soak.relay, config.dir, kTableSize, "logmax=1\r\n") || !startRelay(soak.relay) ||
      !waitRelayListening(soak.relay, wine ? 90 : 30)) {
    std::printf("FAIL: the relay did not start\n%s", relayStderr(soak.relay).c_str());
    stopRelay(soak.relay);
    removeRelayDir(soak.relay);
    return 1;
  }
  sleepSeconds(1.0);
  const int baseFiles = openFileCount(soak.relay.pid);
  const pid_t server = wine ? wineServerPid() : -1;
  const int baseServerFiles = server > 0 ? openSocketCount(server) : -1;
  // Started after the counts: it is stopped again before they are taken at the end.
  const bool holdersWanted = config.seconds >= kHolderRunSeconds;
  if (holdersWanted && !startHolders(soak, wine)) {
    std::printf("FAIL: the second relay (a small table) did not start\n%s",
                relayStderr(soak.holding.relay).c_str());
    stopHolders(soak);
    stopRelay(soak.relay);
    removeRelayDir(soak.relay);
    return 1;
  }
  if (wine && server <= 0) std::printf("  (no wineserver of the prefix found: its descriptors are not counted)\n");
  soak.epoll = epoll_create1(EPOLL_CLOEXEC);

  double now = monotonicSeconds();
  for (int i = 0; i < kWellBehaved; ++i) {
    Good client;
    client.index = i;
    client.family = 1 + i % 3;
    client.fd = connectLoopback(soak.relay.port);
    client.nextSend = now + 0.1 * i;
    if (client.fd < 0) {
      std::printf("FAIL: a well-behaved client could not connect\n");
      stopRelay(soak.relay);
      return 1;
    }
    int on = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    soak.good.push_back(std::move(client));
  }
  for (size_t i = 0; i < soak.good.size(); ++i) watch(soak, soak.good[i].fd, EPOLLIN, i);
  runQuiet(soak, 3.5);

  // The chaos, with the resident set sampled every second.
  const double start = monotonicSeconds();
  const double chaosEnd = start + config.seconds;
  const double warmUpEnd = start + std::fmax(10.0, config.seconds * 0.2);
  double nextSpawn = start, nextDeaf = start + 2, nextIdle = start + 1, nextSample = start;
  // Enough churn to pass the log bound once in the run, where the program can take it.
  const double churnRate = std::fmin(wine ? kMaxChurnRateWine : kMaxChurnRate,
                                     kChurnLogTarget / kChurnLineBytes / config.seconds);
  double nextChurn = start;
  if (!wine) {
    soak.fifo.table = soak.relay.dir + "/map_to_local.ini";
    soak.fifo.at = start + config.seconds * 0.4;
    soak.fifo.until = soak.fifo.at + std::fmin(10.0, config.seconds * 0.1);
  }
  long rssAtWarmUp = -1, rssMax = -1, rssLast = -1;
  // Idle connections come on their own schedule, not from this pick.
  static const int kWeights[kActorKinds] = {4, 3, 2, 3, 5, 2, 3, 2, 0};
  std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
  while ((now = monotonicSeconds()) < chaosEnd) {
    sendGoodReports(soak, now);
    int active = 0, deaf = 0, idle = 0;
    for (const Actor& a : soak.actors) {
      if (a.done) continue;
      if (a.kind == kIdle) {
        ++idle;
        continue;
      }
      ++active;
      if (a.kind == kDeaf) ++deaf;
    }
    if (now >= nextIdle && idle < kMaxIdle) {
      startActor(soak, kIdle, now);
      nextIdle = now + 8;
    }
    // Connections that come and go at once: two log lines each.
    for (int burst = 0; now >= nextChurn && burst < 20; ++burst) {
      int fd = connectLoopback(soak.relay.port);
      if (fd >= 0) {
        shutdown(fd, SHUT_WR);
        close(fd);
        ++soak.churned;
      }
      nextChurn += 1.0 / churnRate;
    }
    if (now >= nextSpawn && active < kMaxChaos) {
      ActorKind kind = static_cast<ActorKind>(pick(soak.random));
      if (kind == kDeaf && (deaf >= kMaxDeaf || now < nextDeaf)) kind = kVisitor;
      if (kind == kDeaf) nextDeaf = now + 5;
      startActor(soak, kind, now);
      nextSpawn = now + soak.uniform(0.03, 0.25);
    }
    for (Actor& actor : soak.actors) stepActor(soak, actor, now);
    stepHolders(soak, now, start);
    swapTableForFifo(soak.fifo, now);
    dispatch(soak, 5);
    if (now >= nextSample) {
      long rss = rssKiB(soak.relay.pid);
      rssLast = rss;
      if (now >= warmUpEnd) {
        if (rssAtWarmUp < 0) rssAtWarmUp = rss;
        if (rss > rssMax) rssMax = rss;
      }
      nextSample = now + 1.0;
    }
    if (!relayAlive(soak.relay)) break;
  }
  for (Actor& actor : soak.actors)
    if (!actor.done) closeActor(soak, actor, actor.index % 2 == 0);
  swapTableForFifo(soak.fifo, 1e300);

  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  // The party was served once a holder's slot had been quiet for 30 s, and
  // only one holder made room for it.
  const HolderRun& holding = soak.holding;
  const double partyLatest = wine ? kPartyServedLatestWine : kPartyServedLatest;
  const int holdersClosed = holding.closedHolders;
  const double partyServedAfter = holding.servedAfter;
  if (holdersWanted) {
    check(partyServedAfter >= 0 && partyServedAfter <= partyLatest,
          "the party waiting for a full table was served after " + std::to_string(partyServedAfter) +
              " s (-1: never)");
    check(holdersClosed == 1, "holders closed by the relay: " + std::to_string(holdersClosed) + ", not 1");
    int holderExit = stopHolders(soak);
    check(holderExit == 0, "the second relay did not close cleanly (exit code " +
                               std::to_string(holderExit) + ")");
  }
  // A report in pieces is taken: the client stays and is listed.
  long splitClosed = 0, splitUnlisted = 0, splitFinished = 0;
  for (const Actor& actor : soak.actors) {
    if (actor.kind != kSplit) continue;
    if (actor.closedByRelay) ++splitClosed;
    if (actor.lastPieceAt >= 0 && actor.lastPieceAt + 2.5 <= chaosEnd) {
      ++splitFinished;
      if (!actor.listed) ++splitUnlisted;
    }
  }
  check(splitClosed == 0, std::to_string(splitClosed) + " clients that sent a report in pieces were closed");
  check(splitUnlisted == 0, std::to_string(splitUnlisted) + " of " + std::to_string(splitFinished) +
                                " reports sent in pieces were never listed");
  bool alive = relayAlive(soak.relay);
  check(alive, "the relay ended during the run");
  int filesWithGood = -1, filesAfter = -1, serverFilesWithGood = -1, serverFilesAfter = -1;
  bool served = false;
  if (alive) {
    // Only the well-behaved clients remain.
    check(waitForOpenClients(soak, kWellBehaved, 20),
          "the log does not show every chaos client closed");
    served = servesNewClient(soak);
    check(served, "a new client was not served after the run");
    waitForOpenClients(soak, kWellBehaved, 10);
    filesWithGood = openFileCount(soak.relay.pid);
    if (server > 0) serverFilesWithGood = openSocketCount(server);
  }
  // Each well-behaved client's own account, checked before it leaves.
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
    check(client.malformed == 0 && client.shortMessages == 0 && !client.broken &&
              client.missed == 0 && client.messages > 0,
          line);
  }
  // Each connection that never reported was closed by the relay after its
  // 30 seconds, and was sent nothing meanwhile.
  const double idleLatest = wine ? kIdleLatestWine : kIdleLatest;
  int idleClosed = 0;
  double idleFirst = 1e9, idleLast = 0;
  for (const Actor& actor : soak.actors) {
    if (actor.kind != kIdle) continue;
    check(!actor.sentData, "an idle connection was sent data");
    if (actor.closedByRelayAfter >= 0) {
      ++idleClosed;
      idleFirst = std::fmin(idleFirst, actor.closedByRelayAfter);
      idleLast = std::fmax(idleLast, actor.closedByRelayAfter);
      check(actor.closedByRelayAfter >= kIdleEarliest && actor.closedByRelayAfter <= idleLatest,
            "an idle connection was closed after " + std::to_string(actor.closedByRelayAfter) + " s");
    } else if (chaosEnd - actor.connectedAt > idleLatest) {
      check(false, "an idle connection was still open after " +
                       std::to_string(chaosEnd - actor.connectedAt) + " s");
    }
  }
  for (Good& client : soak.good) {
    if (client.fd < 0) continue;
    epoll_ctl(soak.epoll, EPOLL_CTL_DEL, client.fd, nullptr);
    shutdown(client.fd, SHUT_WR);
    close(client.fd);
    client.fd = -1;
  }
  if (alive) {
    check(waitForOpenClients(soak, 0, 20), "the log does not show every client closed");
    bool filesBack = waitForFileCount(soak, baseFiles, 20, &filesAfter);
    check(filesBack, "open descriptors did not return to " + std::to_string(baseFiles) + " (" +
                         std::to_string(filesAfter) + ")");
    if (server > 0) {
      double end = monotonicSeconds() + 20;
      while ((serverFilesAfter = openSocketCount(server)) != baseServerFiles && monotonicSeconds() < end)
        runQuiet(soak, 0.2);
      check(serverFilesAfter == baseServerFiles,
            "the wineserver's sockets did not return to " + std::to_string(baseServerFiles) +
                " (" + std::to_string(serverFilesAfter) + ")");
    }
  }
  long growth = rssLast - rssAtWarmUp;
  long peakGrowth = rssMax - rssAtWarmUp;
  check(rssAtWarmUp > 0 && growth <= config.rssGrowthKiB && peakGrowth <= config.rssGrowthKiB,
        "resident memory grew after the warm-up");
  stopHolders(soak);
  int exitCode = alive ? stopRelay(soak.relay) : -1;
  check(soak.fifo.at < 0 || (soak.fifo.done && !soak.fifo.failed),
        "the map table could not be swapped for a FIFO and back");
  check(exitCode == 0, "the relay did not close cleanly (exit code " + std::to_string(exitCode) + ")");
  // The log stays within its bound: at most one line past it in each file,
  // and the run passed it once, so the moved file still starts at the start.
  std::string older = relayOlderLog(soak.relay);
  std::string current = relayLog(soak.relay);
  const long long lineRoom = 256;
  check(static_cast<long long>(current.size()) <= kLogBound + lineRoom &&
            static_cast<long long>(older.size()) <= kLogBound + lineRoom,
        "the log passed its bound");
  const bool logMoved = !older.empty();
  if (!wine) check(logMoved, "the churn did not take the log past its bound");
  check(!logMoved || older.compare(0, std::strlen(kProgramStartedLine), kProgramStartedLine) == 0,
        "the log passed its bound more than once: the lines counted are not all there");
  Counts final = logCounts(soak);
  check(final.connects == final.closes, "connect and close lines differ");
  check(current.find(kServerStoppedLine) != std::string::npos, "no server-stop line in the log");

  std::printf("  chaos clients:");
  for (int k = 0; k < kActorKinds; ++k) std::printf(" %s %ld", kActorNames[k], soak.started[k]);
  std::printf(", churn %ld (%.0f a second)\n", soak.churned, churnRate);
  std::printf("  idle connections closed by the relay: %d, after %.1f to %.1f s\n", idleClosed,
              idleClosed > 0 ? idleFirst : 0.0, idleLast);
  std::printf("  log: %d connect lines, %d close lines, %d failed sends; kestro.log %zu bytes, "
              "kestro.log.1 %zu bytes (bound %lld)\n",
              final.connects, final.closes, final.sendFailures, current.size(), older.size(),
              kLogBound);
  std::printf("  open descriptors: %d before, %d with the well-behaved clients, %d after\n", baseFiles,
              filesWithGood, filesAfter);
  if (server > 0)
    std::printf("  wineserver sockets: %d before, %d with the well-behaved clients, %d after\n",
                baseServerFiles, serverFilesWithGood, serverFilesAfter);
  std::printf("  resident set: %ld KiB at warm-up end, %ld KiB peak after it, %ld KiB at the end "
              "(allowed growth %ld KiB)\n",
              rssAtWarmUp, rssMax, rssLast, config.rssGrowthKiB);
  std::printf("  new client served after the run: %s\n", served ? "yes" : "no");
  if (holdersWanted)
    std::printf("  full table of %d report-once holders: the party was served after %.1f s, %d "
                "holder(s) gave up a slot\n",
                kHolderTable, partyServedAfter, holdersClosed);
  else
    std::printf("  full table of report-once holders: not run (fewer than %.0f s of chaos)\n",
                kHolderRunSeconds);
  std::printf("  reports sent in pieces: %ld listed of %ld finished, %ld closed by the relay\n",
              splitFinished - splitUnlisted, splitFinished, splitClosed);
  if (soak.fifo.at >= 0)
    std::printf("  map table swapped for a FIFO for %.1f s\n", soak.fifo.until - soak.fifo.at);
  if (soak.epoll >= 0) close(soak.epoll);
  if (failures.empty()) {
    std::printf("PASS\n");
    removeRelayDir(soak.relay);
    return 0;
  }
  for (const std::string& f : failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("  (relay directory kept: %s)\n", soak.relay.dir.c_str());
  return 1;
}
