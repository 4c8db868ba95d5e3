// The Linux daemon: the same program as the Windows tray program, with the
// event loop in place of the hidden main window. It runs in the foreground;
// its only option names the settings file (a service runs one relay per
// settings file). SIGTERM, SIGINT and SIGHUP close it as the tray menu's exit
// command does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/server.h"
#include "shell/command_line.h"
#include "shell/messages.h"
#include "shell/program.h"
#include "support/result.h"
#include "support/version.h"

namespace {

// The daemon's process-wide state.
struct ShellState {
  char debugText[kDebugCopySize];  // the last tick's debug copy
  bool closing;                    // the close sequence has run
  bool statusShownThisTick;        // a status line went out since the last tick
  bool statusPending;              // the state changed since that line
};

ShellState shell;

// The tray icon's stand-in: a status line with the tip in UTF-8.
void writeStatusLine() {
  char tip[64];
  if (!serverRunning())
    std::snprintf(tip, sizeof tip, "%s", kTipStopped);
  else
    std::snprintf(tip, sizeof tip, kTipRunning, static_cast<int>(relayOptions.port),
                  server.connectedCount);
  char line[256];
  shiftJisToUtf8(tip, line, sizeof line, true);
  std::fprintf(stderr, "tray: %s\n", line);
  std::fflush(stderr);
  shell.statusShownThisTick = true;
  shell.statusPending = false;
}

void showPendingStatus() {
  if (shell.statusPending) writeStatusLine();
}

}  // namespace

// At most one status line a tick: the first change since the last tick is
// shown at once, later ones wait for the tick and show the state then.
// Connection churn would otherwise write a line per connect and per close.
void updateTrayIcon() {
  if (shell.statusShownThisTick)
    shell.statusPending = true;
  else
    writeStatusLine();
}

void removeTrayIcon() {
  showPendingStatus();
  std::fprintf(stderr, "tray: removed\n");
}

namespace {

int onSocketEvent(SocketHandle socket, int event) { return handleSocketEvent(nullptr, socket, event); }

void onTimerTick() {
  shell.statusShownThisTick = false;
  showPendingStatus();
  // No debug window here: in debug mode the copy goes to stdout, every tick,
  // as it is.
  if (!timerStep(true, shell.debugText)) return;
  std::fwrite(shell.debugText, 1, std::strlen(shell.debugText), stdout);
  std::fflush(stdout);
}

// The loop ends where the Windows program destroys its main window.
void onCloseRequest() {
  if (shell.closing) return;
  shell.closing = true;
  closeSequence(nullptr);
  quitEventLoop();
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
  char text[64];
  shiftJisToUtf8(kProgramTitle, text, sizeof text, true);
  std::printf("%s (%d.%d.%d)\n", text, KESTRO_VERSION_MAJOR, KESTRO_VERSION_MINOR,
              KESTRO_VERSION_PATCH);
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
    return 0;
  }
  if (command.action == kActionVersion) {
    printVersion();
    return 0;
  }
  setProgramArguments(argc, argv);
  // An empty settings path from the command line: beside the program.
  if (startUpSequence(command.settingsPath) != kOk) return 0;

  // What creating the main window does on Windows.
  if (initEventLoop() != kOk) return 0;
  if (windowCreationSteps(nullptr) != kOk) {
    // The settings are not written back after a failed start.
    exitSequence();
    return 0;
  }

  EventHandlers handlers = {onSocketEvent, onTimerTick, onCloseRequest};
  // A failed wait ends the loop as a failed GetMessage does: straight to the
  // exit sequence.
  runEventLoop(handlers);
  exitSequence();
  return 0;
}
