// kestro-load: drives a relay with realistic traffic and says what it cost.
//
//   kestro-load measure --program build/posix/kestro --clients 200 [--rounds R]
//       starts the relay with real name tables, runs N clients against it,
//       then the same clients against the baseline server, and prints both
//       figures and their ratio; with R rounds the two take turns R times
//       (relay first in odd rounds, baseline first in even ones) and the
//       figures add up all of them, so a machine whose load drifts weighs on
//       both alike
//       --send-buffer BYTES gives every socket the relay accepts a send buffer
//       of that size (SO_SNDBUF's measure: 212992 is Debian's wmem_max), set
//       by an LD_PRELOAD library beside this program; --window-seconds S
//       measures S seconds rather than a number of ticks, for a relay that
//       falls behind; --wine WRAPPER runs the Windows program under Wine;
//       --report-bytes B pads every RO-GPS report to B bytes; --slow-readers N
//       makes N clients slow readers, each taking one message every 6 to 8
//       seconds (--slow-period MIN:MAX), from starts spread over the ticks,
//       with --slow-receive-buffer BYTES as their SO_RCVBUF; --warmup-seconds S
//       waits up to S seconds (30, under Wine 90) for every client's first full message
//   kestro-load attach --port P --pid PID --clients N
//       the same against a relay that is already running (no baseline)
//   kestro-load setup --program build/posix/kestro --clients N [--port P]
//       prepares a directory with the program, its settings and the tables
//       (for attach) and prints its path
//   kestro-load idle --program build/posix/kestro
//       the relay's wake-ups and CPU with no client at all
//   kestro-load soak --program build/posix/kestro [--wine cmake/wine-run.sh]
//       the chaos run; see soak.h
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "load_run.h"
#include "relay_runner.h"
#include "soak.h"

namespace {

struct Arguments {
  std::string mode;
  std::string program;
  std::string wineRun;
  std::string dir = "/tmp";
  int clients = 200;
  int ticks = 20;
  int rounds = 1;
  int port = 0;
  int pid = -1;
  int sendBuffer = 0;
  int reportBytes = 0;
  int slowReaders = 0;
  int slowReceiveBuffer = 0;
  double slowPeriodMin = 6, slowPeriodMax = 8;
  double windowSeconds = 0;
  double warmupSeconds = 0;
  double seconds = 10;
  unsigned seed = 1;
  bool baseline = true;
  bool keep = false;
  FamilyMix mix;
};

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: kestro-load measure --program PATH [--clients N] [--ticks T] [--rounds R]\n"
      "                           [--mix R:G:A] [--no-baseline] [--dir BASE] [--keep]\n"
      "                           [--send-buffer BYTES] [--window-seconds S] [--wine WRAPPER]\n"
      "                           [--report-bytes B] [--slow-readers N] [--slow-period MIN:MAX]\n"
      "                           [--slow-receive-buffer BYTES] [--warmup-seconds S]\n"
      "       kestro-load attach --port P --pid PID [--clients N] [--ticks T] [--mix R:G:A]\n"
      "       kestro-load setup --program PATH [--clients N] [--port P] [--dir BASE]\n"
      "       kestro-load idle --program PATH [--seconds S] [--dir BASE]\n"
      "       kestro-load soak --program PATH [--wine WRAPPER] [--seconds S] [--seed X]\n"
      "                        [--dir BASE] [--keep]\n");
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  if (argc < 2) usage();
  Arguments a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (option == "--program") a.program = value();
    else if (option == "--wine") a.wineRun = value();
    else if (option == "--dir") a.dir = value();
    else if (option == "--clients") a.clients = std::atoi(value());
    else if (option == "--ticks") a.ticks = std::atoi(value());
    else if (option == "--rounds") a.rounds = std::atoi(value());
    else if (option == "--port") a.port = std::atoi(value());
    else if (option == "--pid") a.pid = std::atoi(value());
    else if (option == "--seconds") a.seconds = std::atof(value());
    else if (option == "--send-buffer")
      a.sendBuffer = std::atoi(value());
    else if (option == "--window-seconds")
      a.windowSeconds = std::atof(value());
    else if (option == "--report-bytes")
      a.reportBytes = std::atoi(value());
    else if (option == "--slow-readers")
      a.slowReaders = std::atoi(value());
    else if (option == "--warmup-seconds")
      a.warmupSeconds = std::atof(value());
    else if (option == "--slow-receive-buffer")
      a.slowReceiveBuffer = std::atoi(value());
    else if (option == "--slow-period") {
      if (std::sscanf(value(), "%lf:%lf", &a.slowPeriodMin, &a.slowPeriodMax) != 2) usage();
    } else if (option == "--seed")
      a.seed = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
    else if (option == "--no-baseline") a.baseline = false;
    else if (option == "--keep") a.keep = true;
    else if (option == "--mix") {
      if (std::sscanf(value(), "%d:%d:%d", &a.mix.roGps, &a.mix.ragPos, &a.mix.acoNavi) != 3) usage();
    } else {
      usage();
    }
  }
  if (a.clients < 1 || a.ticks < 2 || a.rounds < 1 || a.slowReaders < 0 ||
      a.slowReaders >= a.clients || a.slowPeriodMin <= 0 || a.slowPeriodMax < a.slowPeriodMin)
    usage();
  return a;
}

