// Starting the relay program for a run: a directory of its own holding a copy
// of the program, its settings file and the map tables; the Linux daemon runs
// natively, the Windows program through the Wine wrapper (the test kit's
// launcher does the starting and stopping).
#pragma once

#include <string>

#include "kit/launcher.h"
#include "kit/loopback.h"

struct RelayRun {
  std::string program;  // the built program to copy
  std::string wineRun;  // empty: native; else the Wine wrapper (cmake/wine-run.sh)
  std::string dir;      // the run's directory
  int port = 0;
  ProgramRun process;  // its pid: the relay (under Wine: the Windows process)
  // Above 0: every socket the relay accepts gets a send buffer of this many
  // bytes (SO_SNDBUF's measure), through the LD_PRELOAD library sendBufferShim.
  int sendBuffer = 0;
  std::string sendBufferShim;
  bool keepDir = false;
  // The copy's name (with ".exe" under Wine) and its settings file's (with
  // ".ini"): a second relay of another name is left alone by a close under
  // Wine, which goes by the name.
  std::string name = "kestro";
};

// Creates the directory (under baseDir), copies the program and writes the
// workload's settings and tables for `maxClients` slots. False on failure.
bool prepareRelay(RelayRun& run, const std::string& baseDir, int maxClients,
                  const std::string& extraSet = "", const std::string& extraDetail = "");
// Starts the program; its stdout and stderr go to files in the directory.
bool startRelay(RelayRun& run);
// Waits until a connection to the port succeeds (the probe connection is
// closed at once). False on timeout or when the program ended.
bool waitRelayListening(RelayRun& run, double timeoutSeconds);
bool relayAlive(RelayRun& run);
// The graceful close (SIGTERM, or taskkill under Wine); the exit code, or -1
// when the program had to be killed.
int stopRelay(RelayRun& run, double timeoutSeconds = 30);
std::string relayLog(const RelayRun& run);
// The log file the relay moved aside at its size bound (kestro.log.1); empty
// when there is none.
std::string relayOlderLog(const RelayRun& run);
std::string relayStderr(const RelayRun& run);
void removeRelayDir(RelayRun& run);

// Occurrences of `needle` in `text`.
int countOccurrences(const std::string& text, const std::string& needle);
