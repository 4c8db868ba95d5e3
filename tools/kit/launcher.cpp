#include "kit/launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

bool launchProgram(ProgramRun& run) {
  run.exitCode = -1;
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
