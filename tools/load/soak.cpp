#include "soak.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "proc_stats.h"
#include "relay_runner.h"
#include "soak_state.h"

namespace {

// Stops what started and says why the run could not begin.
int failToStart(Soak& soak, const char* what, const std::string& detail) {
  std::printf("FAIL: %s\n%s", what, detail.c_str());
  stopHolders(soak);
  stopRelay(soak.relay);
  removeRelayDir(soak.relay);
  return 1;
}

// The relay, its descriptor counts before the run, the second relay and the
// well-behaved clients. 0 when all are up, else the run's exit code.
int startSoak(Soak& soak, SoakFindings& found, bool wine) {
  const SoakConfig& config = soak.config;
  soak.relay.program = config.program;
  soak.relay.wineRun = config.wineRun;
  soak.relay.keepDir = config.keep;
  if (!prepareRelay(soak.relay, config.dir, kTableSize, "logmax=1\r\n") || !startRelay(soak.relay) ||
      !waitRelayListening(soak.relay, wine ? 90 : 30))
    return failToStart(soak, "the relay did not start", relayStderr(soak.relay));
  sleepSeconds(1.0);
  found.baseFiles = openFileCount(soak.relay.process.pid);
  found.server = wine ? wineServerPid() : -1;
  found.baseServerFiles = found.server > 0 ? openSocketCount(found.server) : -1;
  // Started after the counts: it is stopped again before they are taken at the end.
  found.holdersWanted = config.seconds >= kHolderRunSeconds;
  if (found.holdersWanted && !startHolders(soak, wine))
    return failToStart(soak, "the second relay (a small table) did not start",
                       relayStderr(soak.holding.relay));
  if (wine && found.server <= 0)
    std::printf("  (no wineserver of the prefix found: its descriptors are not counted)\n");
  soak.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (!connectGoodClients(soak, monotonicSeconds())) {
    std::printf("FAIL: a well-behaved client could not connect\n");
    stopRelay(soak.relay);
    return 1;
  }
  if (!connectSlowReader(soak, monotonicSeconds())) {
    std::printf("FAIL: the slow reader could not connect\n");
    stopRelay(soak.relay);
    return 1;
  }
  runQuiet(soak, 3.5);
  return 0;
}

// Connections that come and go at once, due by `nextChurn`: two log lines each.
void churn(Soak& soak, double now, double rate, double& nextChurn) {
  for (int burst = 0; now >= nextChurn && burst < 20; ++burst) {
    int fd = connectLoopback(soak.relay.port);
    if (fd >= 0) {
      shutdown(fd, SHUT_WR);
      close(fd);
      ++soak.churned;
    }
    nextChurn += 1.0 / rate;
  }
}

// The chaos, with the resident set sampled every second. Ends at chaosEnd or
// when the relay does.
void runChaos(Soak& soak, SoakFindings& found, bool wine, double start, double chaosEnd) {
  const SoakConfig& config = soak.config;
  const double warmUpEnd = start + std::fmax(10.0, config.seconds * 0.2);
  double nextSpawn = start, nextDeaf = start + 2, nextIdle = start + 1, nextSample = start;
  // Enough churn to pass the log bound once in the run, where the program can take it.
  found.churnRate = std::fmin(wine ? kMaxChurnRateWine : kMaxChurnRate,
                              kChurnLogTarget / kChurnLineBytes / config.seconds);
  double nextChurn = start;
  if (!wine) {
    soak.fifo.table = soak.relay.dir + "/map_to_local.ini";
    soak.fifo.at = start + config.seconds * 0.4;
    soak.fifo.until = soak.fifo.at + std::fmin(10.0, config.seconds * 0.1);
  }
  // Idle connections come on their own schedule, not from this pick.
  static const int kWeights[kActorKinds] = {4, 3, 2, 3, 5, 2, 3, 2, 0};
  std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
  double now;
  while ((now = monotonicSeconds()) < chaosEnd) {
    sendGoodReports(soak, now);
    serveSlowReader(soak, now);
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
    churn(soak, now, found.churnRate, nextChurn);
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
      long rss = rssKiB(soak.relay.process.pid);
      found.rssLast = rss;
      if (now >= warmUpEnd) {
        if (found.rssAtWarmUp < 0) found.rssAtWarmUp = rss;
        if (rss > found.rssMax) found.rssMax = rss;
      }
      nextSample = now + 1.0;
    }
    if (!relayAlive(soak.relay)) break;
  }
  for (Actor& actor : soak.actors)
    if (!actor.done) closeActor(soak, actor, actor.index % 2 == 0);
  swapTableForFifo(soak.fifo, 1e300);
}

