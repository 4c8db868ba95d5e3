// kestro-netlab: the players and the measurer of the network lab
// (tests/netlab/netlab.sh builds the namespaces and links; this program runs
// the tools of one case in them and judges what they saw).
//
//   kestro-netlab settings --dir D --port P [--max N] [--allow LIST]
//       writes D/kestro.ini and the two map tables for a relay of the lab
//   kestro-netlab case KIND --server IP --port P --client NS:FAMILY ...
//       [--label TEXT] [--profile TEXT] [--min-rtt MS] [--gone-figure-only]
//       runs one case: every tool connects from its own namespace (NS, a
//       name under /run/netns), reports once a second and reads every
//       message; KIND says what happens to the last tool and which targets
//       hold:
//         party      nothing: all tools are served alike
//         slow       the last tool is on the slow link: whole messages,
//                    fewer of them, never closed
//         vanish     every packet of the last tool's connection is dropped
//                    from second 6 on; its entry must leave the others'
//                    messages within 35 s, and they see no gap over 1.5 s
//         comeback   as vanish, and 6 s later it connects again from the
//                    same address as the same character: 3 s after its
//                    first report it is listed exactly once
//         full       as comeback, on a full table: the returning tool is
//                    served within 35 s and never listed twice
//         household  the last tool is a stranger the relay must refuse
//
// Before the tools connect, the round trip of each namespace's link is
// measured with connection attempts to a closed port of the server: the reset
// comes back after one round trip. The table of the case goes to stdout; the
// exit status is 0 when every target held, 1 when one failed and 2 when the
// case could not be run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/message_check.h"
#include "../load/workload.h"

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The timeline of the cases that lose a tool, in seconds from the start.
constexpr double kVanishAt = 6;
constexpr double kReturnAfter = 6;
// How long after its first report a returning tool must be listed once, and
// for how long that is checked.
constexpr double kListedOnceAfter = 3;
constexpr double kListedOnceFor = 7;
// Targets.
constexpr double kGoneWithin = 35;
constexpr double kServedWithin = 35;
constexpr double kOthersGapDuringVanish = 1.5;
constexpr double kPartyGap = 3;
constexpr double kPartyRate = 0.95;
constexpr int kClosedPort = 9;

const char* familyName(int family) {
  return family == 1 ? "RO-GPS" : family == 2 ? "RagPos" : "AcoNavi";
}

struct Tool {
  std::string ns;
  int family = 1;
  int index = 0;
  int fd = -1;
  int localPort = 0;
  double rttMs = -1;
  bool stranger = false;  // expected to be refused
  bool returner = false;  // the second connection of the tool that vanished
  bool vanished = false;  // its packets are dropped; it is left alone
  double connectedAt = -1;
  double firstReportAt = -1;
  double nextReportAt = 0;
  int tick = 0;
  std::string out;
  std::string in;
  int whole = 0;
  int shortOnes = 0;       // whole, but missing a tool an earlier one listed
  std::vector<bool> seen;  // by position: tools an earlier message listed
  int malformed = 0;
  int windowMessages = 0;
  double windowFirstAt = -1;  // the first and last message in the window
  double windowLastAt = -1;
  double firstMessageAt = -1;
  double lastMessageAt = -1;
  double worstGap = 0;
  bool closed = false;
  double closedAt = -1;
  // The vanished character, as this tool sees it.
  double goneAt = -1;    // first message without it, none listing it since
  int listedTwice = 0;   // messages that list it more than once
  int onceChecks = 0;    // messages in the listed-once window
  int onceFailures = 0;  // of those, the ones not listing it exactly once
  double servedAt = -1;  // for the returner: first message listing itself
};

struct Options {
  std::string kind;
  std::string label;
  std::string profile = "-";
  std::string server;
  int port = 0;
  double minRttMs = 0;
  bool goneFigureOnly = false;
  std::vector<Tool> tools;
};

// ---- Sockets in another namespace -------------------------------------------

int homeNamespace = -1;

