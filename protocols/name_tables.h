// The six name-table lookups the readers use. The families name servers, maps
// and job classes differently; each reader fills in the form it lacks through
// one of these. The settings (config/name_tables.h) provide the real set; a
// test may pass a double.
//
// Text results go into out (size bytes, terminator included), cut to size - 1
// bytes and never ending in the first byte of a double-byte character. out
// must not be the input text (the map-name lookup takes its input as default).
#pragma once

struct NameTables {
  void (*serverKey)(const char* serverName, char* out, int size);  // "" when not listed
  void (*serverName)(const char* serverKey, char* out, int size);  // "?server?"
  int (*jobId)(const char* jobShort);                              // 0
  void (*jobShort)(int jobId, char* out, int size);                // "職"
  void (*mapLocalName)(const char* mapName, char* out, int size);  // mapName itself
  void (*mapName)(const char* mapLocalName, char* out, int size);  // ""
};

// Lookups that find nothing listed: each gives its default above. What the
// relay reads with until the program hands it the settings' tables.
extern const NameTables unlistedNameTables;
