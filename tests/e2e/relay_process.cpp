#include "e2e/relay_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sched.h>

#include "e2e/router_lab.h"
#include "platform/profile.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleepMs(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Runs a helper command to its end; its stdout, or empty.
std::string runCommand(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(pipeFds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipeFds[0]);
  int status;
  waitpid(child, &status, 0);
  return out;
}

}  // namespace

const ProgramUnderTest& programUnderTest() {
  static ProgramUnderTest program = [] {
    ProgramUnderTest p;
    const char* path = std::getenv("KESTRO_E2E_PROGRAM");
    p.program = path != nullptr ? path : "";
    const char* wine = std::getenv("KESTRO_E2E_WINE");
    p.wine = wine != nullptr && std::strcmp(wine, "1") == 0;
    const char* wineRun = std::getenv("KESTRO_E2E_WINE_RUN");
    p.wineRun = wineRun != nullptr ? wineRun : "";
    return p;
  }();
  return program;
}

// A port below the system's range for outgoing connections, so that no
// client socket of a test running beside this one is given it as its own
// end between this call and the relay's bind (a port the kernel chose with
// bind(0) comes from that range). Test processes running at once share
// the ports through lock files: a port is this process's while it holds the
// port's lock, until it ends.
int freePort() {
  int low = 32768;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int high = 0;
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  constexpr int kFirst = 10000;
  if (low <= kFirst + 1000) low = 32768;
  const int count = low - kFirst;
  static int next = static_cast<int>(getpid() % count);
  for (int tried = 0; tried < count; ++tried) {
    int port = kFirst + next;
    next = (next + 1) % count;
    std::string lockPath = "/tmp/kestro-test-port-" + std::to_string(port) + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      continue;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;  // the lock stays held
    close(lock);
  }
  return 0;
}

void RelayProcess::makeWorkingDirectory() {
  static int counter = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("kestro-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  dir_ = dir.string();
}

void RelayProcess::writeSettings(const std::string& settings) {
  if (settings.empty()) return;
  writeFile(settingsPath_, settings);
}

bool waitUntilPortFree(int port, int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  // Test runs of other checkouts on this machine want the same port, and a
  // free port can be taken between this look and the relay's bind: the port
  // is this process's once it holds the port's lock, until it ends.
  static int heldPort = -1;
  if (heldPort != port) {
    std::string lockPath = "/tmp/kestro-test-port-" + std::to_string(port) + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) return false;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      if (nowMs() >= end) {
        close(lock);
        return false;
      }
      sleepMs(200);
    }
    heldPort = port;
  }
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return true;
    if (nowMs() >= end) return false;
    sleepMs(200);
  }
}

RelayProcess::RelayProcess(const std::string& settings) {
  makeWorkingDirectory();
  workingDirectory_ = dir_;
  const ProgramUnderTest& p = programUnderTest();
  program_ = dir_ + (p.wine ? "/kestro.exe" : "/kestro");
  fs::copy_file(p.program, program_, fs::copy_options::overwrite_existing);
  settingsPath_ = dir_ + "/kestro.ini";
  writeSettings(settings);
}

RelayProcess::RelayProcess(const RelayLayout& layout, const std::string& settings)
    : program_(layout.program),
      arguments_(layout.arguments),
      settingsPath_(layout.settingsPath),
      workingDirectory_(layout.workingDirectory) {
  makeWorkingDirectory();
  if (workingDirectory_.empty()) workingDirectory_ = dir_;
  writeSettings(settings);
}

std::string RelayProcess::logPath() const {
  size_t size = settingsPath_.size();
  bool endsInIni = size >= 4 && settingsPath_.compare(size - 4, 4, ".ini") == 0;
  if (endsInIni || programUnderTest().wine) return settingsPath_.substr(0, size >= 3 ? size - 3 : 0) + "log";
  return settingsPath_ + ".log";
}

RelayProcess::~RelayProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Whether a settings file has the relay ask the home router for its port, read
// as the relay reads a number (leading digits, a sign).
bool asksTheRouter(const std::string& settingsPath) {
  return readProfileInt("set", "upnp", 0, settingsPath.c_str()) != 0;
}

