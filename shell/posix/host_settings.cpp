/*
 * Checks, creates and reloads the settings file for the daemon. The check and init commands set
 * the settings path first, report on stdout and stderr, and return an exit status. The reload
 * reads into a copy of the running options, validates it, and then applies it to the listener, the
 * client table and the allow list before the copy becomes relayOptions. The file's last known
 * state is shared between rememberSettingsFile, which the reload calls before it reads, and
 * settingsFileChanged, which compares the disk with it.
 */
#include "shell/posix/host_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/profile.h"
#include "relay/allow_list.h"
#include "relay/server.h"
#include "shell/command_line.h"
#include "shell/messages.h"
#include "shell/program.h"
#include "support/log.h"
#include "support/messages.h"
#include "support/settings_path.h"

namespace {

// Our own texts (Shift-JIS): the reload's lines in the log and on stderr.
constexpr char kLogReloaded[] = "設定を読み直しました\r\n";
// Must keep its "Error:" prefix of six bytes: reloadSettings skips that many to get the text for
// the status line.
constexpr char kLogReloadRefused[] = "Error:設定を読み直せません(%s)。前の設定のまま続けます。\r\n";
constexpr char kLogPortKept[] = "Error:ポート%uで待ち受けられません。ポート%uのまま続けます。\r\n";
constexpr char kReasonMissing[] = "ファイルがありません";
constexpr char kReasonNotRegular[] = "通常のファイルではありません";
constexpr char kReasonUnreadable[] = "読めません";
constexpr char kReasonAllow[] = "allowの指定が正しくありません(%s)";

enum FileState { kFileUsable, kFileMissing, kFileNotRegular, kFileUnreadable };

// Tells a missing file from one that is there but cannot be used, since --check accepts the first
// and reports the second as a fault. Links are followed, so a link to a regular file is usable.
FileState settingsFileState(const char* path) {
  struct stat st {};
  // ENOTDIR means that a part of the path before the last is not a folder, so no file can be
  // there; other errors, such as a folder that may not be searched, leave it open whether the file
  // exists.
  if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kFileMissing : kFileUnreadable;
  if (!S_ISREG(st.st_mode)) return kFileNotRegular;
  // Opening the file tests the read permission itself. O_NONBLOCK keeps the call from hanging
  // should the path have become a FIFO since the stat.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kFileUnreadable;
  close(fd);
  return kFileUsable;
}

// Called for states other than kFileUsable, so the default case stands for kFileUnreadable.
const char* reasonFor(FileState state) {
  switch (state) {
    case kFileMissing:
      return kReasonMissing;
    case kFileNotRegular:
      return kReasonNotRegular;
    default:
      return kReasonUnreadable;
  }
}

// A log line without its line end.
std::string withoutLineEnd(const char* line) {
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// One line for the log and, unless the log is on the console already, for stderr.
void sayLine(const char* line) {
  writeLog(line);
  if (!logIsMirrored()) writeConsoleLine(withoutLineEnd(line).c_str());
}

// The settings path for a command, or false once stderr has said it is too long.
bool takeSettingsPath(const char* givenSettingsPath) {
  if (setSettingsPath(givenSettingsPath) == kOk) return true;
  std::fprintf(stderr, "kestro: %s\n", utf8Line(kBoxSettingsPathTooLong).c_str());
  return false;
}

// The settings file's state when it was last read or written.
struct KnownFile {
  bool exists;
  FileIdentity identity;
};
KnownFile known = {false, {}};

const char* onOff(int flag) { return flag != 0 ? "on" : "off"; }

// A map file that is not there is noted in the output but is no fault, as names then pass
// unchanged.
void printMapTable(const char* name, const char* path, const char* section) {
  if (path[0] == '\0') {
    std::printf("%s: none\n", name);
    return;
  }
  struct stat st {};
  bool there = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  std::printf("%s: %s, section [%s]%s\n", name, path, utf8Line(section).c_str(),
              there ? "" : " (missing: its names are passed on as they are)");
}

// Where the log would be opened: a file that can be written, or a folder
// in which one can be made.
bool logCanBeOpened(const char* logPath) {
  struct stat st {};
  if (stat(logPath, &st) == 0) return S_ISREG(st.st_mode) && access(logPath, W_OK) == 0;
  std::string folder(logPath);
  size_t slash = folder.rfind('/');
  // "relay.log" gives ".", "/relay.log" gives "/", and "/srv/a/relay.log" gives "/srv/a".
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  // Making a file in a folder takes both the right to write to it and the right to search it.
  return access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

void rememberSettingsFile() {
  // Zeroed so that identityOf gets defined values even when stat fails.
  struct stat st {};
  known.exists = stat(settingsPath, &st) == 0;
  known.identity = identityOf(st);
}

bool settingsFileChanged() {
  struct stat now {};
  bool exists = stat(settingsPath, &now) == 0;
  // Covers a file that appeared or went away; the identities are compared only when there was a
  // file then and is one now, and a file missing both times is unchanged.
  if (exists != known.exists) return true;
  return exists && !sameIdentity(identityOf(now), known.identity);
}

int checkSettingsCommand(const char* givenSettingsPath) {
  if (!takeSettingsPath(givenSettingsPath)) return kExitFailed;
  // Faults are counted instead of ending the check, so one run reports a bad file, log and allow
  // list together.
  int faults = 0;
  FileState state = settingsFileState(settingsPath);
  if (state == kFileMissing) {
    std::printf("settings: %s (missing: a start serves the defaults and writes them at its close)\n",
                settingsPath);
  } else if (state != kFileUsable) {
    std::printf("settings: %s\n", settingsPath);
    std::fprintf(stderr, "kestro: %s: %s\n", settingsPath, utf8Line(reasonFor(state)).c_str());
    ++faults;
  } else {
    std::printf("settings: %s\n", settingsPath);
  }

  RelayOptions options = defaultRelayOptions();
  options.debugMode = readDebugSwitch();
  // A missing file is loaded too, which leads to the values a first start would serve. For a file
  // that cannot be used, the lines below show the defaults from defaultRelayOptions.
  if (state == kFileUsable || state == kFileMissing) boundClientLimit(loadSettingsInto(options));
  char logPath[kLogPathSize];
  deriveLogPath(settingsPath, logPath);
  int logMode = readLogMode();
  int logMax = readLogBoundMiB();
  if (logMode == kLogOff) {
    std::printf("log: none (log=0)\n");
  } else {
    std::printf("log: %s (%s", logPath,
                logMode == kLogAppend ? "appended to" : "emptied at each start");
    if (logMax > 0)
      std::printf(", moved to .1 past %d MiB)\n", logMax);
    else
      std::printf(", unbounded)\n");
    if (!logCanBeOpened(logPath)) {
      std::fprintf(stderr, "kestro: %s: %s\n", logPath, utf8Line(kLogOpenFailedText).c_str());
      ++faults;
    }
  }
  std::printf("port: %u\n", static_cast<unsigned>(options.port));
  std::printf("clients: at most %d\n", options.maxClients);
  std::printf("families: RO-GPS %s, RagPos %s, AcoNavi %s; mutual connection %s\n",
              onOff(options.kindEnabled[KindRoGps]), onOff(options.kindEnabled[KindRagPos]),
              onOff(options.kindEnabled[KindAcoNavi]), onOff(options.mutualConnection));
  std::printf("forced conversion: RO-GPS %s, RagPos %s, AcoNavi %s\n",
              onOff(options.forceConversion[KindRoGps]), onOff(options.forceConversion[KindRagPos]),
              onOff(options.forceConversion[KindAcoNavi]));
  AllowList list;
  char badEntry[kAllowBadEntrySize];
  if (parseAllowList(options.allow.c_str(), list, badEntry) != kOk) {
    // Sized for the whole format plus the longest bad entry, so the message is not cut.
    char text[sizeof kReasonAllow + kAllowBadEntrySize];
    std::snprintf(text, sizeof text, kReasonAllow, badEntry);
    std::fprintf(stderr, "kestro: %s\n", utf8Line(text).c_str());
    ++faults;
  } else if (list.ranges.empty()) {
    std::printf("allow: everyone\n");
  } else {
    std::printf("allow: %s\n", options.allow.c_str());
  }
  printMapTable("official-to-local map table", options.mapToLocalPath, options.mapToLocalSection);
  printMapTable("local-to-official map table", options.localToMapPath, options.localToMapSection);
  std::printf("debug copy on stdout: %s\n", onOff(options.debugMode));
  // stdout may be buffered while stderr is not; flushing here puts the verdict after the report
  // when both go to the same place.
  std::fflush(stdout);
  if (faults > 0) {
    std::fprintf(stderr, "kestro: a start with these settings would fail\n");
    return kExitFailed;
  }
  return kExitClean;
}

int initSettingsCommand(const char* givenSettingsPath, int port) {
  if (!takeSettingsPath(givenSettingsPath)) return kExitFailed;
  // Made empty first, and only if nothing is there yet (not even a link),
  // so that no file a host already has is ever written over.
  int fd = open(settingsPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST)
      std::fprintf(stderr, "kestro: %s exists already; --init writes only a new file\n",
                   settingsPath);
    else
      std::fprintf(stderr, "kestro: cannot create %s: %s\n", settingsPath, std::strerror(errno));
    return kExitFailed;
  }
  close(fd);
  // saveSettings takes no arguments and writes from the global options, so they are set first.
  relayOptions = defaultRelayOptions();
  relayOptions.port = static_cast<uint16_t>(port);
  saveSettings();
  // The save says on stderr why it failed; what it left is no settings file.
  if (readProfileInt("set", "port", -1, settingsPath) != port ||
      readProfileInt("detail", "aconavi", -1, settingsPath) != 1) {
    // The exclusive create proved that this file is our own, so removing it loses nothing of the
    // host's. Left in place, it would make the next --init refuse with "exists already".
    unlink(settingsPath);
    std::fprintf(stderr, "kestro: %s could not be written\n", settingsPath);
    return kExitFailed;
  }
  std::printf("wrote %s: port %d, the other keys at their defaults\n", settingsPath, port);
  return kExitClean;
}

// Works in two halves: everything up to the refusal touches only local copies of the options and
// the list, and the half after it changes the relay. A new check that can refuse the file belongs
// in the first half.
void reloadSettings(ReloadOutcome& outcome) {
  // Edits made just before the signal are seen, whatever the wake held.
  takeProfileChanges();
  // Doubles as the flag for a refusal: while it stays empty, the file is accepted.
  char reason[160] = "";
  FileState state = settingsFileState(settingsPath);
  // Starts as a copy of the running options, so a refused file leaves those as they are.
  RelayOptions next = relayOptions;
  AllowList list;
  if (state != kFileUsable) {
    std::snprintf(reason, sizeof reason, "%s", reasonFor(state));
  } else {
    rememberSettingsFile();
    boundClientLimit(loadSettingsInto(next));
    char badEntry[kAllowBadEntrySize];
    if (parseAllowList(next.allow.c_str(), list, badEntry) != kOk)
      std::snprintf(reason, sizeof reason, kReasonAllow, badEntry);
  }
  if (reason[0] != '\0') {
    char line[sizeof kLogReloadRefused + sizeof reason];
    std::snprintf(line, sizeof line, kLogReloadRefused, reason);
    sayLine(line);
    std::string text = withoutLineEnd(line + 6);  // without "Error:"
    std::snprintf(outcome.refusal, sizeof outcome.refusal, "%s", utf8Line(text.c_str()).c_str());
    return;
  }

  if (serverRunning()) {
    // Compared with the port really listened on, not with relayOptions.port. If 7000 is served and
    // 8000 could not be taken, relayOptions says 8000 and servedPort stays 7000, so the next
    // reload tries 8000 again.
    if (next.port != outcome.servedPort) {
      if (moveListener(nullptr, next.port, next.maxClients) == kOk) {
        outcome.servedPort = next.port;
      } else {
        // Large enough: each %u gives way to at most five digits, three more than it takes up, and
        // 16 bytes are added for the two. A port that cannot be taken does not refuse the file;
        // the other settings still apply.
        char line[sizeof kLogPortKept + 16];
        std::snprintf(line, sizeof line, kLogPortKept, static_cast<unsigned>(next.port),
                      static_cast<unsigned>(outcome.servedPort));
        sayLine(line);
      }
    }
    if (next.maxClients != server.slotCount) resizeClientTable(next.maxClients);
    applyAllowList(list);
  }
  // The file's values, the port among them even where it could not be taken:
  // the close saves what the host wrote, not what happened to be served.
  relayOptions = next;
  // The log's size bound is read by its own call and applied whether or not the server runs.
  setLogBound(processLog, readLogBoundMiB());
  // Clears the reason of an earlier refusal, so the status line does not go on showing it.
  outcome.refusal[0] = '\0';
  sayLine(kLogReloaded);
}
