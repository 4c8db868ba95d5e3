// The workload that the load tool, the benchmarks and the soak test share:
// realistic name tables (30 game servers, 60 job classes, 1,000 maps in each
// map table) and the reports a tool of each family sends for one character.
//
// Every report of a client has the same length from one second to the next
// (the numbers that change keep their width), so the baseline server can give
// each client a slot of fixed width in its pre-built message.
#pragma once

#include <string>

constexpr int kWorkloadServers = 30;
constexpr int kWorkloadJobs = 60;
constexpr int kWorkloadMaps = 1000;

// The section of both map tables.
inline constexpr char kWorkloadMapSection[] = "maps";

// Names the tables hold (Shift-JIS).
std::string workloadServerName(int index);  // "Server07"
std::string workloadServerKey(int index);   // "sv07"
std::string workloadJobShort(int index);    // one double-byte character
int workloadJobId(int index);               // 100 + index
std::string workloadMapName(int index);     // official, "fild0042"
std::string workloadMapLocalName(int index);  // localized, "フィールド0042"

// The settings file of a relay on `port` with room for `maxClients`, mutual
// connection on and the map tables at the two paths; CharServers and JobClass
// are in it. `extraSet` and `extraDetail` are appended to those sections.
std::string workloadSettings(int port, int maxClients, const std::string& mapToLocalPath,
                             const std::string& localToMapPath, const std::string& extraSet = "",
                             const std::string& extraDetail = "");
// The two map tables: official to local, local to official.
std::string workloadMapToLocalTable();
std::string workloadLocalToMapTable();

// Writes kestro.ini-style settings and both map tables into dir (which must
// exist): dir/<settingsName>, dir/map_to_local.ini, dir/local_to_map.ini.
// False when a file could not be written.
bool writeWorkloadFiles(const std::string& dir, const std::string& settingsName, int port,
                        int maxClients, const std::string& extraSet = "",
                        const std::string& extraDetail = "");

// Family of client `index` in a mix of RO-GPS : RagPos : AcoNavi weights
// (1 = RO-GPS, 2 = RagPos, 3 = AcoNavi).
struct FamilyMix {
  int roGps = 1;
  int ragPos = 1;
  int acoNavi = 1;
};
int workloadFamily(int index, const FamilyMix& mix);

// The report client `index` of `family` sends at second `tick`: the bytes on
// the wire, as the tool sends them. `idPrefix` makes the character ids of one
// group of clients recognisable ("w" for the soak's well-behaved clients).
std::string workloadReport(int family, int index, int tick, const char* idPrefix = "c");

// The same report made `bytes` long where it is shorter (an RO-GPS report's
// free text padded with ASCII; the other families' reports as they are), for
// parties whose tools send long texts.
std::string workloadLongReport(int family, int index, int tick, int bytes);

// A RagPos record framed as the tool sends it: "L=", the length of what
// follows its \x01, "P=100" and the record.
std::string workloadRagPosFrame(const std::string& record);

// The character id inside the report of client `index` ("c00042").
std::string workloadCharId(int index, const char* idPrefix = "c");
