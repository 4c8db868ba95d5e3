// The name tables of the settings: the lookups the readers use
// (protocols/name_tables.h) read from the settings file and the map tables.
// Every lookup reads its table as it is now (no cache of its own), and the
// map tables' paths and sections from relayOptions as they are at the lookup,
// so tables, paths and sections may change while the relay runs.
#pragma once

#include "protocols/name_tables.h"

// The settings file's two tables, which hosts write by hand.
inline constexpr char kServerTableSection[] = "CharServers";
inline constexpr char kJobTableSection[] = "JobClass";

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
