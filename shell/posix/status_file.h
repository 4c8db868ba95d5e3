// Who is connected, for the host: the daemon keeps a status file beside the
// settings file (mode 0600: it holds addresses and names), and
// `kestro --status` reads it. The file is replaced whole (a temporary file,
// then a rename), at most once a tick and only when what it shows changed:
// its times are timestamps, so a client heard again within the same second
// changes nothing. A lock file beside it, held locked while the daemon runs,
// tells a running relay's file from one a killed relay left behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/client.h"

// One client as the file gives it; texts in UTF-8.
struct StatusRow {
  int slot;
  std::string address;
  unsigned port;
  std::string family;  // "RO-GPS", "RagPos", "AcoNavi"; empty before a report
  std::string name;
  std::string server;
  std::string map;
  long long since;  // the accept, in seconds since the epoch
  long long heard;  // the last receive, likewise; 0: none yet
};

struct StatusView {
  long pid;
  unsigned port;  // the port served
  std::vector<StatusRow> rows;
};

// The file's text for a table: `wallOffsetMs` turns the server core's clock
// into milliseconds since the epoch.
std::string statusFileText(const ClientSlot* slots, int count, unsigned port, long pid,
                           long long wallOffsetMs);
// What the file would show, as one number, cheap enough to take every tick.
unsigned long long statusDigest(const ClientSlot* slots, int count, unsigned port,
                                long long wallOffsetMs);
// kErr for a text that is no status file.
int parseStatusFile(const std::string& text, StatusView& view);
// What --status prints: for a terminal, and as JSON (UTF-8) for scripts.
std::string statusTable(const StatusView& view, long long nowSeconds);
std::string statusJson(const StatusView& view);
// A JSON string's contents: quotes, backslashes and control bytes escaped,
// and every byte that is not part of valid UTF-8 given as U+FFFD.
std::string jsonEscaped(const std::string& text);

// The status file's path for a settings path: a final ".ini" replaced by
// ".status", or ".status" appended.
std::string statusPathFor(const char* settingsPathText);

// The daemon's side: from the start of the server to the end of the program.
// A status file that cannot be written is said once on stderr; the relay
// goes on without it.
void startStatusFile(unsigned port);
void statusFileTick(unsigned port);
void endStatusFile();

// --status [--json], for the settings path in use: the exit status (1 when
// no relay runs on that file).
int statusCommand(bool json);
