// The Linux daemon: the same program as the Windows tray program, with the
// event loop in place of the hidden main window. It runs in the foreground;
// its only option names the settings file (a service runs one relay per
// settings file). SIGTERM, SIGINT and SIGHUP close it as the tray menu's exit
// command does.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "platform/platform.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"
#include "platform/profile.h"
#include "relay/broadcast.h"
#include "relay/server.h"
#include "shell/command_line.h"
#include "shell/messages.h"
#include "support/log.h"
#include "support/messages.h"
#include "support/result.h"
#include "support/settings_path.h"
#include "support/version.h"

namespace {

// What the Windows socket layer reports as its maximum socket count (Wine's
// figure), so the work texts start from the same size on both platforms.
constexpr int kMaxSockets = 32767;

// The daemon's process-wide state.
struct ShellState {
  char debugText[kDebugCopySize];  // the last tick's debug copy
  bool closing;                    // the close sequence has run
};

ShellState shell;

// The tray icon's stand-in: one status line per update, the tip in UTF-8.
void updateTrayIcon() {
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
}

int onSocketEvent(SocketHandle socket, int event) { return handleSocketEvent(nullptr, socket, event); }

void onTimerTick() {
  if (relayOptions.debugMode) {
    // No debug window here: the copy goes to stdout, every tick, as it is.
    broadcastCycle(6, true, shell.debugText);
    std::fwrite(shell.debugText, 1, std::strlen(shell.debugText), stdout);
    std::fflush(stdout);
    return;
  }
  int size = server.connectedCount < 16 ? 5 : kMaxSockets / 1024;
  broadcastCycle(size, false, nullptr);
}

// The close sequence of the main window: stop, save, end the loop.
void onCloseRequest() {
  if (shell.closing) return;
  shell.closing = true;
  if (serverRunning()) stopServer(nullptr);
  saveSettings();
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

// A large client limit needs as many descriptors.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The version as a terminal shows it: the program's own text is Shift-JIS.
void printVersion() {
  char text[64];
  shiftJisToUtf8("KESTRO " KESTRO_VERSION_TEXT, text, sizeof text, true);
  std::printf("%s (%d.%d.%d)\n", text, KESTRO_VERSION_MAJOR, KESTRO_VERSION_MINOR,
              KESTRO_VERSION_PATCH);
}

void exitSequence() {
  std::fprintf(stderr, "tray: removed\n");
  writeLog(kLogProgramEnded);
  writeLog(kLogEnd);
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
  raiseOpenFileLimit();
  setProgramArguments(argc, argv);

  if (command.settingsPath[0] != '\0') {
    std::strcpy(settingsPath, command.settingsPath);
  } else {
    char program[kSettingsPathSize];
    if (programPath(program, sizeof program) != kOk ||
        deriveSettingsPath(program, settingsPath) != 0) {
      showMessageBox(kBoxSettingsPathTooLong, kErrorCaption, kBoxErrorIcon);
      return 0;
    }
  }
  relayOptions.debugMode = readDebugSwitch();
  if (writeLog(kLogBegin) != 0) return 0;
  writeLog(kLogProgramStarted);

  // What creating the main window does on Windows.
  if (initEventLoop() != kOk) return 0;
  trayIconUpdate = updateTrayIcon;
  loadSettings();
  updateTrayIcon();
  if (startServer(nullptr, relayOptions.port, relayOptions.maxClients) != kOk) {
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
