#include "support/log.h"

#include <cstdio>
#include <cstring>

#include "support/messages.h"
#include "support/settings_path.h"

LogState processLog = kLogAtStart;

namespace {

constexpr long long kMiB = 1024 * 1024;
// The longest line of ours that a reason is added to.
constexpr int kLogLineSize = 320;

// The file is closed before it is moved and opened again the way "#LB" opens
// it, so the new file is shared with readers exactly as the old one was.
// Should the move fail (the older file cannot be replaced), the file is
// emptied instead: the bound matters more than the old lines.
void startNewFile(LogState& log, const char* settingsPathText) {
  char path[kLogPathSize];
  char older[kLogPathSize + 2];
  deriveLogPath(settingsPathText, path);
  std::snprintf(older, sizeof older, "%s.1", path);
  closeFile(log.file);
  moveFileOver(path, older);
  log.file = openSharedWriteFile(path);
  log.written = 0;
  if (log.file != kNoFile) setFileEndHere(log.file);
}

// The file alone, without the mirror: what writeLogTo does for an ordinary text.
void writeToFile(LogState& log, const char* settingsPathText, const char* text) {
  if (log.mode == kLogOff || log.file == kNoFile) return;
  int length = static_cast<int>(std::strlen(text));
  // A text longer than the bound still goes whole, into a file of its own.
  if (log.maxBytes > 0 && log.written > 0 && log.written + length > log.maxBytes) {
    startNewFile(log, settingsPathText);
    if (log.file == kNoFile) return;
  }
  // Write failures are not reported: the log must never stop the relay.
  writeFileBytes(log.file, text, length);
  log.written += length;
}

}  // namespace

void setLogBound(LogState& log, int boundMiB) {
  // A negative bound means nothing sensible; the default keeps the disk safe.
  if (boundMiB < 0) boundMiB = kLogBoundDefaultMiB;
  log.maxBytes = static_cast<long long>(boundMiB) * kMiB;
}

void setLogModeAndBound(LogState& log, int mode, int boundMiB) {
  log.mode = mode;
  setLogBound(log, boundMiB);
}

int writeLog(const char* text) { return writeLogTo(processLog, settingsPath, text); }

void writeLogWithReason(const char* text, const char* reason) {
  if (reason == nullptr || reason[0] == '\0' || processLog.mirror == nullptr) {
    writeLog(text);
    return;
  }
  // The reason before the line's end, so that it stays on the same line.
  int body = static_cast<int>(std::strcspn(text, "\r\n"));
  char mirrored[kLogLineSize + kErrorTextSize + 4];
  std::snprintf(mirrored, sizeof mirrored, "%.*s (%s)%.2s",
                body < kLogLineSize ? body : kLogLineSize, text, reason, text + body);
  processLog.mirror(mirrored);
  writeToFile(processLog, settingsPath, text);
}

void writeLogDetailed(const char* fileText, const char* mirrorText) {
  if (processLog.mirror == nullptr) {
    if (fileText != nullptr) writeLog(fileText);
    return;
  }
  processLog.mirror(mirrorText);
  if (fileText != nullptr) writeToFile(processLog, settingsPath, fileText);
}

void showErrorBox(const char* text, const char* caption, MessageBoxIcon icon, const char* reason) {
  if (processLog.file != kNoFile) {
    char line[600];
    std::snprintf(line, sizeof line, "Error:%.580s\r\n", text);
    writeToFile(processLog, settingsPath, line);
  }
  showMessageBox(text, caption, icon, reason);
}

bool logIsMirrored() { return processLog.mirror != nullptr; }

int writeLogTo(LogState& log, const char* settingsPathText, const char* text) {
  bool control = std::strncmp(text, kLogBegin, 3) == 0 || std::strncmp(text, kLogEnd, 3) == 0;
  if (!control && log.mirror != nullptr) log.mirror(text);
  if (log.mode == kLogOff) return kOk;

  if (std::strncmp(text, kLogBegin, 3) == 0) {
    char path[kLogPathSize];
    deriveLogPath(settingsPathText, path);
    char error[kErrorTextSize] = "";
    log.file = openSharedWriteFile(path, error);
    if (log.file == kNoFile) {
      showMessageBox(kLogOpenFailedText, kErrorCaption, kBoxNoIcon, error);
      return kErr;
    }
    if (log.mode == kLogAppend) moveToFileEnd(log.file);
    setFileEndHere(log.file);
    long long size = filePosition(log.file);
    log.written = size > 0 ? size : 0;
    return kOk;
  }
  if (std::strncmp(text, kLogEnd, 3) == 0) {
    closeFile(log.file);
    log.file = kNoFile;
    return kOk;
  }
  writeToFile(log, settingsPathText, text);
  return kOk;
}
