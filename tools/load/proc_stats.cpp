/*
 * Reads the counters of one process out of /proc, and supplies the clock and the sleep used by the
 * code that runs the relay. Each call opens, reads and closes what it needs, so no state is kept
 * between calls; an entry that cannot be read shows as -1, or as a sample whose valid stays false.
 * The CPU and switch figures are totals, so a rate comes from the difference of two samples over
 * the difference of their wallSeconds.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool readSmallFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char buffer[4096];
  out.clear();
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return true;
}

long statusField(pid_t pid, const char* name) {
  std::string text;
  if (!readSmallFile("/proc/" + std::to_string(pid) + "/status", text)) return -1;
  std::string key = std::string("\n") + name + ":";
  size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

// Gives 0 where statusField gives -1, because the result is added to a sum: a thread that ended
// since it was listed then adds nothing.
long statusFieldOfTask(const std::string& taskDir, const char* name) {
  std::string text;
  if (!readSmallFile(taskDir + "/status", text)) return 0;
  // The newline ties the key to the start of a line; without it "voluntary_ctxt_switches:" would
  // also match inside the "nonvoluntary" line.
  std::string key = std::string("\n") + name + ":";
  size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

double monotonicSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleepSeconds(double seconds) {
  if (seconds <= 0) return;
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  // A signal ends nanosleep early with the time left written to t, so the loop sleeps just the
  // rest.
  while (nanosleep(&t, &t) != 0) {
  }
}

CpuSample sampleCpu(pid_t pid) {
  CpuSample sample;
  sample.wallSeconds = monotonicSeconds();
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!readSmallFile(base + "/stat", stat)) return sample;
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return sample;
  // Skips the parenthesis and the blank: "7 (a) b) S 1" leaves "S 1", the last ')' being the one
  // that ends the name.
  const char* p = stat.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  char state;
  if (std::sscanf(p, "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &utime,
                  &stime) != 3)
    return sample;
  sample.tickSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));

  DIR* tasks = opendir((base + "/task").c_str());
  if (tasks == nullptr) return sample;
  // Both sums below take in the threads listed at this moment, while the ticks from stat also hold
  // the time of threads that have ended.
  unsigned long long onCpu = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string taskDir = base + "/task/" + entry->d_name;
    std::string schedstat;
    if (readSmallFile(taskDir + "/schedstat", schedstat))
      onCpu += std::strtoull(schedstat.c_str(), nullptr, 10);
    sample.contextSwitches += statusFieldOfTask(taskDir, "voluntary_ctxt_switches") +
                              statusFieldOfTask(taskDir, "nonvoluntary_ctxt_switches");
  }
  closedir(tasks);
  sample.onCpuSeconds = static_cast<double>(onCpu) * 1e-9;
  sample.valid = true;
  return sample;
}

long peakRssKiB(pid_t pid) { return statusField(pid, "VmHWM"); }
long rssKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

int openSocketCount(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // A socket's link reads "socket:[inode]", so its first seven characters decide, and a longer
    // path cut at 63 bytes does no harm.
    ssize_t n = readlink((base + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "socket:", 7) == 0) ++count;
  }
  closedir(dir);
  return count;
}

int openFileCount(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}
