// The Linux daemon: the same program as the Windows tray program, with the
// event loop in place of the hidden main window. It runs in the foreground,
// one relay per settings file (a service names the file). SIGTERM and SIGINT
// close it as the tray menu's exit command does; SIGHUP has it read its
// settings file again. It speaks the service manager's readiness protocol
// when NOTIFY_SOCKET is set, and copies its log to stderr for the journal
// when JOURNAL_STREAM is set or --log-stderr is given.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "platform/platform.h"
#include "platform/posix/console.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/router.h"
#include "relay/server.h"
#include "shell/command_line.h"
#include "shell/messages.h"
#include "shell/posix/host_settings.h"
#include "shell/posix/journal.h"
#include "shell/posix/notify.h"
#include "shell/posix/settings_watch.h"
#include "shell/posix/status_file.h"
#include "shell/program.h"
#include "support/result.h"
#include "support/version.h"

namespace {

// The daemon's process-wide state.
struct ShellState {
  char debugText[kDebugCopySize];  // the last tick's debug copy
  bool closing;                    // the close sequence has run
  bool statusShownThisTick;        // a status line went out since the last tick
  bool statusPending;              // the count changed since that line
  bool statusShown;                // any status line went out yet
  bool shownRunning;               // the running state the last line showed
  ReloadOutcome reload;            // the port served, and a refused reload's reason
};

ShellState shell;

// The tip's second line for the service manager's status, in UTF-8 and
// without the tip's indent: "稼働中(5963)3名", "停止中".
void notifyStatus(const char* tip) {
  const char* secondLine = std::strstr(tip, "\r\n");
  char state[128];
  shiftJisToUtf8(secondLine != nullptr ? secondLine + 2 : tip, state, sizeof state, true);
  // The router's line after the state, on the same line.
  for (char* end = std::strstr(state, "\r\n"); end != nullptr; end = std::strstr(end, "\r\n")) {
    end[0] = ' ';
    end[1] = ' ';
  }
  const char* shown = state;
  while (std::strncmp(shown, "\xE3\x80\x80", 3) == 0) shown += 3;  // the full-width space
  char message[512];
  if (shell.reload.refusal[0] != '\0')
    std::snprintf(message, sizeof message, "STATUS=%s / %s", shown, shell.reload.refusal);
  else
    std::snprintf(message, sizeof message, "STATUS=%s", shown);
  notifyStatusText(message);
}

// The port listened on: the loaded one until a reload moves the listener (a
// reload whose port could not be taken leaves the file's port in relayOptions).
uint16_t servedPort() {
  return shell.reload.servedPort != 0 ? shell.reload.servedPort : relayOptions.port;
}

// The tray icon's stand-in: a status line with the tip in UTF-8, and the
// same state for the service manager.
void writeStatusLine() {
  char tip[64];
  bool running = serverRunning();
  if (!running)
    std::snprintf(tip, sizeof tip, "%s", kTipStopped);
  else
    std::snprintf(tip, sizeof tip, kTipRunning, static_cast<int>(servedPort()),
                  server.connectedCount);
  // The router's line, while the relay asks it for the port.
  char routerLine[kRouterTipLineSize];
  routerTipLine(routerLine, sizeof routerLine);
  if (running && routerLine[0] != '\0')
    std::snprintf(tip + std::strlen(tip), sizeof tip - std::strlen(tip), "\r\n%s", routerLine);
  writeConsoleUnit(2, "tray: " + utf8Line(tip) + "\n");
  notifyStatus(tip);
  shell.statusShownThisTick = true;
  shell.statusPending = false;
  shell.statusShown = true;
  shell.shownRunning = running;
}

void showPendingStatus() {
  if (shell.statusPending) writeStatusLine();
}

}  // namespace

// A change of the running state is shown at once. Changes of the count make
// at most one line a tick: the first since the last tick at once, later ones
// wait for the tick and show the count then. Connection churn would
// otherwise write a line per connect and per close.
void updateTrayIcon() {
  if (!shell.statusShown || !shell.statusShownThisTick || serverRunning() != shell.shownRunning)
    writeStatusLine();
  else
    shell.statusPending = true;
}