// A TCP socket of namespace `ns`: the namespace a socket is made in is the
// one it lives in, whichever this process is in later.
int socketIn(const std::string& ns) {
  if (homeNamespace < 0) homeNamespace = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || setns(target, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "kestro-netlab: cannot enter namespace %s: %s\n", ns.c_str(),
                 std::strerror(errno));
    if (target >= 0) close(target);
    return -1;
  }
  close(target);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (setns(homeNamespace, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "kestro-netlab: cannot return to its own namespace\n");
    std::exit(2);
  }
  return fd;
}

sockaddr_in serverAddress(const Options& o, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, o.server.c_str(), &address.sin_addr);
  return address;
}

// Starts a connection; the fd, or -1.
int startConnect(const Options& o, const std::string& ns, int port) {
  int fd = socketIn(ns);
  if (fd < 0) return -1;
  sockaddr_in address = serverAddress(o, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for a started connection to finish; its error (0 when connected).
int finishConnect(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return ETIMEDOUT;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

int localPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The median round trip of each namespace's link, in ms: the time from a SYN
// to the reset of a closed port, five tries.
std::map<std::string, double> measureRoundTrips(const Options& o) {
  std::map<std::string, std::vector<double>> samples;
  for (const Tool& t : o.tools) samples[t.ns];
  for (int round = 0; round < 5; ++round) {
    std::vector<pollfd> polls;
    std::vector<std::string> names;
    double started = now();
    for (auto& entry : samples) {
      int fd = startConnect(o, entry.first, kClosedPort);
      if (fd < 0) continue;
      polls.push_back({fd, POLLOUT, 0});
      names.push_back(entry.first);
    }
    std::vector<bool> done(polls.size(), false);
    size_t left = polls.size();
    // The slow link takes a few hundred ms for the two small packets.
    while (left > 0 && now() - started < 2.5) {
      if (poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (done[i] || polls[i].revents == 0) continue;
        done[i] = true;
        polls[i].events = 0;
        --left;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == ECONNREFUSED) samples[names[i]].push_back((now() - started) * 1000);
      }
    }
    for (pollfd& p : polls) close(p.fd);
  }
  std::map<std::string, double> medians;
  for (auto& entry : samples) {
    std::vector<double>& s = entry.second;
    if (s.empty()) {
      medians[entry.first] = -1;
      continue;
    }
    std::sort(s.begin(), s.end());
    medians[entry.first] = s[s.size() / 2];
  }
  return medians;
}

// ---- Dropping one connection's packets --------------------------------------

std::string dropTable(const Tool& t) { return "kestro_netlab_" + std::to_string(t.localPort); }

bool runNft(const std::string& ns, const std::string& rules) {
  std::string command = "ip netns exec " + ns + " nft -f -";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  std::fputs(rules.c_str(), pipe);
  return pclose(pipe) == 0;
}

// Every packet of the connection dropped in the tool's own namespace, both
// ways, as a pulled cable or a sleeping PC: the relay hears nothing back,
// not even a reset. Other connections from the same address pass.
bool dropConnection(const Tool& t) {
  const std::string port = std::to_string(t.localPort);
  return runNft(t.ns, "table inet " + dropTable(t) +
                          " {\n"
                          "  chain in { type filter hook input priority -10; tcp dport " +
                          port +
                          " drop; }\n"
                          "  chain out { type filter hook output priority -10; tcp sport " +
                          port + " drop; }\n}\n");
}

void undropConnection(const Tool& t) { runNft(t.ns, "delete table inet " + dropTable(t) + "\n"); }

// ---- The run ----------------------------------------------------------------

size_t occurrences(const std::string& message, const std::string& needle) {
  size_t count = 0;
  for (size_t at = message.find(needle); at != std::string::npos;
       at = message.find(needle, at + needle.size()))
    ++count;
  return count;
}

struct Run {
  Options& o;
  std::vector<Tool>& tools;
  double start = 0;
  double length = 0;         // of the whole run, once it is over
  double windowFrom = 1e18;  // when every first tool had reported for a while
  double vanishAt = -1;      // set when the vanish happened
  double returnedAt = -1;
  double returnerFirstReport = -1;
  int lost = -1;  // the tool that vanishes, by position
  int setupErrors = 0;
};

bool loses(const std::string& kind) {
  return kind == "vanish" || kind == "comeback" || kind == "full";
}
bool returns(const std::string& kind) { return kind == "comeback" || kind == "full"; }

void closeTool(Tool& t, double at) {
  if (t.closed) return;
  t.closed = true;
  t.closedAt = at;
}

// One whole message that tool `self` took.
void takeWhole(Run& run, Tool& self, const std::string& message, double at) {
  const MessageForm form = static_cast<MessageForm>(self.family);
  ++self.whole;
  if (self.lastMessageAt >= 0) self.worstGap = std::max(self.worstGap, at - self.lastMessageAt);
  if (self.firstMessageAt < 0) self.firstMessageAt = at;
  self.lastMessageAt = at;
  if (at >= run.windowFrom) {
    ++self.windowMessages;
    if (self.windowFirstAt < 0) self.windowFirstAt = at;
    self.windowLastAt = at;
  }
  // Once listed, a tool stays listed while it is there: a message without it
  // is short. (When a new tool first shows depends on the link, not on the
  // relay alone.) The tool that vanishes and its return share a character.
  bool missing = false;
  self.seen.resize(run.tools.size(), false);
  for (size_t i = 0; i < run.tools.size(); ++i) {
    const Tool& other = run.tools[i];
    if (other.returner) continue;
    const bool listed =
        message.find(listedId(form, workloadCharId(other.index))) != std::string::npos;
    if (listed) self.seen[i] = true;
    if (!listed && self.seen[i] && !other.stranger && !other.vanished && !other.closed)
      missing = true;
  }
  if (missing) ++self.shortOnes;
  if (run.lost < 0) return;
  const Tool& lost = run.tools[run.lost];
  const size_t listed = occurrences(message, listedId(form, workloadCharId(lost.index)));
  if (run.vanishAt >= 0 && at > run.vanishAt) {
    if (listed == 0 && self.goneAt < 0) self.goneAt = at;
    if (listed > 0) self.goneAt = -1;
  }
  if (run.returnedAt >= 0 && at > run.returnedAt && listed > 1) ++self.listedTwice;
  if (run.returnerFirstReport >= 0 && at >= run.returnerFirstReport + kListedOnceAfter &&
      at < run.returnerFirstReport + kListedOnceAfter + kListedOnceFor) {
    ++self.onceChecks;
    if (listed != 1) ++self.onceFailures;
  }
  if (self.returner && self.servedAt < 0 && listed > 0) self.servedAt = at;
}

void readTool(Run& run, Tool& t, double at) {
  char buffer[16384];
  for (;;) {
    ssize_t got = recv(t.fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closeTool(t, at);
      return;
    }
    if (got < 0) break;
    t.in.append(buffer, static_cast<size_t>(got));
  }
  const MessageForm form = static_cast<MessageForm>(t.family);
  size_t used = 0;
  while (used < t.in.size()) {
    MessageFacts facts;
    TakeResult result = takeMessage(form, t.in.data() + used, t.in.size() - used, true, facts);
    if (result == kTakeIncomplete) break;
    if (result == kTakeMalformed) {
      // The stream cannot be followed past it.
      ++t.malformed;
      used = t.in.size();
      break;
    }
    if (facts.wellFormed)
      takeWhole(run, t, t.in.substr(used, facts.length), at);
    else
      ++t.malformed;
    used += facts.length;
  }
  t.in.erase(0, used);
}

void sendReport(Tool& t, double at) {
  if (t.out.empty()) t.out = workloadReport(t.family, t.index, t.tick++);
  ssize_t sent = send(t.fd, t.out.data(), t.out.size(), MSG_NOSIGNAL);
  if (sent > 0) t.out.erase(0, static_cast<size_t>(sent));
  if (sent > 0 && t.firstReportAt < 0) t.firstReportAt = at;
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closeTool(t, at);
}

// Finishes the connection begun for the tool (t.fd), or begins one first.
bool connectTool(Run& run, Tool& t) {
  if (t.fd < 0) t.fd = startConnect(run.o, t.ns, run.o.port);
  if (t.fd < 0 || finishConnect(t.fd, 5000) != 0) {
    std::fprintf(stderr, "kestro-netlab: %s: tool %d in %s could not connect\n",
                 run.o.label.c_str(), t.index, t.ns.c_str());
    ++run.setupErrors;
    if (t.fd >= 0) close(t.fd);
    t.fd = -1;
    return false;
  }
  t.localPort = localPortOf(t.fd);
  t.connectedAt = now() - run.start;
  return true;
}

// Whether every other tool has had the tool that is to vanish listed: only
// then can its leaving be seen.
bool listedByAll(const Run& run) {
  for (size_t i = 0; i < run.tools.size(); ++i) {
    const Tool& t = run.tools[i];
    if (static_cast<int>(i) == run.lost || t.stranger) continue;
    if (static_cast<int>(t.seen.size()) <= run.lost || !t.seen[run.lost]) return false;
  }
  return true;
}

// Whether the case has seen all it needs before its last second.
bool seenEnough(const Run& run, double at) {
  const std::string& kind = run.o.kind;
  if (kind == "vanish") {
    if (run.vanishAt < 0) return false;
    double latest = 0;
    for (const Tool& t : run.tools) {
      if (t.vanished || t.stranger || t.closed) continue;
      if (t.goneAt < 0) return false;
      latest = std::max(latest, t.goneAt);
    }
    return at > latest + 3;
  }
  if (kind == "full") {
    const Tool& back = run.tools.back();
    return back.servedAt >= 0 && at > back.servedAt + 5;
  }
  return false;
}

// A vanish held to no target watches longer, to give its figure.
constexpr double kFigureWatch = 80;

double caseSeconds(const Options& o) {
  const std::string& kind = o.kind;
  if (kind == "vanish") return kVanishAt + (o.goneFigureOnly ? kFigureWatch : kGoneWithin + 10);
  if (kind == "full") return kVanishAt + kReturnAfter + kServedWithin + 5;
  if (kind == "comeback") return kVanishAt + kReturnAfter + 2 + kListedOnceAfter + kListedOnceFor;
  if (kind == "household") return 15;
  return 25;
}

void runCase(Run& run) {
  const std::string& kind = run.o.kind;
  run.start = now();
  // Every tool's connection begins at once (one after another, a large party
  // would take seconds of round trips), then each reports in a second of
  // its own, as tools started by hand do.
  const int count = static_cast<int>(run.tools.size());
  for (Tool& t : run.tools) t.fd = startConnect(run.o, t.ns, run.o.port);
  for (int i = 0; i < count; ++i) {
    Tool& t = run.tools[i];
    if (!connectTool(run, t)) continue;
    t.nextReportAt = t.connectedAt + 0.05 + static_cast<double>(i) / count;
  }
  if (run.setupErrors > 0) return;
  if (loses(kind)) run.lost = count - 1;
  const double seconds = caseSeconds(run.o);
  for (;;) {
    double at = now() - run.start;
    if (at >= seconds || seenEnough(run, at)) break;
    // The window of the rates: from 3 s after the last first report.
    if (run.windowFrom > 1e17) {
      double last = 0;
      bool all = true;
      for (const Tool& t : run.tools) {
        if (t.stranger) continue;
        if (t.firstReportAt < 0) all = false;
        last = std::max(last, t.firstReportAt);
      }
      if (all) run.windowFrom = last + 3;
    }
    if (run.lost >= 0 && run.vanishAt < 0 && at >= kVanishAt && listedByAll(run)) {
      Tool& lost = run.tools[run.lost];
      if (!dropConnection(lost)) {
        std::fprintf(stderr, "kestro-netlab: %s: nft could not drop the connection\n",
                     run.o.label.c_str());
        ++run.setupErrors;
        return;
      }
      lost.vanished = true;
      run.vanishAt = at;
    }
    if (returns(kind) && run.returnedAt < 0 && run.vanishAt >= 0 &&
        at >= run.vanishAt + kReturnAfter) {
      Tool back;
      back.ns = run.tools[run.lost].ns;
      back.family = run.tools[run.lost].family;
      back.index = run.tools[run.lost].index;
      back.rttMs = run.tools[run.lost].rttMs;
      back.returner = true;
      back.tick = run.tools[run.lost].tick;
      run.tools.push_back(back);
      if (!connectTool(run, run.tools.back())) return;
      run.tools.back().nextReportAt = run.tools.back().connectedAt;
      run.returnedAt = now() - run.start;
    }
    for (Tool& t : run.tools) {
      if (t.fd < 0 || t.closed || t.vanished || at < t.nextReportAt) continue;
      sendReport(t, at);
      t.nextReportAt += 1;
      if (t.returner && run.returnerFirstReport < 0 && t.firstReportAt >= 0)
        run.returnerFirstReport = t.firstReportAt;
    }
    std::vector<pollfd> polls;
    std::vector<Tool*> owners;
    for (Tool& t : run.tools) {
      if (t.fd < 0 || t.closed || t.vanished) continue;
      polls.push_back({t.fd, POLLIN, 0});
      owners.push_back(&t);
    }
    poll(polls.data(), polls.size(), 20);
    at = now() - run.start;
    for (size_t i = 0; i < polls.size(); ++i)
      if (polls[i].revents != 0) readTool(run, *owners[i], at);
  }
  const double end = now() - run.start;
  // The silence at the end of the run counts as a gap too.
  for (Tool& t : run.tools)
    if (!t.closed && !t.vanished && t.lastMessageAt >= 0)
      t.worstGap = std::max(t.worstGap, end - t.lastMessageAt);
  run.windowFrom = std::min(run.windowFrom, end);
  run.length = end;
  if (run.lost >= 0 && run.vanishAt >= 0) undropConnection(run.tools[run.lost]);
  for (Tool& t : run.tools)
    if (t.fd >= 0) close(t.fd);
}

// ---- Verdict ----------------------------------------------------------------

struct Verdict {
  std::vector<std::string> failures;
  std::vector<std::string> notes;
  void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void Verdict::fail(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  failures.push_back(line);
}

// Messages a second over the window, from its first message to its last: the
// spacing of the messages, not where the window happens to start and end (a
// tool whose messages stop shows in its worst gap, which counts the silence
// at the end).
double rateOf(const Run& run, const Tool& t) {
  if (t.windowMessages >= 2 && t.windowLastAt > t.windowFirstAt)
    return (t.windowMessages - 1) / (t.windowLastAt - t.windowFirstAt);
  const double window = run.length - run.windowFrom;
  return window > 0 ? t.windowMessages / window : 0;
}

std::string toolName(const Tool& t) {
  char name[64];
  // The lab's namespaces share a prefix up to the first '-'.
  const size_t dash = t.ns.find('-');
  const std::string shortName = dash == std::string::npos ? t.ns : t.ns.substr(dash + 1);
  std::snprintf(name, sizeof name, "%s%s %s", shortName.c_str(), t.returner ? " (again)" : "",
                familyName(t.family));
  return name;
}

Verdict judge(const Run& run) {
  Verdict v;
  const std::string& kind = run.o.kind;
  const bool losing = loses(kind);
  for (const Tool& t : run.tools) {
    const std::string name = toolName(t);
    if (t.stranger) {
      if (!t.closed) v.fail("%s: the stranger was not refused", name.c_str());
      if (t.whole > 0) v.fail("%s: the stranger got %d messages", name.c_str(), t.whole);
      continue;
    }
    if (t.vanished) continue;
    if (t.malformed > 0) v.fail("%s: %d malformed messages", name.c_str(), t.malformed);
    if (t.shortOnes > 0)
      v.fail("%s: %d messages missing a tool that reports", name.c_str(), t.shortOnes);
    if (t.closed) v.fail("%s: closed at %.1f s", name.c_str(), t.closedAt);
    if (t.whole == 0) {
      v.fail("%s: no message at all", name.c_str());
      continue;
    }
    for (size_t i = 0; i < run.tools.size() && !t.returner; ++i) {
      const Tool& other = run.tools[i];
      if (other.stranger || other.returner || (i < t.seen.size() && t.seen[i])) continue;
      v.fail("%s: never saw %s listed", name.c_str(), toolName(other).c_str());
    }
    const bool slowOne = kind == "slow" && &t == &run.tools.back();
    if (slowOne) {
      // Its link carries less than one message a second: if it got one a
      // second, the link was not what the case says.
      if (rateOf(run, t) >= kPartyRate)
        v.fail("%s: %.2f messages a second on the slow link: the link is not slow", name.c_str(),
               rateOf(run, t));
      continue;
    }
    if (t.returner) continue;
    if (!losing && rateOf(run, t) < kPartyRate)
      v.fail("%s: %.2f messages a second (target %.2f)", name.c_str(), rateOf(run, t), kPartyRate);
    const double gapLimit = losing ? kOthersGapDuringVanish : kPartyGap;
    if (t.worstGap > gapLimit)
      v.fail("%s: worst gap %.2f s (target %.1f s)", name.c_str(), t.worstGap, gapLimit);
  }
  if (losing && run.vanishAt < 0) {
    v.fail("the tool to vanish was never listed to every other tool, so it never vanished");
    return v;
  }
  if (kind == "vanish") {
    double gone = 0;
    bool all = true;
    for (const Tool& t : run.tools) {
      if (t.vanished || t.stranger || t.closed) continue;
      if (t.goneAt < 0) all = false;
      gone = std::max(gone, t.goneAt - run.vanishAt);
    }
    char figure[96];
    if (all)
      std::snprintf(figure, sizeof figure, "the vanished tool's entry left after %.1f s", gone);
    else
      std::snprintf(figure, sizeof figure,
                    "the vanished tool's entry was still listed after %.0f s",
                    run.length - run.vanishAt);
    v.notes.push_back(figure);
    if ((!all || gone > kGoneWithin) && !run.o.goneFigureOnly)
      v.fail("%s (target %.0f s)", figure, kGoneWithin);
  }
  if (returns(kind)) {
    const Tool& back = run.tools.back();
    if (!back.returner) {
      v.fail("the tool did not connect again");
      return v;
    }
    int twice = 0, checks = 0, onceFailures = 0;
    for (const Tool& t : run.tools) {
      if (t.vanished || t.stranger) continue;
      twice += t.listedTwice;
      checks += t.onceChecks;
      onceFailures += t.onceFailures;
    }
    if (kind == "comeback") {
      if (checks == 0) v.fail("no message came in the window where the returner is checked");
      if (onceFailures > 0)
        v.fail("%d of %d messages from %.0f s after its return did not list it exactly once",
               onceFailures, checks, kListedOnceAfter);
    } else {
      char figure[96];
      if (back.servedAt >= 0)
        std::snprintf(figure, sizeof figure, "the returning tool was served after %.1f s",
                      back.servedAt - run.returnedAt);
      else
        std::snprintf(figure, sizeof figure, "the returning tool was not served in %.0f s",
                      run.length - run.returnedAt);
      v.notes.push_back(figure);
      if (back.servedAt < 0 || back.servedAt - run.returnedAt > kServedWithin)
        v.fail("%s (target %.0f s)", figure, kServedWithin);
    }
    if (twice > 0) v.fail("%d messages listed the returning tool twice", twice);
  }
  return v;
}

void printTable(const Run& run, const Verdict& v) {
  std::printf("== %s: %d tools, %s\n", run.o.label.c_str(),
              static_cast<int>(std::count_if(run.tools.begin(), run.tools.end(),
                                             [](const Tool& t) { return !t.returner; })),
              run.o.profile.c_str());
  std::printf("  %-26s %8s %7s %9s %23s  %s\n", "client", "rtt ms", "msg/s", "worst gap",
              "whole/short/malformed", "closed");
  for (const Tool& t : run.tools) {
    char rtt[16], rate[16], gap[16], counts[32], closed[32];
    std::snprintf(rtt, sizeof rtt, t.rttMs < 0 ? "-" : "%.0f", t.rttMs);
    std::snprintf(rate, sizeof rate, "%.2f", rateOf(run, t));
    std::snprintf(gap, sizeof gap, "%.2f s", t.worstGap);
    std::snprintf(counts, sizeof counts, "%d/%d/%d", t.whole, t.shortOnes, t.malformed);
    if (t.vanished)
      std::snprintf(closed, sizeof closed, "vanished at %.1f s", run.vanishAt);
    else if (t.closed)
      std::snprintf(closed, sizeof closed, "at %.1f s", t.closedAt);
    else
      std::snprintf(closed, sizeof closed, "no");
    std::string name = toolName(t) + (t.stranger ? " (stranger)" : "");
    std::printf("  %-26s %8s %7s %9s %23s  %s\n", name.c_str(), rtt, t.vanished ? "-" : rate,
                t.vanished ? "-" : gap, counts, closed);
  }
  for (const std::string& note : v.notes) std::printf("  %s\n", note.c_str());
  for (const std::string& failure : v.failures) std::printf("  FAILED: %s\n", failure.c_str());
  std::printf("  %s: %s\n", run.o.label.c_str(), v.failures.empty() ? "passed" : "FAILED");
}

// ---- Command line -----------------------------------------------------------

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: kestro-netlab settings --dir D --port P [--max N] [--allow LIST]\n"
               "       kestro-netlab case party|slow|vanish|comeback|full|household\n"
               "           --server IP --port P --client NS:FAMILY... [--label TEXT]\n"
               "           [--profile TEXT] [--min-rtt MS] [--gone-figure-only]\n");
  std::exit(2);
}

int settingsCommand(int argc, char** argv) {
  std::string dir, allow;
  int port = 0, most = 20;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    if (a == "--dir")
      dir = argv[++i];
    else if (a == "--port")
      port = std::atoi(argv[++i]);
    else if (a == "--max")
      most = std::atoi(argv[++i]);
    else if (a == "--allow")
      allow = argv[++i];
    else
      usage();
  }
  if (dir.empty() || port <= 0) usage();
  const std::string extraSet = allow.empty() ? "" : "allow=" + allow + "\r\n";
  if (!writeWorkloadFiles(dir, "kestro.ini", port, most, extraSet)) {
    std::fprintf(stderr, "kestro-netlab: cannot write the settings into %s\n", dir.c_str());
    return 2;
  }
  return 0;
}

