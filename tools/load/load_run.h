// One measured run: N loopback clients of a family mix against a server (the
// relay, or the load tool's own baseline server), each sending its report
// once a second, spread over the second, and reading every message.
#pragma once

#include <sys/types.h>

#include "kit/message_check.h"
#include "proc_stats.h"
#include "workload.h"

struct LoadConfig {
  int port = 0;
  pid_t serverPid = -1;
  int clients = 200;
  FamilyMix mix;
  bool baseline = false;     // the server speaks the baseline form to everybody
  int windowTicks = 20;      // ticks measured after the warm-up
  // Above 0: the window is this many seconds instead, and counts whatever
  // comes in it, for a relay that runs fewer ticks than one a second.
  double windowSeconds = 0;
  // Every sampleEvery-th client hashes each message it gets whole: the
  // distinct messages of a family are the ticks the relay ran.
  int sampleEvery = 50;
  double warmupTimeout = 30;
  // Above 0: every report is this long (RO-GPS texts padded).
  int reportBytes = 0;
  // This many clients read slowly: from a staggered start, each takes one
  // whole message, then reads nothing for slowPeriodMin to slowPeriodMax
  // seconds (its own period, spread over the range), and so on. They are
  // counted apart: their missed ticks are their own doing.
  int slowReaders = 0;
  double slowPeriodMin = 6;
  double slowPeriodMax = 8;
  // Above 0: the slow readers' SO_RCVBUF, fixed before they connect (left
  // alone, Linux grows the buffer of a tool that reads in bursts to megabytes).
  int slowReceiveBuffer = 0;
};

struct SizeStats {
  long count = 0;
  double total = 0;
  long min = 0;
  long max = 0;
  void add(long size);
  void add(const SizeStats& other);  // the sizes of both
  double average() const { return count > 0 ? total / static_cast<double>(count) : 0; }
};

struct LoadResult {
  bool connected = false;
  bool warmedUp = false;
  int windowTicks = 0;          // ticks the window covered
  CpuSample start, end;
  long peakRssKiB = -1;
  long messages = 0;            // whole messages received in the window
  double entries = 0;           // entries they carried
  double bytes = 0;
  long missed = 0;              // ticks a client got no message for
  long shortMessages = 0;       // whole, but with fewer entries than clients
  long malformed = 0;           // framing or entry count wrong
  double jitterMaxMs = 0;       // largest |interval - 1000 ms| between a client's messages
  double jitterMeanMs = 0;
  long closed = 0;              // clients the server closed
  double gapMax = 0;            // seconds between two messages of one client
  double gapSum = 0;
  long gapCount = 0;
  long ticksSeen = 0;           // distinct messages the sampled clients got, most of any family
  SizeStats sizes[5];           // by MessageForm
  long slowMessages = 0;        // whole messages the slow readers took in the window
  long slowClosed = 0;          // of the clients closed, the slow readers
  long slowAged = 0;            // of them, those whose first arrival at a sampled client is known
  double slowAgeMax = 0;        // seconds from that first arrival to the slow reader's
  double slowAgeSum = 0;
  long tcpMemPeakKiB = -1;      // the kernel's TCP memory (/proc/net/sockstat), peak

  double wallSeconds() const { return end.wallSeconds - start.wallSeconds; }
  double cpuPerWallSecond() const { return (end.onCpuSeconds - start.onCpuSeconds) / wallSeconds(); }
  double tickCpuPerWallSecond() const {
    return (end.tickSeconds - start.tickSeconds) / wallSeconds();
  }
  double entriesPerSecond() const { return entries / wallSeconds(); }
  double cpuMicrosPerEntry() const {
    return entries > 0 ? (end.onCpuSeconds - start.onCpuSeconds) * 1e6 / entries : 0;
  }
  // A timed window counts ticks a client skipped as missed, which a relay
  // that falls behind may do; a closed client or a message not whole is never clean.
  bool timed = false;
  bool clean() const {
    return warmedUp && closed == 0 && shortMessages == 0 && malformed == 0 && (timed || missed == 0);
  }
};

LoadResult runLoad(const LoadConfig& config);

// The baseline server in a child process: it reads each report into the
// client's slot of one pre-built message and sends that message with one
// send() per client per second. Returns false when it could not be started.
bool startBaselineServer(pid_t* pid, int* port);
// Ends it; the number of sends that did not take the whole message.
long stopBaselineServer(pid_t pid);
