// One measured run: N loopback clients of a family mix against a server (the
// relay, or the load tool's own baseline server), each sending its report
// once a second, spread over the second, and reading every message.
#pragma once

#include <sys/types.h>

#include "message_check.h"
#include "proc_stats.h"
#include "workload.h"

struct LoadConfig {
  int port = 0;
  pid_t serverPid = -1;
  int clients = 200;
  FamilyMix mix;
  bool baseline = false;     // the server speaks the baseline form to everybody
  int windowTicks = 20;      // ticks measured after the warm-up
  double warmupTimeout = 30;
};

struct SizeStats {
  long count = 0;
  double total = 0;
  long min = 0;
  long max = 0;
  void add(long size);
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
  SizeStats sizes[5];           // by MessageForm

  double wallSeconds() const { return end.wallSeconds - start.wallSeconds; }
  double cpuPerWallSecond() const { return (end.onCpuSeconds - start.onCpuSeconds) / wallSeconds(); }
  double tickCpuPerWallSecond() const {
    return (end.tickSeconds - start.tickSeconds) / wallSeconds();
  }
  double entriesPerSecond() const { return entries / wallSeconds(); }
  double cpuMicrosPerEntry() const {
    return entries > 0 ? (end.onCpuSeconds - start.onCpuSeconds) * 1e6 / entries : 0;
  }
  bool clean() const { return warmedUp && missed == 0 && shortMessages == 0 && malformed == 0; }
};

LoadResult runLoad(const LoadConfig& config);

// The baseline server in a child process: it reads each report into the
// client's slot of one pre-built message and sends that message with one
// send() per client per second. Returns false when it could not be started.
bool startBaselineServer(pid_t* pid, int* port);
// Ends it; the number of sends that did not take the whole message.
long stopBaselineServer(pid_t pid);
