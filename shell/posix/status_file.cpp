#include "shell/posix/status_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "relay/server.h"
#include "shell/command_line.h"
#include "support/settings_path.h"

namespace {

constexpr char kFirstLine[] = "kestro-status 1";
const char* const kFamilies[kKindCount] = {"", "RO-GPS", "RagPos", "AcoNavi"};

// Tabs and line ends separate the file's fields and records: such bytes in a
// name, and the escape byte itself, are written as %XX.
void appendField(std::string& out, const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == '%') {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    } else {
      out += static_cast<char>(*p);
    }
  }
}

std::string unescapedField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '%' && i + 2 < field.size()) {
      char hex[3] = {field[i + 1], field[i + 2], '\0'};
      out += static_cast<char>(std::strtol(hex, nullptr, 16));
      i += 2;
    } else {
      out += field[i];
    }
  }
  return out;
}

// A Shift-JIS text of the table as UTF-8, one line.
void appendConverted(std::string& out, const char* text) {
  // Most names are plain ASCII, which needs no converter.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0 && *p < 0x80) ++p;
  if (*p == 0) {
    appendField(out, text);
    return;
  }
  // The file is written again at nearly every tick (the times heard change),
  // while names stay: each conversion is remembered, in a table of fixed size
  // where a name takes the cell its hash picks from whatever held it before.
  struct Converted {
    std::string from;
    std::string to;
  };
  static std::vector<Converted> cells(4096);
  unsigned long long hash = 14695981039346656037ULL;
  for (const unsigned char* q = reinterpret_cast<const unsigned char*>(text); *q != 0; ++q)
    hash = (hash ^ *q) * 1099511628211ULL;
  Converted& cell = cells[hash % cells.size()];
  if (cell.from != text) {
    char converted[kMapLocalNameSize * 3 + 1];
    shiftJisToUtf8(text, converted, sizeof converted, false);
    cell.from = text;
    cell.to = converted;
  }
  appendField(out, cell.to.c_str());
}

long long wallSeconds(long long clockMs, long long wallOffsetMs) {
  return (clockMs + wallOffsetMs) / 1000;
}

unsigned long long mix(unsigned long long hash, const void* data, size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ULL;
  return hash;
}

