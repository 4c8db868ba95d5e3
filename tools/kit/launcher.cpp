#include "kit/launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit/loopback.h"

long long steadyMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pauseMilliseconds(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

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
  if (child < 0) {
    close(pipeFds[0]);
    return out;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipeFds[0]);
  int status;
  waitpid(child, &status, 0);
  return out;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

std::string settingsFileOf(const ProgramRun& run) {
  for (size_t i = 0; i + 1 < run.arguments.size(); ++i)
    if (run.arguments[i] == "--settings") return run.arguments[i + 1];
  if (!run.settingsPath.empty()) return run.settingsPath;
  const std::string& program = run.program;
  if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0)
    return program.substr(0, program.size() - 3) + "ini";
  return program + ".ini";
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// [set] upnp as the relay reads a number: spaces, a sign, leading digits.
bool settingsAskRouter(const std::string& path) {
  // A FIFO or a device where the file should be (tests make them) is no
  // settings file to read, and reading one could wait for ever.
  struct stat look {};
  if (stat(path.c_str(), &look) != 0 || !S_ISREG(look.st_mode)) return false;
  std::istringstream lines(readWholeFile(path));
  std::string line;
  bool inSet = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (line[first] == '[') {
      size_t close = line.find(']', first);
      inSet =
          close != std::string::npos && lowered(line.substr(first + 1, close - first - 1)) == "set";
      continue;
    }
    size_t equals = line.find('=');
    if (!inSet || equals == std::string::npos) continue;
    std::string key = line.substr(first, equals - first);
    key.erase(key.find_last_not_of(" \t") + 1);
    if (lowered(key) != "upnp") continue;
    return std::atoi(line.c_str() + equals + 1) != 0;
  }
  return false;
}

// The launcher runs in the machine's network: a lab is any other namespace.
bool sameAsLaunchersNetwork(int networkNamespace) {
  struct stat given {};
  struct stat own {};
  if (fstat(networkNamespace, &given) != 0 || stat("/proc/self/ns/net", &own) != 0) return true;
  return given.st_ino == own.st_ino && given.st_dev == own.st_dev;
}

}  // namespace

bool wouldAskRouterOutsideLab(const ProgramRun& run) {
  if (!settingsAskRouter(settingsFileOf(run))) return false;
  return !run.wineRun.empty() || run.networkNamespace < 0 ||
         sameAsLaunchersNetwork(run.networkNamespace);
}

bool launchProgram(ProgramRun& run) {
  run.exitCode = -1;
  if (wouldAskRouterOutsideLab(run)) {
    std::fprintf(stderr, "launcher: refusing to start %s: upnp is on and it is in no lab\n",
                 run.program.c_str());
    if (run.networkNamespace >= 0) close(run.networkNamespace);
    run.networkNamespace = -1;
    return false;
  }
  run.pid = fork();
  if (run.pid != 0) {
    if (run.networkNamespace >= 0) close(run.networkNamespace);
    run.networkNamespace = -1;
    return run.pid > 0;
  }
  // The child: only calls that are safe after a fork, up to the exec.
  if (run.networkNamespace >= 0 && setns(run.networkNamespace, CLONE_NEWNET) != 0) _exit(127);
  if (chdir(run.workingDirectory.c_str()) != 0) _exit(127);
  int out = run.standardOutput;
  int err = run.standardError;
  if (out < 0)
    out = open((run.outputDirectory + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err < 0)
    err = open((run.outputDirectory + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  dup2(err, 2);
  if (run.closeStandardInput) close(0);
  if (run.closeOtherDescriptors)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (run.descriptorLimit > 0) {
    rlimit limit = {static_cast<rlim_t>(run.descriptorLimit),
                    static_cast<rlim_t>(run.descriptorLimit)};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  setpgid(0, 0);
  for (const std::string& name : run.unsetEnvironment) unsetenv(name.c_str());
  for (const auto& [name, value] : run.environment) setenv(name.c_str(), value.c_str(), 1);
  std::vector<std::string> words;
  if (!run.wineRun.empty()) words.push_back(run.wineRun);
  words.push_back(run.program);
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

bool programRunning(ProgramRun& run) {
  if (run.pid <= 0) return false;
  int status;
  if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.pid = -1;
    return false;
  }
  return true;
}

int waitProgramExit(ProgramRun& run, int timeoutMs) {
  long long end = steadyMilliseconds() + timeoutMs;
  while (steadyMilliseconds() < end) {
    if (!programRunning(run)) return run.exitCode;
    pauseMilliseconds(50);
  }
  return -1;
}

void killProgram(ProgramRun& run) {
  if (!programRunning(run)) return;
  kill(run.pid, SIGKILL);
  waitpid(run.pid, nullptr, 0);
  run.pid = -1;
}

int stopProgram(ProgramRun& run, const std::string& imageName, int timeoutMs) {
  if (!programRunning(run)) return run.exitCode;
  if (run.wineRun.empty())
    kill(run.pid, SIGTERM);
  else
    runCommand({run.wineRun, "taskkill", "/IM", imageName});
  int code = waitProgramExit(run, timeoutMs);
  if (code == -1) killProgram(run);
  return code;
}

bool waitProgramListening(ProgramRun& run, int port, int timeoutMs, int settleMs) {
  long long end = steadyMilliseconds() + timeoutMs;
  while (steadyMilliseconds() < end) {
    if (!programRunning(run)) return false;
    int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      pauseMilliseconds(settleMs);
      return true;
    }
    pauseMilliseconds(100);
  }
  return false;
}