int caseCommand(int argc, char** argv) {
  if (argc < 3) usage();
  Options o;
  o.kind = argv[2];
  const char* kinds[] = {"party", "slow", "vanish", "comeback", "full", "household"};
  if (std::find_if(std::begin(kinds), std::end(kinds),
                   [&](const char* k) { return o.kind == k; }) == std::end(kinds))
    usage();
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gone-figure-only") {
      o.goneFigureOnly = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (a == "--server") {
      o.server = value;
    } else if (a == "--port") {
      o.port = std::atoi(value.c_str());
    } else if (a == "--label") {
      o.label = value;
    } else if (a == "--profile") {
      o.profile = value;
    } else if (a == "--min-rtt") {
      o.minRttMs = std::atof(value.c_str());
    } else if (a == "--client") {
      size_t colon = value.find(':');
      if (colon == std::string::npos) usage();
      Tool t;
      t.ns = value.substr(0, colon);
      t.family = std::atoi(value.c_str() + colon + 1);
      if (t.family < 1 || t.family > 3) usage();
      t.index = static_cast<int>(o.tools.size()) + 1;
      o.tools.push_back(t);
    } else {
      usage();
    }
  }
  if (o.server.empty() || o.port <= 0 || o.tools.empty()) usage();
  if (o.label.empty()) o.label = o.kind;
  if (o.kind == "household") o.tools.back().stranger = true;
  std::map<std::string, double> rtt = measureRoundTrips(o);
  for (Tool& t : o.tools) {
    t.rttMs = rtt[t.ns];
    if (t.rttMs < 0 || t.rttMs < o.minRttMs) {
      std::fprintf(stderr,
                   "kestro-netlab: %s: the link of %s measured %.0f ms round trip, below the "
                   "%.0f ms its profile gives: the link is not shaped as it should be\n",
                   o.label.c_str(), t.ns.c_str(), t.rttMs, o.minRttMs);
      return 2;
    }
  }
  std::vector<Tool> tools = o.tools;
  Run run{o, tools};
  runCase(run);
  if (run.setupErrors > 0) {
    std::fprintf(stderr, "kestro-netlab: %s could not be run\n", o.label.c_str());
    return 2;
  }
  Verdict v = judge(run);
  printTable(run, v);
  return v.failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) usage();
  const std::string command = argv[1];
  if (command == "settings") return settingsCommand(argc, argv);
  if (command == "case") return caseCommand(argc, argv);
  usage();
}