unsigned long long mixText(unsigned long long hash, const char* text) {
  return mix(hash, text, std::strlen(text) + 1);
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool readNumber(const std::string& text, long long& out) {
  if (text.empty() || text.size() > 19) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

std::string localTime(long long seconds) {
  time_t when = static_cast<time_t>(seconds);
  tm parts{};
  localtime_r(&when, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

std::string statusFileText(const ClientSlot* slots, int count, unsigned port, long pid,
                           long long wallOffsetMs) {
  std::string out;
  out.reserve(static_cast<size_t>(count) * 96 + 64);
  out += kFirstLine;
  out += "\npid\t" + std::to_string(pid) + "\nport\t" + std::to_string(port) + "\n";
  for (int i = 0; i < count; ++i) {
    const ClientSlot& slot = slots[i];
    if (slot.socket == 0) continue;
    out += "client\t" + std::to_string(i) + '\t';
    appendField(out, slot.peerAddress);
    out += '\t' + std::to_string(slot.peerPort) + '\t';
    out += slot.kind > 0 && slot.kind < kKindCount ? kFamilies[slot.kind] : "";
    out += '\t';
    appendConverted(out, slot.names.charName);
    out += '\t';
    appendConverted(out, slot.names.server);
    out += '\t';
    appendConverted(out, slot.names.map);
    out += '\t' + std::to_string(wallSeconds(slot.connectedAt, wallOffsetMs)) + '\t';
    out += slot.lastHeard < 0 ? "0" : std::to_string(wallSeconds(slot.lastHeard, wallOffsetMs));
    out += '\n';
  }
  return out;
}

unsigned long long statusDigest(const ClientSlot* slots, int count, unsigned port,
                                long long wallOffsetMs) {
  unsigned long long hash = 14695981039346656037ULL;
  hash = mix(hash, &port, sizeof port);
  for (int i = 0; i < count; ++i) {
    const ClientSlot& slot = slots[i];
    if (slot.socket == 0) continue;
    long long times[3] = {i, wallSeconds(slot.connectedAt, wallOffsetMs),
                          slot.lastHeard < 0 ? 0 : wallSeconds(slot.lastHeard, wallOffsetMs)};
    hash = mix(hash, times, sizeof times);
    hash = mix(hash, &slot.peerPort, sizeof slot.peerPort);
    hash = mix(hash, &slot.kind, sizeof slot.kind);
    hash = mixText(hash, slot.peerAddress);
    hash = mixText(hash, slot.names.charName);
    hash = mixText(hash, slot.names.server);
    hash = mixText(hash, slot.names.map);
  }
  return hash;
}

int parseStatusFile(const std::string& text, StatusView& view) {
  view = StatusView{0, 0, {}};
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      if (line != kFirstLine) return kErr;
      first = false;
      continue;
    }
    std::vector<std::string> fields = splitTabs(line);
    long long number = 0;
    if (fields[0] == "pid" && fields.size() == 2 && readNumber(fields[1], number)) {
      view.pid = static_cast<long>(number);
    } else if (fields[0] == "port" && fields.size() == 2 && readNumber(fields[1], number)) {
      view.port = static_cast<unsigned>(number);
    } else if (fields[0] == "client" && fields.size() == 10) {
      StatusRow row;
      long long slot = 0, port = 0;
      if (!readNumber(fields[1], slot) || !readNumber(fields[3], port) ||
          !readNumber(fields[8], row.since) || !readNumber(fields[9], row.heard))
        return kErr;
      row.slot = static_cast<int>(slot);
      row.port = static_cast<unsigned>(port);
      row.address = unescapedField(fields[2]);
      row.family = unescapedField(fields[4]);
      row.name = unescapedField(fields[5]);
      row.server = unescapedField(fields[6]);
      row.map = unescapedField(fields[7]);
      view.rows.push_back(row);
    } else {
      return kErr;
    }
  }
  return first ? kErr : kOk;
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++p;
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++p;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
    } else {
      // A whole, shortest-form sequence of two to four bytes, or U+FFFD.
      int length = c >= 0xC2 && c <= 0xDF   ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
      bool whole = length > 0 && end - p >= length;
      for (int i = 1; whole && i < length; ++i) whole = (p[i] & 0xC0) == 0x80;
      if (whole && length == 3) whole = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
      if (whole && length == 4) whole = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
      if (whole) {
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
        p += length;
      } else {
        out += "\xEF\xBF\xBD";
        ++p;
      }
    }
  }
  return out;
}

std::string statusTable(const StatusView& view, long long nowSeconds) {
  std::string out = "relay: running (pid " + std::to_string(view.pid) + "), port " +
                    std::to_string(view.port) + ", " + std::to_string(view.rows.size()) +
                    (view.rows.size() == 1 ? " client\n" : " clients\n");
  for (const StatusRow& row : view.rows) {
    char head[96];
    std::snprintf(head, sizeof head, "%-5d  %-21s  %-7s  ", row.slot,
                  (row.address + ":" + std::to_string(row.port)).c_str(),
                  row.family.empty() ? "-" : row.family.c_str());
    out += head;
    out += "since " + localTime(row.since) + "  heard ";
    if (row.heard == 0)
      out += "never";
    else
      out += std::to_string(nowSeconds > row.heard ? nowSeconds - row.heard : 0) + " s ago";
    if (!row.name.empty() || !row.map.empty()) {
      out += "  " + (row.name.empty() ? std::string("-") : row.name);
      if (!row.server.empty()) out += " (" + row.server + ")";
      if (!row.map.empty()) out += " @ " + row.map;
    }
    out += '\n';
  }
  return out;
}

