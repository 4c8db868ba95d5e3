#include "soak_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proc_stats.h"

namespace {

// The log as the relay wrote it: the file moved aside at the bound, then the
// current one. Read again should the bound move the file meanwhile.
std::string wholeLog(const RelayRun& relay) {
  for (;;) {
    std::string older = relayOlderLog(relay);
    std::string current = relayLog(relay);
    if (relayOlderLog(relay).size() == older.size()) return older + current;
  }
}

}  // namespace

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
    *seen = openFileCount(soak.relay.process.pid);
    if (*seen == wanted) return true;
    if (monotonicSeconds() > end) return false;
    runQuiet(soak, 0.2);
  }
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

void checkDescriptorsBack(Soak& soak, SoakFindings& found) {
  bool filesBack = waitForFileCount(soak, found.baseFiles, 20, &found.filesAfter);
  found.check(filesBack, "open descriptors did not return to " + std::to_string(found.baseFiles) +
                             " (" + std::to_string(found.filesAfter) + ")");
  if (found.server <= 0) return;
  double end = monotonicSeconds() + 20;
  while ((found.serverFilesAfter = openSocketCount(found.server)) != found.baseServerFiles &&
         monotonicSeconds() < end)
    runQuiet(soak, 0.2);
  found.check(found.serverFilesAfter == found.baseServerFiles,
              "the wineserver's sockets did not return to " +
                  std::to_string(found.baseServerFiles) + " (" +
                  std::to_string(found.serverFilesAfter) + ")");
}

void checkLog(const Soak& soak, bool wine, SoakFindings& found) {
  // The log stays within its bound: at most one line past it in each file,
  // and the run passed it once, so the moved file still starts at the start.
  std::string older = relayOlderLog(soak.relay);
  std::string current = relayLog(soak.relay);
  const long long lineRoom = 256;
  found.check(static_cast<long long>(current.size()) <= kLogBound + lineRoom &&
                  static_cast<long long>(older.size()) <= kLogBound + lineRoom,
              "the log passed its bound");
  const bool logMoved = !older.empty();
  if (!wine) found.check(logMoved, "the churn did not take the log past its bound");
  found.check(
      !logMoved || older.compare(0, std::strlen(kProgramStartedLine), kProgramStartedLine) == 0,
      "the log passed its bound more than once: the lines counted are not all there");
  Counts final = logCounts(soak);
  found.check(final.connects == final.closes, "connect and close lines differ");
  found.check(current.find(kServerStoppedLine) != std::string::npos,
              "no server-stop line in the log");
  found.logLines = final;
  found.logSize = current.size();
  found.olderLogSize = older.size();
}
