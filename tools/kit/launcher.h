// The test kit's launcher: the relay program (or any program) started in a
// directory of its own, natively or, for the Windows program, through the
// Wine wrapper, and stopped the way its host stops it. The end-to-end suite
// and the load tool both start their relays through it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
  // What is started, and how.
  std::string program;  // the program's path
  std::string wineRun;  // empty: natively; else the Wine wrapper (cmake/wine-run.sh)
  std::vector<std::string> arguments;
  std::string workingDirectory;
  // stdout.txt and stderr.txt are made here, unless a descriptor of the
  // caller's takes the stream's place.
  std::string outputDirectory;
  int standardOutput = -1;
  int standardError = -1;
  bool closeStandardInput = false;
  // Nothing of the caller's but the three standard descriptors goes with it.
  bool closeOtherDescriptors = false;
  int descriptorLimit = 0;  // above 0: at most this many descriptors
  // Above -1: a network namespace's descriptor the program is started in
  // (a lab's), closed by the launch.
  int networkNamespace = -1;
  // The settings file the program reads; empty: the one beside it (its path
  // with ".ini" for ".exe", or ".ini" added), unless "--settings PATH" names it.
  std::string settingsPath;
  std::vector<std::string> unsetEnvironment;
  std::vector<std::pair<std::string, std::string>> environment;

  // While it runs: the process (under Wine, the Windows program's own, which
  // the Wine loader becomes); then its exit code (-1: it did not exit).
  pid_t pid = -1;
  int exitCode = -1;
};

// True when the program's settings have it ask the home router for its port
// ([set] upnp not 0) from where it would run: natively without a network
// namespace of its own, in the machine's own one, or under Wine (whose
// sockets its wineserver owns, wherever that runs). Router discovery and
// mapping never leave a lab, so such a program is never started.
bool wouldAskRouterOutsideLab(const ProgramRun& run);
// Forks and runs the program. False when no process could be made, or when
// wouldAskRouterOutsideLab refuses it (said on stderr).
bool launchProgram(ProgramRun& run);
// True while the program runs; once it has ended, its exit code is kept.
bool programRunning(ProgramRun& run);
// Waits for the program to end by itself; the exit code, or -1 on timeout.
int waitProgramExit(ProgramRun& run, int timeoutMs);
// The graceful close: SIGTERM natively, under Wine a taskkill of the image
// name (the name the program runs under, "kestro.exe"). Waits for the end;
// the exit code, or -1 when the program had to be killed.
int stopProgram(ProgramRun& run, const std::string& imageName, int timeoutMs);
// Kills a program that still runs, and waits for it.
void killProgram(ProgramRun& run);
// Waits until a connection to the port on 127.0.0.1 succeeds, then lets the
// program take that probe in and close it for settleMs. False on timeout or
// when the program ended first.
bool waitProgramListening(ProgramRun& run, int port, int timeoutMs, int settleMs);

// Runs a helper command (found on the PATH) to its end; its stdout, or empty.
// Its stderr is thrown away.
std::string runCommand(const std::vector<std::string>& argv);
// The bytes of a file, or empty when it cannot be read.
std::string readWholeFile(const std::string& path);

// The monotonic clock and a pause, in milliseconds.
long long steadyMilliseconds();
void pauseMilliseconds(int ms);
