#include "protocols/name_tables.h"

#include "support/text.h"

namespace {

void noServerKey(const char*, char* out, int size) { copyField(out, size, ""); }
void noServerName(const char*, char* out, int size) { copyField(out, size, "?server?"); }
int noJobId(const char*) { return 0; }
void noJobShort(int, char* out, int size) { copyField(out, size, "職"); }
void sameMapLocalName(const char* mapName, char* out, int size) { copyField(out, size, mapName); }
void noMapName(const char*, char* out, int size) { copyField(out, size, ""); }

}  // namespace

const NameTables unlistedNameTables = {
    noServerKey, noServerName, noJobId, noJobShort, sameMapLocalName, noMapName,
};
