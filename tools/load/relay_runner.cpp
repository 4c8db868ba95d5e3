#include "relay_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "proc_stats.h"
#include "workload.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string programName(const RelayRun& run) { return run.wineRun.empty() ? run.name : run.name + ".exe"; }

// Runs a helper to its end, its output thrown away.
void runQuietly(const std::string& program, const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

}  // namespace

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

int connectLoopback(int port, int receiveBuffer, int maxSegment) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (maxSegment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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
  return writeWorkloadFiles(run.dir, run.name + ".ini", run.port, maxClients, extraSet, extraDetail);
}

bool startRelay(RelayRun& run) {
  const std::string exe = run.dir + "/" + programName(run);
  run.pid = fork();
  if (run.pid < 0) return false;
  if (run.pid == 0) {
    if (chdir(run.dir.c_str()) != 0) _exit(127);
    int out = open((run.dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((run.dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Nothing of ours but the three standard descriptors goes with it.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    setpgid(0, 0);
    if (run.sendBuffer > 0) {
      setenv("LD_PRELOAD", run.sendBufferShim.c_str(), 1);
      setenv("KESTRO_SEND_BUFFER", std::to_string(run.sendBuffer).c_str(), 1);
    }
    if (run.wineRun.empty())
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    else
      execl(run.wineRun.c_str(), run.wineRun.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return true;
}

bool relayAlive(RelayRun& run) {
  if (run.pid <= 0) return false;
  int status;
  if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
    run.pid = -1;
    return false;
  }
  return true;
}

bool waitRelayListening(RelayRun& run, double timeoutSeconds) {
  double end = monotonicSeconds() + timeoutSeconds;
  while (monotonicSeconds() < end) {
    if (!relayAlive(run)) return false;
    int fd = connectLoopback(run.port);
    if (fd >= 0) {
      close(fd);
      // Let the relay take the probe in and close it before anything counts.
      sleepSeconds(0.5);
      return true;
    }
    sleepSeconds(0.1);
  }
  return false;
}

int stopRelay(RelayRun& run, double timeoutSeconds) {
  if (run.pid <= 0) return -1;
  if (run.wineRun.empty())
    kill(run.pid, SIGTERM);
  else
    runQuietly(run.wineRun, {"taskkill", "/IM", programName(run)});
  double end = monotonicSeconds() + timeoutSeconds;
  while (monotonicSeconds() < end) {
    int status;
    pid_t done = waitpid(run.pid, &status, WNOHANG);
    if (done == run.pid) {
      run.pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    sleepSeconds(0.05);
  }
  kill(run.pid, SIGKILL);
  waitpid(run.pid, nullptr, 0);
  run.pid = -1;
  return -1;
}

std::string relayLog(const RelayRun& run) { return slurp(run.dir + "/" + run.name + ".log"); }
std::string relayOlderLog(const RelayRun& run) { return slurp(run.dir + "/" + run.name + ".log.1"); }
std::string relayStderr(const RelayRun& run) { return slurp(run.dir + "/stderr.txt"); }

void removeRelayDir(RelayRun& run) {
  if (run.keepDir || run.dir.empty()) return;
  std::error_code ignored;
  fs::remove_all(run.dir, ignored);
}

int countOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}
