// The six name-table lookups. The families name servers, maps and job classes
// differently; each reader fills in the form it lacks through one of these.
// Every lookup reads its table as it is now (no cache of its own), so tables,
// map-table paths and sections may change while the relay runs.
//
// Text results go into out (size bytes, terminator included), cut to size - 1
// bytes and never ending in the first byte of a double-byte character. out
// must not be the input text (the map-name lookup takes its input as default).
#pragma once

// A set of lookups. Readers take one, so they can be tested with a double as
// well as with real files.
struct NameTables {
  void (*serverKey)(const char* serverName, char* out, int size);  // "" when not listed
  void (*serverName)(const char* serverKey, char* out, int size);  // "?server?"
  int (*jobId)(const char* jobShort);                              // 0
  void (*jobShort)(int jobId, char* out, int size);                // "職"
  void (*mapLocalName)(const char* mapName, char* out, int size);  // mapName itself
  void (*mapName)(const char* mapLocalName, char* out, int size);  // ""
};

// CharServers and JobClass in the settings file at settingsPath; the map
// tables named in relayOptions, each in its chosen section.
void lookupServerKey(const char* serverName, char* out, int size);
void lookupServerName(const char* serverKey, char* out, int size);
int lookupJobId(const char* jobShort);
void lookupJobShort(int jobId, char* out, int size);
void lookupMapLocalName(const char* mapName, char* out, int size);
void lookupMapName(const char* mapLocalName, char* out, int size);

// The lookups above, as a set.
extern const NameTables settingsNameTables;
