#include "relay_runner.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "workload.h"

namespace fs = std::filesystem;

namespace {

std::string programName(const RelayRun& run) {
  return run.wineRun.empty() ? run.name : run.name + ".exe";
}

}  // namespace

bool prepareRelay(RelayRun& run, const std::string& baseDir, int maxClients,
                  const std::string& extraSet, const std::string& extraDetail) {
  std::error_code error;
  fs::create_directories(baseDir, error);
  std::string pattern = baseDir + "/kestro-load-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  run.dir = fs::absolute(pattern).string();
  fs::copy_file(run.program, run.dir + "/" + programName(run), fs::copy_options::overwrite_existing,
                error);
  if (error) return false;
  if (run.port == 0) run.port = freeLoopbackPort();
  return writeWorkloadFiles(run.dir, run.name + ".ini", run.port, maxClients, extraSet,
                            extraDetail);
}

bool startRelay(RelayRun& run) {
  ProgramRun& process = run.process;
  process.program = run.dir + "/" + programName(run);
  process.wineRun = run.wineRun;
  process.workingDirectory = run.dir;
  process.outputDirectory = run.dir;
  process.closeOtherDescriptors = true;
  process.environment.clear();
  if (run.sendBuffer > 0) {
    process.environment.emplace_back("LD_PRELOAD", run.sendBufferShim);
    process.environment.emplace_back("KESTRO_SEND_BUFFER", std::to_string(run.sendBuffer));
  }
  return launchProgram(process);
}

bool relayAlive(RelayRun& run) { return programRunning(run.process); }

bool waitRelayListening(RelayRun& run, double timeoutSeconds) {
  // Let the relay take the probe in and close it before anything counts.
  return waitProgramListening(run.process, run.port, static_cast<int>(timeoutSeconds * 1000), 500);
}

int stopRelay(RelayRun& run, double timeoutSeconds) {
  // A relay that has already ended, or never started, gave no code of a close.
  if (run.process.pid <= 0) return -1;
  return stopProgram(run.process, programName(run), static_cast<int>(timeoutSeconds * 1000));
}

std::string relayLog(const RelayRun& run) {
  return readWholeFile(run.dir + "/" + run.name + ".log");
}
std::string relayOlderLog(const RelayRun& run) {
  return readWholeFile(run.dir + "/" + run.name + ".log.1");
}
std::string relayStderr(const RelayRun& run) { return readWholeFile(run.dir + "/stderr.txt"); }

void removeRelayDir(RelayRun& run) {
  if (run.keepDir || run.dir.empty()) return;
  std::error_code ignored;
  fs::remove_all(run.dir, ignored);
}

int countOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}