void removeTrayIcon() {
  showPendingStatus();
  writeConsoleUnit(2, "tray: removed\n");
}

namespace {

int onSocketEvent(SocketHandle socket, int event) { return handleSocketEvent(socket, event); }

void onTimerTick() {
  shell.statusShownThisTick = false;
  // What stdout, stderr and the service manager could not take before.
  finishConsoleUnits();
  notifyKeptStates();
  showPendingStatus();
  journalTick();
  statusFileTick(servedPort());
  // No debug window here: in debug mode the copy goes to stdout, every tick,
  // as it is; a tick's copy that stdout cannot take is left out whole.
  if (!timerStep(true, shell.debugText)) return;
  writeConsoleUnit(1, shell.debugText, std::strlen(shell.debugText));
}

// The loop ends where the Windows program destroys its main window.
void onCloseRequest() {
  if (shell.closing) return;
  shell.closing = true;
  notifyStopping();
  closeSequence();
  quitEventLoop();
}

void onReloadRequest() {
  if (shell.closing) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  notifyReloading(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
  reloadSettings(shell.reload);
  // The port or the count may have changed, and the status may carry a refusal.
  writeStatusLine();
  notifyReady();
}

// No socket may be 0, which marks a free slot: descriptors 0 to 2 stay open.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// The version as a terminal shows it: the program's own text is Shift-JIS.
void printVersion() {
  std::printf("%s (%d.%d.%d)\n", utf8Line(kProgramTitle).c_str(), KESTRO_VERSION_MAJOR,
              KESTRO_VERSION_MINOR, KESTRO_VERSION_PATCH);
}

bool journalWanted(const CommandLine& command) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  return command.logToStderr || (stream != nullptr && stream[0] != '\0');
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardDescriptorsOpen();
  CommandLine command;
  if (parseCommandLine(argc, argv, &command) != kOk) {
    std::fprintf(stderr, "kestro: %s\n%s", command.error, kUsageText);
    return kExitUsageError;
  }
  if (command.action == kActionHelp) {
    std::fputs(kUsageText, stdout);
    return kExitClean;
  }
  if (command.action == kActionVersion) {
    printVersion();
    return kExitClean;
  }
  setProgramArguments(argc, argv);
  if (command.action == kActionCheck) return checkSettingsCommand(command.settingsPath);
  if (command.action == kActionInit)
    return initSettingsCommand(command.settingsPath, command.initPort);
  if (command.action == kActionStatus) {
    if (setSettingsPath(command.settingsPath) != kOk) {
      std::fprintf(stderr, "kestro: %s\n", utf8Line(kBoxSettingsPathTooLong).c_str());
      return kExitFailed;
    }
    return statusCommand(command.json);
  }

  if (journalWanted(command)) startProcessJournal();
  // An empty settings path from the command line: beside the program.
  if (startUpSequence(command.settingsPath) != kOk) return kExitFailed;

  // What creating the main window does on Windows.
  if (initEventLoop() != kOk) return kExitFailed;
  // Without notifications the name-table lookups ask the file system each
  // time, as they must then.
  watchSettingsFiles();
  // A host's edit made while the relay runs is neither lost nor taken blind.
  closeSettingsSave = saveSettingsAtClose;
  // The settings are not written back after a failed start.
  if (checkSettingsBeforeStart() != kOk || windowCreationSteps(nullptr) != kOk) {
    exitSequence();
    journalEnd();
    return kExitFailed;
  }
  shell.reload.servedPort = relayOptions.port;
  startStatusFile(servedPort());
  notifyReady();

  EventHandlers handlers = {onSocketEvent, onTimerTick, onCloseRequest, onReloadRequest};
  // A failed wait ends the loop as a failed GetMessage does: straight to the
  // exit sequence, and the end is no clean stop.
  int waited = runEventLoop(handlers);
  endStatusFile();
  exitSequence();
  journalEnd();
  // One last try for what the service manager has not taken; no waiting.
  notifyKeptStates();
  return waited == kOk ? kExitClean : kExitFailed;
}