// The LD_PRELOAD library that sizes the relay's send buffers: built beside
// this program.
std::string sendBufferShimPath() {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "libkestro-send-buffer.so";
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "libkestro-send-buffer.so";
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The runs of one server, added up over the rounds.
struct RunTotals {
  int runs = 0;
  int ticks = 0;
  double cpu = 0;      // schedstat on-CPU seconds in the windows
  double tickCpu = 0;  // utime + stime seconds
  double wall = 0;
  double entries = 0;
  long peakRssKiB = -1;
  long missed = 0, shortMessages = 0, malformed = 0, closed = 0;
  double jitterMaxMs = 0, jitterMeanSum = 0;
  long messages = 0, ticksSeen = 0, clients = 0;
  double gapMax = 0, gapSum = 0;
  long gapCount = 0;
  SizeStats sizes[5];
  long slowMessages = 0, slowAged = 0, slowClosed = 0;
  double slowAgeMax = 0, slowAgeSum = 0;
  long tcpMemPeakKiB = -1;
  bool clean = true;

  void add(const LoadResult& r) {
    ++runs;
    ticks += r.windowTicks;
    cpu += r.end.onCpuSeconds - r.start.onCpuSeconds;
    tickCpu += r.end.tickSeconds - r.start.tickSeconds;
    wall += r.wallSeconds();
    entries += r.entries;
    if (r.peakRssKiB > peakRssKiB) peakRssKiB = r.peakRssKiB;
    missed += r.missed;
    shortMessages += r.shortMessages;
    malformed += r.malformed;
    closed += r.closed;
    messages += r.messages;
    ticksSeen += r.ticksSeen;
    if (r.gapMax > gapMax) gapMax = r.gapMax;
    gapSum += r.gapSum;
    gapCount += r.gapCount;
    if (r.jitterMaxMs > jitterMaxMs) jitterMaxMs = r.jitterMaxMs;
    jitterMeanSum += r.jitterMeanMs;
    for (int form = 0; form < 5; ++form) sizes[form].add(r.sizes[form]);
    slowMessages += r.slowMessages;
    slowClosed += r.slowClosed;
    slowAged += r.slowAged;
    slowAgeSum += r.slowAgeSum;
    if (r.slowAgeMax > slowAgeMax) slowAgeMax = r.slowAgeMax;
    if (r.tcpMemPeakKiB > tcpMemPeakKiB) tcpMemPeakKiB = r.tcpMemPeakKiB;
    clean = clean && r.clean();
  }
  double cpuPerWallSecond() const { return wall > 0 ? cpu / wall : 0; }
  double tickCpuPerWallSecond() const { return wall > 0 ? tickCpu / wall : 0; }
  double entriesPerSecond() const { return wall > 0 ? entries / wall : 0; }
  double cpuMicrosPerEntry() const { return entries > 0 ? cpu * 1e6 / entries : 0; }
  // Messages each client got a second, and the ticks the relay ran a second
  // (the distinct messages its sampled clients got).
  double messagesPerClientSecond() const {
    return wall > 0 && clients > 0 ? static_cast<double>(messages) / clients / wall : 0;
  }
  double ticksPerSecond() const { return wall > 0 ? static_cast<double>(ticksSeen) / wall : 0; }
  double deliveryRatio() const {
    return ticksPerSecond() > 0 ? messagesPerClientSecond() / ticksPerSecond() : 0;
  }
  double gapRatio() const { return gapCount > 0 && gapSum > 0 ? gapMax / (gapSum / gapCount) : 0; }
};

void printRun(const char* name, const RunTotals& r) {
  std::printf("  %-9s CPU %.5f s/s (schedstat), %.5f s/s (utime+stime); %.3f us/entry; "
              "%.0f entries/s over %d ticks (%.2f s, %d run%s)\n",
              name, r.cpuPerWallSecond(), r.tickCpuPerWallSecond(), r.cpuMicrosPerEntry(),
              r.entriesPerSecond(), r.ticks, r.wall, r.runs, r.runs == 1 ? "" : "s");
  std::printf("  %-9s peak RSS %ld KiB; tick jitter max %.1f ms, mean %.1f ms; "
              "missed %ld, short %ld, malformed %ld\n",
              "", r.peakRssKiB, r.jitterMaxMs, r.runs > 0 ? r.jitterMeanSum / r.runs : 0, r.missed,
              r.shortMessages, r.malformed);
  static const char* const kForms[] = {"", "RO-GPS", "RagPos", "AcoNavi", "baseline"};
  std::printf(
      "  %-9s closed %ld; %.3f messages per client a second, %.3f ticks a second "
      "(delivery %.3f); gap max %.2f s, mean %.2f s (ratio %.2f)\n",
      "", r.closed, r.messagesPerClientSecond(), r.ticksPerSecond(), r.deliveryRatio(), r.gapMax,
      r.gapCount > 0 ? r.gapSum / r.gapCount : 0.0, r.gapRatio());
  if (r.slowMessages > 0)
    std::printf(
        "  %-9s slow readers: %ld messages taken, data as old as %.1f s (mean %.1f s) "
        "when taken; %ld of them closed\n",
        "", r.slowMessages, r.slowAgeMax, r.slowAged > 0 ? r.slowAgeSum / r.slowAged : 0.0,
        r.slowClosed);
  if (r.tcpMemPeakKiB >= 0)
    std::printf("  %-9s kernel TCP memory (all sockets) peak %ld KiB\n", "", r.tcpMemPeakKiB);
  std::printf("  %-9s message bytes:", "");
  for (int form = 1; form <= 4; ++form) {
    const SizeStats& s = r.sizes[form];
    if (s.count > 0)
      std::printf(" %s %.0f (min %ld, max %ld)", kForms[form], s.average(), s.min, s.max);
  }
  std::printf("\n");
}

// The relay under test and its exit: a clean close, and a close line for
// every connect line.
bool finishRelay(RelayRun& relay) {
  int code = stopRelay(relay);
  std::string log = relayLog(relay);
  int connects = countOccurrences(log, "クライアント接続(");
  int closes = countOccurrences(log, "クライアント終了(");
  bool ok = code == 0 && connects == closes;
  if (!ok)
    std::printf("  relay: exit code %d, %d connect lines, %d close lines\n", code, connects, closes);
  return ok;
}

// One run against a freshly started relay; false when it did not start or
// did not close cleanly.
bool runRelayOnce(const Arguments& a, LoadConfig config, RunTotals& totals) {
  RelayRun relay;
  relay.program = a.program;
  relay.wineRun = a.wineRun;
  relay.keepDir = a.keep;
  relay.sendBuffer = a.sendBuffer;
  relay.sendBufferShim = sendBufferShimPath();
  if (!prepareRelay(relay, a.dir, a.clients + 16) || !startRelay(relay) ||
      !waitRelayListening(relay, a.wineRun.empty() ? 30 : 90)) {
    std::fprintf(stderr, "kestro-load: the relay did not start\n%s", relayStderr(relay).c_str());
    stopRelay(relay);
    removeRelayDir(relay);
    return false;
  }
  config.port = relay.port;
  config.serverPid = relay.process.pid;
  config.baseline = false;
  totals.clients = config.clients;
  totals.add(runLoad(config));
  bool ok = finishRelay(relay);
  removeRelayDir(relay);
  return ok;
}

// One run against a freshly started baseline server; false when it did not
// start or a send did not take the whole message.
bool runBaselineOnce(LoadConfig config, RunTotals& totals) {
  pid_t pid;
  int port;
  if (!startBaselineServer(&pid, &port)) {
    std::fprintf(stderr, "kestro-load: the baseline server did not start\n");
    return false;
  }
  config.port = port;
  config.serverPid = pid;
  config.baseline = true;
  totals.clients = config.clients;
  totals.add(runLoad(config));
  long failures = stopBaselineServer(pid);
  if (failures != 0) std::printf("  baseline: %ld sends did not take the whole message\n", failures);
  return failures == 0;
}

int measure(const Arguments& a) {
  if (a.program.empty()) usage();
  LoadConfig config;
  config.clients = a.clients;
  config.mix = a.mix;
  config.windowTicks = a.ticks;
  config.windowSeconds = a.windowSeconds;
  config.reportBytes = a.reportBytes;
  config.slowReaders = a.slowReaders;
  config.slowPeriodMin = a.slowPeriodMin;
  config.slowPeriodMax = a.slowPeriodMax;
  config.slowReceiveBuffer = a.slowReceiveBuffer;
  if (!a.wineRun.empty()) config.warmupTimeout = 90;
  if (a.warmupSeconds > 0) config.warmupTimeout = a.warmupSeconds;

  RunTotals relayTotals, baseTotals;
  bool relayOk = true, baseOk = true;
  for (int round = 1; round <= a.rounds; ++round) {
    bool relayFirst = round % 2 == 1 || !a.baseline;
    if (relayFirst && !runRelayOnce(a, config, relayTotals)) relayOk = false;
    if (a.baseline && !runBaselineOnce(config, baseTotals)) baseOk = false;
    if (!relayFirst && !runRelayOnce(a, config, relayTotals)) relayOk = false;
    if (relayTotals.runs == 0) return 1;
  }

  std::printf("kestro-load: %d clients (mix %d:%d:%d), mutual connection on, real name tables\n",
              a.clients, a.mix.roGps, a.mix.ragPos, a.mix.acoNavi);
  printRun("relay", relayTotals);
  bool ok = relayOk && relayTotals.clean;

  if (a.baseline) {
    printRun("baseline", baseTotals);
    ok = ok && baseOk && baseTotals.clean;
    double ratio = baseTotals.cpuMicrosPerEntry() > 0
                       ? relayTotals.cpuMicrosPerEntry() / baseTotals.cpuMicrosPerEntry()
                       : 0;
    std::printf("  ratio     relay / baseline CPU per delivered entry: %.2f\n", ratio);
    std::printf(
        "RESULT clients=%d relay_us_per_entry=%.4f baseline_us_per_entry=%.4f ratio=%.3f "
        "relay_cpu_per_s=%.6f baseline_cpu_per_s=%.6f relay_peak_rss_kib=%ld "
        "entries_per_s=%.0f jitter_max_ms=%.1f missed=%ld short=%ld malformed=%ld "
        "rounds=%d clean=%d closed=%ld msgs_per_client_s=%.3f ticks_per_s=%.3f delivery=%.3f "
        "gap_ratio=%.2f\n",
        a.clients, relayTotals.cpuMicrosPerEntry(), baseTotals.cpuMicrosPerEntry(), ratio,
        relayTotals.cpuPerWallSecond(), baseTotals.cpuPerWallSecond(), relayTotals.peakRssKiB,
        relayTotals.entriesPerSecond(), relayTotals.jitterMaxMs,
        relayTotals.missed + baseTotals.missed,
        relayTotals.shortMessages + baseTotals.shortMessages,
        relayTotals.malformed + baseTotals.malformed, a.rounds, ok ? 1 : 0, relayTotals.closed,
        relayTotals.messagesPerClientSecond(), relayTotals.ticksPerSecond(),
        relayTotals.deliveryRatio(), relayTotals.gapRatio());
  } else {
    std::printf(
        "RESULT clients=%d relay_us_per_entry=%.4f relay_cpu_per_s=%.6f "
        "relay_peak_rss_kib=%ld entries_per_s=%.0f jitter_max_ms=%.1f missed=%ld short=%ld "
        "malformed=%ld rounds=%d clean=%d closed=%ld msgs_per_client_s=%.3f ticks_per_s=%.3f "
        "delivery=%.3f gap_ratio=%.2f send_buffer=%d slow_readers=%d slow_messages=%ld "
        "slow_age_max_s=%.1f slow_closed=%ld slow_receive_buffer=%d tcp_mem_peak_kib=%ld\n",
        a.clients, relayTotals.cpuMicrosPerEntry(), relayTotals.cpuPerWallSecond(),
        relayTotals.peakRssKiB, relayTotals.entriesPerSecond(), relayTotals.jitterMaxMs,
        relayTotals.missed, relayTotals.shortMessages, relayTotals.malformed, a.rounds, ok ? 1 : 0,
        relayTotals.closed, relayTotals.messagesPerClientSecond(), relayTotals.ticksPerSecond(),
        relayTotals.deliveryRatio(), relayTotals.gapRatio(), a.sendBuffer, a.slowReaders,
        relayTotals.slowMessages, relayTotals.slowAgeMax, relayTotals.slowClosed,
        a.slowReceiveBuffer, relayTotals.tcpMemPeakKiB);
  }
  return ok ? 0 : 1;
}

int attach(const Arguments& a) {
  if (a.port <= 0 || a.pid <= 0) usage();
  LoadConfig config;
  config.clients = a.clients;
  config.mix = a.mix;
  config.windowTicks = a.ticks;
  config.port = a.port;
  config.serverPid = a.pid;
  RunTotals r;
  r.clients = config.clients;
  r.add(runLoad(config));
  std::printf("kestro-load: %d clients against pid %d on port %d\n", a.clients, a.pid, a.port);
  printRun("relay", r);
  return r.clean ? 0 : 1;
}

int idle(const Arguments& a) {
  if (a.program.empty()) usage();
  RelayRun relay;
  relay.program = a.program;
  relay.keepDir = a.keep;
  if (!prepareRelay(relay, a.dir, 16) || !startRelay(relay) || !waitRelayListening(relay, 30)) {
    std::fprintf(stderr, "kestro-load: the relay did not start\n");
    stopRelay(relay);
    removeRelayDir(relay);
    return 1;
  }
  // Let the probe's close and the first ticks pass.
  sleepSeconds(2.0);
  CpuSample start = sampleCpu(relay.process.pid);
  sleepSeconds(a.seconds);
  CpuSample end = sampleCpu(relay.process.pid);
  bool ok = finishRelay(relay);
  removeRelayDir(relay);
  double wall = end.wallSeconds - start.wallSeconds;
  double wakeups = static_cast<double>(end.contextSwitches - start.contextSwitches) / wall;
  double cpu = (end.onCpuSeconds - start.onCpuSeconds) / wall;
  std::printf("kestro-load: idle relay over %.1f s: %.2f wake-ups per second, CPU %.5f%% of a core\n",
              wall, wakeups, cpu * 100.0);
  std::printf("RESULT idle_wakeups_per_s=%.3f idle_cpu_percent=%.5f\n", wakeups, cpu * 100.0);
  return ok && start.valid && end.valid ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a = parse(argc, argv);
  raiseOpenFileLimit();
  if (a.mode == "measure") return measure(a);
  if (a.mode == "attach") return attach(a);
  if (a.mode == "idle") return idle(a);
  if (a.mode == "setup") {
    if (a.program.empty()) usage();
    RelayRun relay;
    relay.program = a.program;
    relay.port = a.port;
    if (!prepareRelay(relay, a.dir, a.clients + 16)) return 1;
    std::printf("%s/kestro (port %d)\n", relay.dir.c_str(), relay.port);
    return 0;
  }
  if (a.mode == "soak") {
    SoakConfig config;
    config.program = a.program;
    config.wineRun = a.wineRun;
    config.dir = a.dir;
    config.seconds = a.seconds;
    config.seed = a.seed;
    config.keep = a.keep;
    return runSoak(config);
  }
  usage();
}
