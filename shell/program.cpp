#include "shell/program.h"

#include <cstdio>
#include <cstring>

#include "config/name_tables.h"
#include "config/settings.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/router.h"
#include "relay/server.h"
#include "shell/messages.h"
#include "support/log.h"
#include "support/messages.h"
#include "support/result.h"
#include "support/settings_path.h"

namespace {

// Windows Sockets 1.1, or a message box saying why not, with the layer
// released again.
int initSockets() {
  SocketLayerStart started = startSocketLayer();
  if (started == kSocketsReady) return kOk;
  showMessageBox(started == kSocketsWrongVersion ? kBoxVersionMismatch : kBoxStartupFailed,
                 kErrorCaption, kBoxNoIcon);
  stopSocketLayer();
  return kErr;
}

}  // namespace

int setSettingsPath(const char* givenSettingsPath) {
  if (givenSettingsPath != nullptr && givenSettingsPath[0] != '\0') {
    if (std::strlen(givenSettingsPath) > kSettingsPathSize - 1) return kErr;
    std::strcpy(settingsPath, givenSettingsPath);
    return kOk;
  }
  char program[kSettingsPathSize];
  if (programPath(program, sizeof program) != kOk) return kErr;
  return deriveSettingsPath(program, settingsPath);
}

int boundClientLimit(int limit) {
  int bounded = boundedClientLimit(limit);
  if (bounded == limit) return limit;
  char note[96];
  std::snprintf(note, sizeof note, kNoteClientLimitBounded, bounded);
  // Where the log goes to the console too, the log line says it there.
  if (!logIsMirrored()) writeConsoleLine(note);
  char line[100];
  std::snprintf(line, sizeof line, "%s\r\n", note);
  writeLog(line);
  return bounded;
}

int startUpSequence(const char* givenSettingsPath) {
  if (initSockets() != kOk) return kErr;
  if (setSettingsPath(givenSettingsPath) != kOk) {
    showMessageBox(kBoxSettingsPathTooLong, kErrorCaption, kBoxErrorIcon);
    stopSocketLayer();
    return kErr;
  }
  relayOptions.debugMode = readDebugSwitch();
  if (openProgramLog() != kOk) return kErr;
  writeLog(kLogProgramStarted);
  return kOk;
}

int openProgramLog() {
  setLogModeAndBound(processLog, readLogMode(), readLogBoundMiB());
  return writeLog(kLogBegin);
}

int windowCreationSteps(WindowHandle window) {
  trayIconUpdate = updateTrayIcon;
  server.nameTables = &settingsNameTables;
  boundClientLimit(loadSettings());
  updateTrayIcon();
  if (startServer(window, relayOptions.port, relayOptions.maxClients) != kOk) return kErr;
  routerStart(window, relayOptions.port);
  return kOk;
}

void (*closeSettingsSave)() = saveSettings;

void closeSequence() {
  if (serverRunning()) stopServer();
  // The mapping goes with the server; the router has a second to answer.
  routerFinish();
  closeSettingsSave();
}

void exitSequence() {
  removeTrayIcon();
  char error[kErrorTextSize] = "";
  if (stopSocketLayer(error) != kOk) writeLogWithReason(kLogSocketCleanupFailed, error);
  writeLog(kLogProgramEnded);
  writeLog(kLogEnd);
}

bool timerStep(bool debugViewOpen, char* debugText) {
  closeSilentClients();
  admitIntoQuietSlot();
  routerTick();
  bool copy = relayOptions.debugMode && debugViewOpen;
  broadcastCycle(server, broadcastSizeKiB(copy, server.connectedCount, maxSocketCount()), copy,
                 copy ? debugText : nullptr);
  return copy;
}
