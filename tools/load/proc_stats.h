// What /proc tells about another process: its CPU time two ways, its memory,
// its open descriptors and how often it went to sleep and woke.
#pragma once

#include <sys/types.h>

struct CpuSample {
  double wallSeconds = 0;      // CLOCK_MONOTONIC when sampled
  double tickSeconds = 0;      // utime + stime of /proc/PID/stat (clock-tick resolution)
  double onCpuSeconds = 0;     // sum of the first field of /proc/PID/task/*/schedstat (ns)
  long contextSwitches = 0;    // voluntary + involuntary, over all threads
  bool valid = false;
};

CpuSample sampleCpu(pid_t pid);

// VmHWM and VmRSS of /proc/PID/status in KiB; -1 when unreadable.
long peakRssKiB(pid_t pid);
long rssKiB(pid_t pid);

// Entries of /proc/PID/fd; -1 when unreadable.
int openFileCount(pid_t pid);
// Those of them that are sockets.
int openSocketCount(pid_t pid);

double monotonicSeconds();
void sleepSeconds(double seconds);