// After the chaos: the relay still serves, every client leaves, and the
// relay closes. Returns the relay's exit code (-1: it had ended).
int finishSoak(Soak& soak, SoakFindings& found, bool wine, double chaosEnd) {
  checkHolders(soak, wine, found);
  checkActors(soak, chaosEnd, found);
  bool alive = relayAlive(soak.relay);
  found.check(alive, "the relay ended during the run");
  if (alive) {
    // Only the well-behaved clients and the slow reader remain.
    found.check(waitForOpenClients(soak, kWellBehaved + 1, 20),
                "the log does not show every chaos client closed");
    found.served = servesNewClient(soak);
    found.check(found.served, "a new client was not served after the run");
    waitForOpenClients(soak, kWellBehaved + 1, 10);
    found.filesWithGood = openFileCount(soak.relay.process.pid);
    if (found.server > 0) found.serverFilesWithGood = openSocketCount(found.server);
  }
  checkGoodClients(soak, found);
  checkSlowReader(soak, found);
  closeGoodClients(soak);
  closeSlowReader(soak);
  if (alive) {
    found.check(waitForOpenClients(soak, 0, 20), "the log does not show every client closed");
    checkDescriptorsBack(soak, found);
  }
  long growth = found.rssLast - found.rssAtWarmUp;
  long peakGrowth = found.rssMax - found.rssAtWarmUp;
  found.check(found.rssAtWarmUp > 0 && growth <= soak.config.rssGrowthKiB &&
                  peakGrowth <= soak.config.rssGrowthKiB,
              "resident memory grew after the warm-up");
  stopHolders(soak);
  int exitCode = alive ? stopRelay(soak.relay) : -1;
  found.check(soak.fifo.at < 0 || (soak.fifo.done && !soak.fifo.failed),
              "the map table could not be swapped for a FIFO and back");
  found.check(exitCode == 0,
              "the relay did not close cleanly (exit code " + std::to_string(exitCode) + ")");
  checkLog(soak, wine, found);
  return exitCode;
}

// The run's figures, then PASS or each failure. The run's exit code.
int reportSoak(Soak& soak, const SoakFindings& found) {
  const SoakConfig& config = soak.config;
  std::printf("  chaos clients:");
  for (int k = 0; k < kActorKinds; ++k) std::printf(" %s %ld", kActorNames[k], soak.started[k]);
  std::printf(", churn %ld (%.0f a second)\n", soak.churned, found.churnRate);
  std::printf("  idle connections closed by the relay: %d, after %.1f to %.1f s\n",
              found.idleClosed, found.idleClosed > 0 ? found.idleFirst : 0.0, found.idleLast);
  std::printf("  log: %d connect lines, %d close lines, %d failed sends; kestro.log %zu bytes, "
              "kestro.log.1 %zu bytes (bound %lld)\n",
              found.logLines.connects, found.logLines.closes, found.logLines.sendFailures,
              found.logSize, found.olderLogSize, kLogBound);
  std::printf("  open descriptors: %d before, %d with the well-behaved clients, %d after\n",
              found.baseFiles, found.filesWithGood, found.filesAfter);
  if (found.server > 0)
    std::printf("  wineserver sockets: %d before, %d with the well-behaved clients, %d after\n",
                found.baseServerFiles, found.serverFilesWithGood, found.serverFilesAfter);
  std::printf("  resident set: %ld KiB at warm-up end, %ld KiB peak after it, %ld KiB at the end "
              "(allowed growth %ld KiB)\n",
              found.rssAtWarmUp, found.rssMax, found.rssLast, config.rssGrowthKiB);
  std::printf("  new client served after the run: %s\n", found.served ? "yes" : "no");
  if (found.holdersWanted)
    std::printf("  full table of %d report-once holders: the party was served after %.1f s, %d "
                "holder(s) gave up a slot\n",
                kHolderTable, found.partyServedAfter, found.holdersClosed);
  else
    std::printf("  full table of report-once holders: not run (fewer than %.0f s of chaos)\n",
                kHolderRunSeconds);
  std::printf("  reports sent in pieces: %ld listed of %ld finished, %ld closed by the relay\n",
              found.splitFinished - found.splitUnlisted, found.splitFinished, found.splitClosed);
  if (soak.fifo.at >= 0)
    std::printf("  map table swapped for a FIFO for %.1f s\n", soak.fifo.until - soak.fifo.at);
  if (soak.epoll >= 0) close(soak.epoll);
  if (found.failures.empty()) {
    std::printf("PASS\n");
    removeRelayDir(soak.relay);
    return 0;
  }
  for (const std::string& f : found.failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("  (relay directory kept: %s)\n", soak.relay.dir.c_str());
  return 1;
}

}  // namespace

int runSoak(const SoakConfig& config) {
  if (config.program.empty()) return 2;
  Soak soak(config);
  SoakFindings found;
  const bool wine = !config.wineRun.empty();
  std::printf("kestro-load soak: %s%s, %.0f s, seed %u\n", config.program.c_str(),
              wine ? " under Wine" : "", config.seconds, config.seed);
  std::fflush(stdout);
  if (int failed = startSoak(soak, found, wine)) return failed;
  const double start = monotonicSeconds();
  const double chaosEnd = start + config.seconds;
  runChaos(soak, found, wine, start, chaosEnd);
  finishSoak(soak, found, wine, chaosEnd);
  return reportSoak(soak, found);
}
