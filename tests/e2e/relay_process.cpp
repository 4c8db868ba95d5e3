#include "e2e/relay_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sched.h>

#include "e2e/router_lab.h"
#include "kit/launcher.h"
#include "kit/loopback.h"
#include "kit/message_check.h"
#include "platform/profile.h"
#include "test_files.h"

namespace fs = std::filesystem;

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

int freePort() { return freeLoopbackPort(); }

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
  long long end = steadyMilliseconds() + timeoutMs;
  // Test runs of other checkouts on this machine want the same port, and a
  // free port can be taken between this look and the relay's bind: the port
  // is this process's once it holds the port's lock, until it ends.
  static int heldPort = -1;
  if (heldPort != port) {
    std::string lockPath = "/tmp/kestro-test-port-" + std::to_string(port) + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) return false;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      if (steadyMilliseconds() >= end) {
        close(lock);
        return false;
      }
      pauseMilliseconds(200);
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
    if (steadyMilliseconds() >= end) return false;
    pauseMilliseconds(200);
  }
}

RelayProcess::RelayProcess(const std::string& settings) : process_(std::make_unique<ProgramRun>()) {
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
      workingDirectory_(layout.workingDirectory),
      process_(std::make_unique<ProgramRun>()) {
  makeWorkingDirectory();
  if (workingDirectory_.empty()) workingDirectory_ = dir_;
  writeSettings(settings);
}

std::string RelayProcess::logPath() const {
  size_t size = settingsPath_.size();
  bool endsInIni = size >= 4 && settingsPath_.compare(size - 4, 4, ".ini") == 0;
  if (endsInIni || programUnderTest().wine)
    return settingsPath_.substr(0, size >= 3 ? size - 3 : 0) + "log";
  return settingsPath_ + ".log";
}

RelayProcess::~RelayProcess() {
  killProgram(*process_);
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void RelayProcess::start() {
  const ProgramUnderTest& p = programUnderTest();
  // A lab is only one a LabNetwork of this process made; whether a relay
  // that asks the router may start at all is the kit launcher's rule.
  int labFd = -1;
  if (!lab_.empty()) {
    labFd = open(("/var/run/netns/" + lab_).c_str(), O_RDONLY | O_CLOEXEC);
    if (labFd < 0 || !isLabNamespace(lab_)) {
      ADD_FAILURE() << "no lab namespace " << lab_;
      if (labFd >= 0) ::close(labFd);
      return;
    }
  }
  ProgramRun& run = *process_;
  run.program = program_;
  run.wineRun = p.wine ? p.wineRun : "";
  run.arguments = arguments_;
  run.workingDirectory = workingDirectory_;
  run.outputDirectory = dir_;
  run.standardOutput = standardOutput_;
  run.standardError = standardError_;
  run.closeStandardInput = closeStandardInput_;
  run.descriptorLimit = descriptorLimit_;
  // The service manager's variables only where a test gives them: a test
  // run from a service would otherwise pass its own on.
  run.unsetEnvironment = {"NOTIFY_SOCKET", "JOURNAL_STREAM"};
  run.environment = environment_;
  run.networkNamespace = labFd;
  run.settingsPath = settingsPath_;
  // Refused where it would ask a router outside a lab (said on stderr).
  if (!launchProgram(run)) ADD_FAILURE() << "the relay was not started";
}

void RelayProcess::startWithoutStandardInput() {
  closeStandardInput_ = true;
  start();
}

void RelayProcess::signal(int number) {
  if (running()) kill(process_->pid, number);
}

bool RelayProcess::running() { return programRunning(*process_); }

bool RelayProcess::waitListening(int port, int timeoutMs) {
  if (lab_.empty()) {
    // The probe is a client too: the relay is given time to log and drop it.
    return waitProgramListening(*process_, port, timeoutMs, 300);
  }
  // A relay in a lab listens in the lab's namespace: the probe is made there.
  long long end = steadyMilliseconds() + timeoutMs;
  while (steadyMilliseconds() < end) {
    if (!running()) return false;
    bool ok = false;
    LabNetwork::inside(lab_, [&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
    });
    if (ok) {
      pauseMilliseconds(300);
      return true;
    }
    pauseMilliseconds(100);
  }
  return false;
}

bool RelayProcess::waitForLog(const std::string& text, int timeoutMs) {
  long long end = steadyMilliseconds() + timeoutMs;
  while (steadyMilliseconds() < end) {
    if (readLog().find(text) != std::string::npos) return true;
    if (!running()) return false;
    pauseMilliseconds(50);
  }
  return false;
}

bool RelayProcess::waitForStderr(const std::string& text, int count, int timeoutMs) {
  long long end = steadyMilliseconds() + timeoutMs;
  while (steadyMilliseconds() < end) {
    if (countOf(stderrText(), text) >= count) return true;
    if (!running()) return false;
    pauseMilliseconds(50);
  }
  return false;
}

int RelayProcess::waitExit(int timeoutMs) { return waitProgramExit(*process_, timeoutMs); }

int RelayProcess::stop(int timeoutMs) { return stopProgram(*process_, "kestro.exe", timeoutMs); }

bool RelayProcess::answerMessageBox(const char* caption, int timeoutMs) {
  const ProgramUnderTest& p = programUnderTest();
  long long end = steadyMilliseconds() + timeoutMs;
  if (!p.wine) {
    // The box is a line on stderr, "caption: text", answered at once.
    while (steadyMilliseconds() < end) {
      if (stderrText().find(std::string(caption) + ": ") != std::string::npos) return true;
      pauseMilliseconds(50);
    }
    return false;
  }
  std::string pattern = std::string("^") + caption + "$";
  while (steadyMilliseconds() < end) {
    // Only this relay's windows: Wine marks each with its process (the
    // loader keeps the pid it was started with), and other programs on the
    // display may show boxes of the same caption meanwhile.
    std::string ids = runCommand(
        {"xdotool", "search", "--all", "--pid", std::to_string(process_->pid), "--name", pattern});
    if (!ids.empty()) {
      std::string id = ids.substr(0, ids.find('\n'));
      runCommand({"xdotool", "key", "--window", id, "Return"});
      return true;
    }
    pauseMilliseconds(200);
  }
  return false;
}

std::string RelayProcess::readLog() const { return readWholeFile(logPath()); }
std::string RelayProcess::readSettings() const { return readWholeFile(settingsPath()); }
std::string RelayProcess::stderrText() const { return readWholeFile(dir_ + "/stderr.txt"); }
std::string RelayProcess::stdoutText() const { return readWholeFile(dir_ + "/stdout.txt"); }

TestClient::~TestClient() { close(); }

bool TestClient::connectTo(int port, int receiveBuffer, const char* fromAddress) {
  close();
  fd_ = connectLoopback(port, receiveBuffer, 0, fromAddress);
  if (fd_ < 0) return false;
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
  return fd_ >= 0 &&
         send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool TestClient::readSome(std::string& into, int timeoutMs) {
  return receiveSome(fd_, into, timeoutMs);
}

std::string TestClient::receiveBurst(int timeoutMs, int quietMs) {
  std::string out = std::move(pending_);
  pending_.clear();
  if (out.empty() && !readSome(out, timeoutMs)) return out;
  while (readSome(out, quietMs)) {
  }
  return out;
}

namespace {

// The next whole message of the form in `pending`, reading more into it from
// the socket as it comes; empty on timeout.
std::string takeFramed(MessageForm form, int fd, std::string& pending, int timeoutMs) {
  long long end = steadyMilliseconds() + timeoutMs;
  for (;;) {
    size_t length = framedLength(form, pending.data(), pending.size());
    if (length > 0) {
      std::string message = pending.substr(0, length);
      pending.erase(0, length);
      return message;
    }
    long long left = end - steadyMilliseconds();
    if (left <= 0 || !receiveSome(fd, pending, static_cast<int>(left))) return "";
  }
}

}  // namespace

std::string TestClient::receiveRoGpsMessage(int timeoutMs) {
  return takeFramed(kFormRoGps, fd_, pending_, timeoutMs);
}

std::string TestClient::receiveRagPosMessage(int timeoutMs) {
  return takeFramed(kFormRagPos, fd_, pending_, timeoutMs);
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
  long long end = steadyMilliseconds() + timeoutMs;
  while (fd_ >= 0) {
    long long left = end - steadyMilliseconds();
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
