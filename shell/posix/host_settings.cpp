#include "shell/posix/host_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/name_tables.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "platform/posix/profile_cache.h"
#include "platform/profile.h"
#include "relay/allow_list.h"
#include "relay/router.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "shell/command_line.h"
#include "shell/messages.h"
#include "shell/posix/settings_check.h"
#include "shell/program.h"
#include "support/log.h"
#include "support/messages.h"
#include "support/settings_path.h"

namespace {

// What is at the settings path now, and, for a plain file, its bytes.
struct SettingsFileLook {
  SettingsFileKind kind;
  FileIdentity identity;  // as stat or fstat gave it; zero when neither did
  std::string bytes;
  char error[kErrorTextSize];  // the failed call, for a file that cannot be read
};

void lookAtSettingsFile(SettingsFileLook& look) {
  look.kind = kSettingsFileUnreadable;
  look.identity = {};
  look.bytes.clear();
  look.error[0] = '\0';
  struct stat st {};
  if (stat(settingsPath, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      look.kind = kSettingsFileMissing;
    else
      describeError(look.error, "stat", settingsPath, errno);
    return;
  }
  look.identity = identityOf(st);
  if (!S_ISREG(st.st_mode)) {
    look.kind = kSettingsFileNotRegular;
    return;
  }
  if (st.st_size > kLargestProfileFile) {
    look.kind = kSettingsFileTooLarge;
    return;
  }
  // Without blocking: a FIFO put in its place since cannot hold the relay.
  int fd = open(settingsPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    describeError(look.error, "open", settingsPath, errno);
    return;
  }
  if (fstat(fd, &st) == 0) look.identity = identityOf(st);
  if (!S_ISREG(st.st_mode)) {
    look.kind = kSettingsFileNotRegular;
  } else {
    look.kind = kSettingsFileRead;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        describeError(look.error, "read", settingsPath, errno);
        look.kind = kSettingsFileUnreadable;
        break;
      }
      if (n == 0) break;
      look.bytes.append(chunk, static_cast<size_t>(n));
      // A file that grows while it is read is one too large as well.
      if (look.bytes.size() > static_cast<size_t>(kLargestProfileFile)) {
        look.kind = kSettingsFileTooLarge;
        break;
      }
    }
  }
  close(fd);
  if (look.kind != kSettingsFileRead) look.bytes.clear();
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

// The settings file as it was when it was last taken: read at the start,
// or by a reload that applied it. A file a reload refused is never taken, so
// the close still sees it as changed.
struct KnownFile {
  bool exists;
  FileIdentity identity;
};
KnownFile known = {false, {}};

void rememberSettingsFile(const SettingsFileLook& look) {
  known.exists = look.kind != kSettingsFileMissing;
  known.identity = look.identity;
}

// True when the settings file changed since it was taken (it appeared, went
// away, or is another file or other content).
bool settingsFileChanged() {
  struct stat now {};
  bool exists = stat(settingsPath, &now) == 0;
  // Covers a file that appeared or went away; the identities are compared only when there was a
  // file then and is one now, and a file missing both times is unchanged.
  if (exists != known.exists) return true;
  return exists && !sameIdentity(identityOf(now), known.identity);
}

// A file a reload would apply, read into `next` (which keeps what no key
// fills) with its allow list in `list`; kErr with the reason otherwise.
int readForReload(const SettingsFileLook& look, RelayOptions& next, AllowList& list, char* reason,
                  size_t reasonSize) {
  SettingsVerdict verdict = judgeSettingsFile(look.kind, look.bytes);
  if (!verdict.reloadTakes) {
    std::snprintf(reason, reasonSize, "%s", verdict.reloadReason);
    return kErr;
  }
  boundClientLimit(loadSettingsInto(next));
  char fault[kAllowFaultSize];
  if (readAllowList(next.allow.c_str(), list, fault) != kOk) {
    std::snprintf(reason, reasonSize, "%s", fault);
    return kErr;
  }
  return kOk;
}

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

// The folder that holds a path's file.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// As root, a settings file that the relay's user (its folder's owner) may
// not save or read: an edit of root's that puts a new file in the old one's
// place leaves one behind. Root reads it all the same, so nothing else in
// its check would show it.
void warnAboutOwnership() {
  if (geteuid() != 0) return;
  // The file a link names is the one saved over, in its own folder.
  std::string file = followLinks(settingsPath);
  struct stat fileStat {};
  struct stat folderStat {};
  if (stat(file.c_str(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode)) return;
  if (stat(folderOf(file).c_str(), &folderStat) != 0) return;
  std::string warning =
      ownershipWarning(settingsPath, {fileStat.st_uid, fileStat.st_gid, fileStat.st_mode},
                       {folderStat.st_uid, folderStat.st_gid, folderStat.st_mode});
  if (!warning.empty()) std::fprintf(stderr, "kestro: %s\n", warning.c_str());
}

// Line numbers, the first of them at most, and how many more there are.
std::string lineList(const int* lines, int count) {
  std::string list = count == 1 ? "line " : "lines ";
  int named = count < kTableLinesNamed ? count : kTableLinesNamed;
  for (int i = 0; i < named; ++i) list += (i > 0 ? ", " : "") + std::to_string(lines[i]);
  if (count > named) list += " and " + std::to_string(count - named) + " more";
  return list;
}

// How many entries a name table holds, and (on stderr) its lines that the
// tools' names can never match, as they are no Shift-JIS. True when some of
// them are UTF-8.
bool printNameTable(const char* name, const char* section, const std::string& bytes) {
  NameTableSummary table = summarizeNameTable(bytes, section);
  if (!table.present)
    std::printf("%s: none (no [%s] section)\n", name, section);
  else
    std::printf("%s: [%s], %d %s\n", name, section, table.entries,
                table.entries == 1 ? "entry" : "entries");
  if (table.utf8Lines > 0)
    std::fprintf(
        stderr,
        "kestro: warning: [%s] %s: written in UTF-8, not Shift-JIS: no tool's name matches them\n",
        section, lineList(table.utf8At, table.utf8Lines).c_str());
  if (table.otherLines > 0)
    std::fprintf(stderr, "kestro: warning: [%s] %s: not Shift-JIS: no tool's name matches them\n",
                 section, lineList(table.otherAt, table.otherLines).c_str());
  return table.utf8Lines > 0;
}

// Where the log would be opened: a file that can be written, or a folder
// in which one can be made. A folder not made yet is no fault of the file:
// a service's state folder is made by the service manager at the start.
enum LogPlace { kLogPlaceUsable, kLogPlaceNoFolderYet, kLogPlaceBlocked };

LogPlace logPlace(const char* logPath) {
  struct stat st {};
  if (stat(logPath, &st) == 0)
    return S_ISREG(st.st_mode) && access(logPath, W_OK) == 0 ? kLogPlaceUsable : kLogPlaceBlocked;
  std::string folder(logPath);
  size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  if (access(folder.c_str(), W_OK | X_OK) == 0) return kLogPlaceUsable;
  return errno == ENOENT ? kLogPlaceNoFolderYet : kLogPlaceBlocked;
}

}  // namespace

int checkSettingsBeforeStart() {
  SettingsFileLook look;
  lookAtSettingsFile(look);
  SettingsVerdict verdict = judgeSettingsFile(look.kind, look.bytes);
  if (verdict.start == kStartFails) {
    char text[sizeof kDaemonBoxSettingsUnusable + kSettingsReasonSize];
    std::snprintf(text, sizeof text, kDaemonBoxSettingsUnusable, verdict.startReason);
    showErrorBox(text, kErrorCaption, kBoxNoIcon, look.error);
    return kErr;
  }
  // Taken before it is read: an edit made meanwhile counts as a change.
  rememberSettingsFile(look);
  return kOk;
}

void saveSettingsAtClose() {
  // Edits made just before the close are seen, whatever the wake held.
  takeProfileChanges();
  if (!settingsFileChanged()) {
    saveSettings();
    return;
  }
  SettingsFileLook look;
  lookAtSettingsFile(look);
  if (look.kind == kSettingsFileMissing) {
    // Deleted while the relay ran: made again from the values in use, so
    // that the next start serves (and lets in) what this one did.
    saveSettingsInUse();
    return;
  }
  // Edited: a file a reload would take is read again, so the host's edit
  // stands and the save only adds what is missing; any other is the host's
  // to mend, and is neither taken nor written over.
  RelayOptions next = relayOptions;
  AllowList list;
  char reason[160];
  if (readForReload(look, next, list, reason, sizeof reason) != kOk) {
    char line[sizeof kLogSaveSkipped + sizeof reason];
    std::snprintf(line, sizeof line, kLogSaveSkipped, reason);
    sayLine(line);
    return;
  }
  relayOptions = next;
  saveSettings();
}

int checkSettingsCommand(const char* givenSettingsPath) {
  if (!takeSettingsPath(givenSettingsPath)) return kExitFailed;
  SettingsFileLook look;
  lookAtSettingsFile(look);
  SettingsVerdict verdict = judgeSettingsFile(look.kind, look.bytes);
  // Why a start would fail and why a reload would refuse the file (UTF-8).
  std::string startFault, reloadFault;
  if (verdict.start == kStartFails) startFault = utf8Line(verdict.startReason);
  if (!verdict.reloadTakes) reloadFault = utf8Line(verdict.reloadReason);
  if (look.kind == kSettingsFileMissing) {
    std::printf(
        "settings: %s (missing: a start serves the defaults and writes them at its close)\n",
        settingsPath);
  } else {
    std::printf("settings: %s\n", settingsPath);
  }
  if (!startFault.empty()) {
    std::string why = startFault;
    if (look.error[0] != '\0') why += std::string(" (") + look.error + ")";
    std::fprintf(stderr, "kestro: %s: %s\n", settingsPath, why.c_str());
  }
  warnAboutOwnership();

  RelayOptions options = defaultRelayOptions();
  options.debugMode = readDebugSwitch();
  if (verdict.start != kStartFails) boundClientLimit(loadSettingsInto(options));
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
    LogPlace place = logPlace(logPath);
    if (place == kLogPlaceNoFolderYet) {
      std::printf(
          "log: its folder does not exist yet: a service's state folder is made at the "
          "start (StateDirectory=); otherwise make it first\n");
    } else if (place == kLogPlaceBlocked) {
      std::fprintf(stderr, "kestro: %s: %s\n", logPath, utf8Line(kLogOpenFailedText).c_str());
      if (startFault.empty()) startFault = utf8Line(kLogOpenFailedText);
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
  char fault[kAllowFaultSize];
  if (readAllowList(options.allow.c_str(), list, fault) != kOk) {
    std::fprintf(stderr, "kestro: %s\n", utf8Line(fault).c_str());
    // A start refuses it, and so does a reload.
    if (startFault.empty()) startFault = utf8Line(fault);
    if (reloadFault.empty()) reloadFault = utf8Line(fault);
  } else if (list.ranges.empty()) {
    std::printf("allow: everyone\n");
  } else {
    std::printf("allow: %s\n", options.allow.c_str());
  }
  printMapTable("official-to-local map table", options.mapToLocalPath, options.mapToLocalSection);
  printMapTable("local-to-official map table", options.localToMapPath, options.localToMapSection);
  bool utf8 = printNameTable("server names", kServerTableSection, look.bytes);
  utf8 = printNameTable("job classes", kJobTableSection, look.bytes) || utf8;
  if (utf8)
    std::fprintf(stderr,
                 "kestro: the file must be Shift-JIS: convert a UTF-8 copy of it into place with "
                 "iconv -f UTF-8 -t CP932 kestro.ini.utf8 > %s\n",
                 settingsPath);
  std::printf("debug copy on stdout: %s\n", onOff(options.debugMode));
  if (!startFault.empty())
    std::printf("start: fails (%s)\n", startFault.c_str());
  else if (verdict.start == kStartServesDefaults)
    std::printf("start: serves the defaults (a first run: %s)\n",
                look.kind == kSettingsFileMissing ? "no file yet" : "an empty file");
  else
    std::printf("start: serves this file\n");
  if (!reloadFault.empty())
    std::printf("reload: refused (%s)\n", reloadFault.c_str());
  else
    std::printf("reload: takes this file\n");
  std::fflush(stdout);
  if (!startFault.empty()) {
    std::fprintf(stderr, "kestro: a start with these settings would fail\n");
    return kExitFailed;
  }
  // A missing file is a first run's, before any reload; any other file a
  // reload would refuse fails the check, so a service manager's reload that
  // checks first fails where the host sees it.
  if (!reloadFault.empty() && look.kind != kSettingsFileMissing) {
    std::fprintf(stderr, "kestro: a reload would refuse this file\n");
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

void reloadSettings(ReloadOutcome& outcome) {
  // Edits made just before the signal are seen, whatever the wake held.
  takeProfileChanges();
  char reason[160] = "";
  SettingsFileLook look;
  lookAtSettingsFile(look);
  RelayOptions next = relayOptions;
  AllowList list;
  if (readForReload(look, next, list, reason, sizeof reason) != kOk) {
    char line[sizeof kLogReloadRefused + sizeof reason];
    std::snprintf(line, sizeof line, kLogReloadRefused, reason);
    sayLine(line);
    std::string text = withoutLineEnd(line + 6);  // without "Error:"
    std::snprintf(outcome.refusal, sizeof outcome.refusal, "%s", utf8Line(text.c_str()).c_str());
    return;
  }
  rememberSettingsFile(look);

  if (serverRunning()) {
    if (next.port != outcome.servedPort) {
      if (moveListener(next.port, next.maxClients) == kOk) {
        outcome.servedPort = next.port;
      } else {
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
  const bool upnpWas = relayOptions.upnp != 0;
  relayOptions = next;
  // The router follows the served port, and the switch as the file now has it.
  if (serverRunning()) {
    if (upnpWas && next.upnp == 0) routerStop();
    if (next.upnp != 0 && !upnpWas) routerStart(nullptr, outcome.servedPort);
    if (next.upnp != 0 && upnpWas) routerPortChanged(outcome.servedPort);
  }
  setLogBound(processLog, readLogBoundMiB());
  outcome.refusal[0] = '\0';
  sayLine(kLogReloaded);
}