std::string statusJson(const StatusView& view) {
  std::string out = "{\"running\":true,\"pid\":" + std::to_string(view.pid) +
                    ",\"port\":" + std::to_string(view.port) + ",\"clients\":[";
  for (size_t i = 0; i < view.rows.size(); ++i) {
    const StatusRow& row = view.rows[i];
    if (i > 0) out += ',';
    out += "{\"slot\":" + std::to_string(row.slot) + ",\"address\":\"" + jsonEscaped(row.address) +
           "\",\"port\":" + std::to_string(row.port) + ",\"family\":";
    out += row.family.empty() ? "null" : "\"" + jsonEscaped(row.family) + "\"";
    out += ",\"name\":\"" + jsonEscaped(row.name) + "\",\"server\":\"" + jsonEscaped(row.server) +
           "\",\"map\":\"" + jsonEscaped(row.map) +
           "\",\"connected_since\":" + std::to_string(row.since) + ",\"last_heard\":";
    out += row.heard == 0 ? "null" : std::to_string(row.heard);
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string statusPathFor(const char* settingsPathText) {
  std::string path = settingsPathText;
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".ini") == 0)
    path.resize(path.size() - 4);
  return path + ".status";
}

namespace {

struct StatusFileState {
  bool on;
  bool failureSaid;
  int lockFd;
  std::string path;
  long long wallOffsetMs;
  unsigned long long written;  // the digest of what the file holds
  bool anyWritten;
};

StatusFileState status = {false, false, -1, "", 0, 0, false};

void sayFailure(const char* operation, const std::string& path) {
  if (status.failureSaid) return;
  status.failureSaid = true;
  char line[512];
  std::snprintf(line, sizeof line, "kestro: no status file (%s %s: %s)", operation, path.c_str(),
                std::strerror(errno));
  writeConsoleErrorUtf8(line);
}

bool writeStatusNow(unsigned port) {
  std::string text = statusFileText(server.slots, server.slots != nullptr ? server.slotCount : 0,
                                    port, static_cast<long>(getpid()), status.wallOffsetMs);
  std::string temporary = status.path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    sayFailure("open", temporary);
    return false;
  }
  // A file left by an earlier run under another umask keeps no wider mode.
  fchmod(fd, 0600);
  size_t done = 0;
  bool failed = false;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failed = true;
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  if (failed) sayFailure("write", temporary);
  close(fd);
  if (failed || rename(temporary.c_str(), status.path.c_str()) != 0) {
    if (!failed) sayFailure("rename", status.path);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool lockHeld(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

void startStatusFile(unsigned port) {
  status.path = statusPathFor(settingsPath);
  std::string lockPath = status.path + ".lock";
  status.lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (status.lockFd < 0) {
    sayFailure("open", lockPath);
    return;
  }
  // A second relay on the same file gets no lock: the file stays the first's.
  if (flock(status.lockFd, LOCK_EX | LOCK_NB) != 0) {
    sayFailure("lock", lockPath);
    close(status.lockFd);
    status.lockFd = -1;
    return;
  }
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  status.wallOffsetMs =
      static_cast<long long>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000 - server.clock();
  status.on = true;
  statusFileTick(port);
}

void statusFileTick(unsigned port) {
  if (!status.on) return;
  unsigned long long digest = statusDigest(
      server.slots, server.slots != nullptr ? server.slotCount : 0, port, status.wallOffsetMs);
  if (status.anyWritten && digest == status.written) return;
  if (!writeStatusNow(port)) return;
  status.anyWritten = true;
  status.written = digest;
}

void endStatusFile() {
  if (!status.on) return;
  status.on = false;
  // Gone first, then unlocked: a reader never finds a running relay's file
  // that is no longer kept.
  unlink(status.path.c_str());
  unlink((status.path + ".lock").c_str());
  close(status.lockFd);
  status.lockFd = -1;
}

int statusCommand(bool json) {
  std::string path = statusPathFor(settingsPath);
  if (!lockHeld(path + ".lock")) {
    std::fprintf(stderr, "kestro: no relay is running for %s\n", settingsPath);
    return kExitFailed;
  }
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file != nullptr) {
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
  }
  StatusView view;
  if (file == nullptr || parseStatusFile(text, view) != kOk) {
    std::fprintf(stderr,
                 "kestro: the relay for %s runs, but its status file %s cannot be read%s%s\n",
                 settingsPath, path.c_str(), file == nullptr ? ": " : "",
                 file == nullptr ? std::strerror(errno) : "");
    return kExitFailed;
  }
  std::string shown =
      json ? statusJson(view) : statusTable(view, static_cast<long long>(time(nullptr)));
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  return kExitClean;
}