void RelayProcess::start() {
  const ProgramUnderTest& p = programUnderTest();
  // Router discovery and mapping never leave a lab: a relay that would send
  // them is started only inside a namespace a LabNetwork of this process made.
  if (asksTheRouter(settingsPath_) && (!isLabNamespace(lab_) || p.wine)) {
    std::fprintf(stderr, "relay_process: refusing to start a relay with upnp on outside a lab\n");
    ADD_FAILURE() << "a relay with upnp on may only run inside a network lab";
    return;
  }
  int labFd = -1;
  if (!lab_.empty()) {
    labFd = open(("/var/run/netns/" + lab_).c_str(), O_RDONLY | O_CLOEXEC);
    if (labFd < 0 || !isLabNamespace(lab_)) {
      ADD_FAILURE() << "no lab namespace " << lab_;
      if (labFd >= 0) ::close(labFd);
      return;
    }
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (labFd >= 0 && setns(labFd, CLONE_NEWNET) != 0) _exit(127);
    if (chdir(workingDirectory_.c_str()) != 0) _exit(127);
    int out = open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(standardOutput_ >= 0 ? standardOutput_ : out, 1);
    dup2(standardError_ >= 0 ? standardError_ : err, 2);
    if (closeStandardInput_) ::close(0);
    if (descriptorLimit_ > 0) {
      rlimit limit = {static_cast<rlim_t>(descriptorLimit_), static_cast<rlim_t>(descriptorLimit_)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    setpgid(0, 0);
    // The service manager's variables only where a test gives them: a test
    // run from a service would otherwise pass its own on.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("JOURNAL_STREAM");
    for (const auto& [name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> words;
    if (p.wine) words.push_back(p.wineRun);
    words.push_back(program_);
    words.insert(words.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (labFd >= 0) ::close(labFd);
}

void RelayProcess::startWithoutStandardInput() {
  closeStandardInput_ = true;
  start();
}

void RelayProcess::signal(int number) {
  if (running()) kill(pid_, number);
}

bool RelayProcess::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

bool RelayProcess::waitListening(int port, int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  while (nowMs() < end) {
    if (!running()) return false;
    bool ok = false;
    auto probe = [&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
    };
    if (lab_.empty())
      probe();
    else
      LabNetwork::inside(lab_, probe);
    if (ok) {
      // That probe was a client too: let the relay log and drop it.
      sleepMs(300);
      return true;
    }
    sleepMs(100);
  }
  return false;
}

bool RelayProcess::waitForLog(const std::string& text, int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  while (nowMs() < end) {
    if (readLog().find(text) != std::string::npos) return true;
    if (!running()) return false;
    sleepMs(50);
  }
  return false;
}

bool RelayProcess::waitForStderr(const std::string& text, int count, int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  while (nowMs() < end) {
    if (countOf(stderrText(), text) >= count) return true;
    if (!running()) return false;
    sleepMs(50);
  }
  return false;
}

int RelayProcess::waitExit(int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  while (nowMs() < end) {
    if (!running()) return exitCode_;
    sleepMs(50);
  }
  return -1;
}

int RelayProcess::stop(int timeoutMs) {
  if (!running()) return exitCode_;
  const ProgramUnderTest& p = programUnderTest();
  if (p.wine)
    runCommand({p.wineRun, "taskkill", "/IM", "kestro.exe"});
  else
    kill(pid_, SIGTERM);
  int code = waitExit(timeoutMs);
  if (code == -1 && running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return code;
}

bool RelayProcess::answerMessageBox(const char* caption, int timeoutMs) {
  const ProgramUnderTest& p = programUnderTest();
  long long end = nowMs() + timeoutMs;
  if (!p.wine) {
    // The box is a line on stderr, "caption: text", answered at once.
    while (nowMs() < end) {
      if (stderrText().find(std::string(caption) + ": ") != std::string::npos) return true;
      sleepMs(50);
    }
    return false;
  }
  std::string pattern = std::string("^") + caption + "$";
  while (nowMs() < end) {
    // Only this relay's windows: Wine marks each with its process (the
    // loader keeps the pid it was started with), and other programs on the
    // display may show boxes of the same caption meanwhile.
    std::string ids = runCommand(
        {"xdotool", "search", "--all", "--pid", std::to_string(pid_), "--name", pattern});
    if (!ids.empty()) {
      std::string id = ids.substr(0, ids.find('\n'));
      runCommand({"xdotool", "key", "--window", id, "Return"});
      return true;
    }
    sleepMs(200);
  }
  return false;
}

std::string RelayProcess::readLog() const { return readFile(logPath()); }
std::string RelayProcess::readSettings() const { return readFile(settingsPath()); }
std::string RelayProcess::stderrText() const { return readFile(dir_ + "/stderr.txt"); }
std::string RelayProcess::stdoutText() const { return readFile(dir_ + "/stdout.txt"); }

TestClient::~TestClient() { close(); }

bool TestClient::connectTo(int port, int receiveBuffer, const char* fromAddress) {
  close();
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (fromAddress != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, fromAddress, &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return false;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    return false;
  }
  int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

int TestClient::receiveBufferSize() const {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) return 0;
  return bytes;
}

int TestClient::queuedBytes() const {
  int bytes = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &bytes) != 0) return 0;
  return bytes + static_cast<int>(pending_.size());
}

bool TestClient::sendBytes(const std::string& bytes) {
  return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
}

bool TestClient::readSome(std::string& into, int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[65536];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string TestClient::receiveBurst(int timeoutMs, int quietMs) {
  std::string out = std::move(pending_);
  pending_.clear();
  if (out.empty() && !readSome(out, timeoutMs)) return out;
  while (readSome(out, quietMs)) {
  }
  return out;
}

std::string TestClient::receiveRoGpsMessage(int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  for (;;) {
    size_t close = pending_.find('\x02');
    if (close != std::string::npos) {
      std::string message = pending_.substr(0, close + 1);
      pending_.erase(0, close + 1);
      return message;
    }
    long long left = end - nowMs();
    if (left <= 0 || !readSome(pending_, static_cast<int>(left))) return "";
  }
}

std::string TestClient::receiveRagPosMessage(int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  for (;;) {
    size_t separator = pending_.find('\x01');
    if (pending_.size() >= 2 && separator != std::string::npos) {
      size_t length = std::strtoul(pending_.c_str() + 2, nullptr, 10);
      if (pending_.size() >= separator + 1 + length) {
        std::string message = pending_.substr(0, separator + 1 + length);
        pending_.erase(0, separator + 1 + length);
        return message;
      }
    }
    long long left = end - nowMs();
    if (left <= 0 || !readSome(pending_, static_cast<int>(left))) return "";
  }
}

std::string TestClient::receiveAtMost(size_t most) {
  std::string out = std::move(pending_);
  pending_.clear();
  if (fd_ >= 0 && out.size() < most) {
    std::string buffer(most - out.size(), '\0');
    ssize_t n = recv(fd_, &buffer[0], buffer.size(), MSG_DONTWAIT);
    if (n > 0) out.append(buffer, 0, static_cast<size_t>(n));
  }
  if (out.size() > most) {
    pending_ = out.substr(most);
    out.resize(most);
  }
  return out;
}

bool TestClient::closedByPeer(int timeoutMs) {
  long long end = nowMs() + timeoutMs;
  while (fd_ >= 0) {
    long long left = end - nowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  return false;
}

void TestClient::closeGracefully(int timeoutMs) {
  if (fd_ < 0) return;
  shutdown(fd_, SHUT_WR);
  closedByPeer(timeoutMs);
  close();
}

void TestClient::reset() {
  if (fd_ < 0) return;
  linger abort = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void TestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

std::string iniValue(const std::string& path, const char* section, const char* key) {
  char out[512];
  readProfileText(section, key, "\x01missing", out, sizeof out, path.c_str());
  return out;
}
