#include "support/log.h"

#include <cstring>

#include "platform/profile.h"
#include "support/messages.h"
#include "support/settings_path.h"

LogState processLog = {false, kLogAppend, kNoFile};

int writeLog(const char* text) { return writeLogTo(processLog, settingsPath, text); }

int writeLogTo(LogState& log, const char* settingsPathText, const char* text) {
  if (!log.modeRead) {
    log.mode = readProfileInt("set", "log", kLogAppend, settingsPathText);
    log.modeRead = true;
  }
  if (log.mode == kLogOff) return 0;

  if (std::strncmp(text, kLogBegin, 3) == 0) {
    char path[kSettingsPathSize];
    deriveLogPath(settingsPathText, path);
    log.file = openSharedWriteFile(path);
    if (log.file == kNoFile) {
      showMessageBox(kLogOpenFailedText, kErrorCaption, kBoxNoIcon);
      return 1;
    }
    if (log.mode == kLogAppend) moveToFileEnd(log.file);
    setFileEndHere(log.file);
    return 0;
  }
  if (std::strncmp(text, kLogEnd, 3) == 0) {
    closeFile(log.file);
    log.file = kNoFile;
    return 0;
  }
  // Write failures are not reported: the log must never stop the relay.
  if (log.file != kNoFile) writeFileBytes(log.file, text, static_cast<int>(std::strlen(text)));
  return 0;
}
