// The soak run's state, shared by its parts: the chaos clients
// (soak_chaos.cpp), the well-behaved clients and their checks
// (soak_clients.cpp), the relay of report-once holders (soak_holders.cpp),
// the log, descriptor and table checks (soak_checks.cpp) and the run itself
// (soak.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "relay_runner.h"
#include "soak.h"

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

extern const char* const kActorNames[kActorKinds];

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

// Lines of the log.
struct Counts {
  int connects, closes, sendFailures;
};

// What the run found: each failure, and the figures its summary shows.
struct SoakFindings {
  std::vector<std::string> failures;
  void check(bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  }
  double churnRate = 0;
  int baseFiles = -1, filesWithGood = -1, filesAfter = -1;
  pid_t server = -1;  // the wineserver of the prefix (Wine runs), or -1
  int baseServerFiles = -1, serverFilesWithGood = -1, serverFilesAfter = -1;
  long rssAtWarmUp = -1, rssMax = -1, rssLast = -1;
  bool served = false;
  int idleClosed = 0;
  double idleFirst = 1e9, idleLast = 0;
  long splitClosed = 0, splitUnlisted = 0, splitFinished = 0;
  bool holdersWanted = false;
  int holdersClosed = 0;
  double partyServedAfter = -1;
  Counts logLines = {0, 0, 0};
  size_t logSize = 0, olderLogSize = 0;
};

// ---- soak_chaos.cpp
constexpr uint64_t kActorTag = 1ull << 32;
void startActor(Soak& soak, ActorKind kind, double now);
void stepActor(Soak& soak, Actor& actor, double now);
void closeActor(Soak& soak, Actor& actor, bool reset);
// What the relay sent the actor, or its close.
void readActor(Soak& soak, Actor& actor, double now);
// The split and idle actors' accounts after the chaos ends at chaosEnd.
void checkActors(const Soak& soak, double chaosEnd, SoakFindings& found);

// ---- soak_clients.cpp
void watch(Soak& soak, int fd, uint32_t events, uint64_t id);
void sendAll(int fd, const std::string& bytes);
// Connects the well-behaved clients; false when one could not connect.
bool connectGoodClients(Soak& soak, double now);
void sendGoodReports(Soak& soak, double now);
// Waits up to timeoutMs for what the relay sends and takes it in.
void dispatch(Soak& soak, int timeoutMs);
// Keeps the well-behaved clients going for `seconds` with nothing else.
void runQuiet(Soak& soak, double seconds);
// A client that was never part of the run is still served.
bool servesNewClient(Soak& soak);
// Each well-behaved client's own account, checked before it leaves.
void checkGoodClients(Soak& soak, SoakFindings& found);
void closeGoodClients(Soak& soak);

// ---- soak_holders.cpp
bool startHolders(Soak& soak, bool wine);
void stepHolders(Soak& soak, double now, double chaosStart);
// The holders and the party leave, and the second relay closes. Its exit code.
int stopHolders(Soak& soak);
// The party's and the holders' account; stops the second relay.
void checkHolders(Soak& soak, bool wine, SoakFindings& found);

// ---- soak_checks.cpp
void swapTableForFifo(FifoSwap& fifo, double now);
Counts logCounts(const Soak& soak);
// Waits (serving the well-behaved clients) until the log shows `open`
// clients still connected.
bool waitForOpenClients(Soak& soak, int open, double seconds);
bool waitForFileCount(Soak& soak, int wanted, double seconds, int* seen);
pid_t wineServerPid();
// The relay's descriptors (and the wineserver's sockets) back to their count
// before the run.
void checkDescriptorsBack(Soak& soak, SoakFindings& found);
// The log within its bound, a close line for every connect line, and the
// relay's close line; the relay must have stopped.
void checkLog(const Soak& soak, bool wine, SoakFindings& found);
