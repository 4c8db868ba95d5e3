#include "workload.h"

#include <cstdio>
#include <fstream>

namespace {

// A number in exactly `width` digits: the reports keep their length.
std::string fixed(int value, int width) {
  // The width is only a minimum: a larger value would print more digits and lengthen the report,
  // so callers first reduce the value to a range that fits.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*d", width, value);
  return digits;
}

// Values that move a little every second, within their width.
int moving(int base, int span, int index, int tick) { return base + (index * 131 + tick * 7) % span; }

// A client changes map every 30 ticks, by integer division: index 3 at tick 65 gives (111 + 2) %
// 1000 = map 113. As 37 shares no factor with 1000, the first 1000 clients stand on different maps
// at one tick.
int mapOf(int index, int tick) { return (index * 37 + tick / 30) % kWorkloadMaps; }

// Names repeat after 10000 clients, ids only after 100000.
std::string characterName(int index) { return "キャラ" + fixed(index % 10000, 4); }

}  // namespace

std::string workloadServerName(int index) { return "Server" + fixed(index, 2); }
std::string workloadServerKey(int index) { return "sv" + fixed(index, 2); }

std::string workloadJobShort(int index) {
  // Consecutive kanji of the first level (0x889F on): one double-byte
  // character each, none of whose bytes is ASCII.
  std::string job(2, '\0');
  job[0] = static_cast<char>(0x88);
  // The second byte runs from 0x9F to 0xDA for the 60 jobs. It must not pass 0xFC, the last trail
  // byte of Shift-JIS, so the index can go no higher than 93.
  job[1] = static_cast<char>(0x9F + index);
  return job;
}

// Indexes 0 to 59 give 100 to 159, three digits throughout, which keeps the family 2 record at one
// length.
int workloadJobId(int index) { return 100 + index; }

std::string workloadMapName(int index) { return "fild" + fixed(index, 4); }
std::string workloadMapLocalName(int index) { return "フィールド" + fixed(index, 4); }

// Both extra strings are inserted as they are, directly before the next section header, so a
// non-empty one must end with its own line break.
std::string workloadSettings(int port, int maxClients, const std::string& mapToLocalPath,
                             const std::string& localToMapPath, const std::string& extraSet,
                             const std::string& extraDetail) {
  std::string s;
  s += "[set]\r\nport=" + std::to_string(port) + "\r\nmaxsocket=" + std::to_string(maxClients) +
       "\r\n" + extraSet;
  s += "[detail]\r\nMutualConect=1\r\nrogps=1\r\nragpos=1\r\naconavi=1\r\n";
  s += "MapToMapjpIni=" + mapToLocalPath + "\r\nMapjpToMapIni=" + localToMapPath + "\r\n";
  s += std::string("MapToMapjpSession=") + kWorkloadMapSection + "\r\nMapjpToMapSession=" +
       kWorkloadMapSection + "\r\n" + extraDetail;
  s += "[CharServers]\r\n";
  // Both directions share one section. Their keys cannot collide, because names start with
  // "Server" and keys with "sv".
  for (int i = 0; i < kWorkloadServers; ++i) {
    s += workloadServerName(i) + "=" + workloadServerKey(i) + "\r\n";
    s += workloadServerKey(i) + "=" + workloadServerName(i) + "\r\n";
  }
  s += "[JobClass]\r\n";
  for (int i = 0; i < kWorkloadJobs; ++i) {
    s += workloadJobShort(i) + "=" + std::to_string(workloadJobId(i)) + "\r\n";
    s += std::to_string(workloadJobId(i)) + "=" + workloadJobShort(i) + "\r\n";
  }
  return s;
}

std::string workloadMapToLocalTable() {
  std::string s = std::string("[") + kWorkloadMapSection + "]\r\n";
  for (int i = 0; i < kWorkloadMaps; ++i)
    s += workloadMapName(i) + "=" + workloadMapLocalName(i) + "\r\n";
  return s;
}

// The exact inverse of workloadMapToLocalTable: both names carry the map number, so no two maps
// share a local name and no entry is lost.
std::string workloadLocalToMapTable() {
  std::string s = std::string("[") + kWorkloadMapSection + "]\r\n";
  for (int i = 0; i < kWorkloadMaps; ++i)
    s += workloadMapLocalName(i) + "=" + workloadMapName(i) + "\r\n";
  return s;
}

bool writeWorkloadFiles(const std::string& dir, const std::string& settingsName, int port,
                        int maxClients, const std::string& extraSet,
                        const std::string& extraDetail) {
  // These two paths are also written into the settings, so a relative dir stays relative there.
  const std::string toLocal = dir + "/map_to_local.ini";
  const std::string toOfficial = dir + "/local_to_map.ini";
  const std::pair<std::string, std::string> files[] = {
      {dir + "/" + settingsName,
       workloadSettings(port, maxClients, toLocal, toOfficial, extraSet, extraDetail)},
      {toLocal, workloadMapToLocalTable()},
      {toOfficial, workloadLocalToMapTable()},
  };
  for (const auto& file : files) {
    // Binary mode keeps the \r\n endings as built; text mode on Windows would turn them into
    // \r\r\n.
    std::ofstream out(file.first, std::ios::binary | std::ios::trunc);
    out << file.second;
    // Stops at the first failure, including a file that did not open; files written before it stay
    // on disk.
    if (!out.good()) return false;
  }
  return true;
}

// Deals the clients out in repeating blocks. With weights 2:1:1 the period is 4: indexes 0 and 1
// get family 1, index 2 family 2, index 3 family 3, and index 4 starts again. A weight of zero
// leaves its family out.
int workloadFamily(int index, const FamilyMix& mix) {
  int period = mix.roGps + mix.ragPos + mix.acoNavi;
  // Avoids a modulo by zero when all weights are zero.
  if (period <= 0) return 1;
  int position = index % period;
  if (position < mix.roGps) return 1;
  if (position < mix.roGps + mix.ragPos) return 2;
  return 3;
}

std::string workloadCharId(int index, const char* idPrefix) {
  return std::string(idPrefix) + fixed(index % 100000, 5);
}

// A record of 200 bytes gives "L=206"; the six are "P=100" and its \x01.
std::string workloadRagPosFrame(const std::string& record) {
  // The length counts the six bytes after its \x01 and the record.
  return "L=" + std::to_string(6 + record.size()) + "\x01P=100\x01" + record;
}

// Index and tick must not be negative: the remainders would turn negative too and break the fixed
// widths.
std::string workloadReport(int family, int index, int tick, const char* idPrefix) {
  const std::string id = workloadCharId(index, idPrefix);
  const int server = index % kWorkloadServers;
  const int job = index % kWorkloadJobs;
  const int map = mapOf(index, tick);
  // Index 2 at tick 10 gives 100 + (262 + 70) % 900 = 432. The range is 100 to 999, so hp stays
  // three digits and below hpMax, which starts at 1000; sp likewise ends at 899, under spMax.
  const std::string hp = fixed(moving(100, 900, index, tick), 3);
  const std::string hpMax = fixed(1000 + index % 9000, 4);
  const std::string sp = fixed(moving(100, 800, index, tick), 3);
  const std::string spMax = fixed(900 + index % 100, 3);
  const std::string baseLevel = fixed(10 + index % 89, 2);
  const std::string jobLevel = fixed(10 + index % 40, 2);
  switch (family) {
    case 1:
      return "RO-GPS/C04\x01RO-GPS1.40\x01\"" + id + "\"\x01" + workloadServerName(server) +
             "\x01\"" + characterName(index) + "\"\x01\"" + workloadMapLocalName(map) + "\"\x01" +
             hp + "\x01" + hpMax + "\x01" + sp + "\x01" + spMax + "\x01\"" +
             workloadJobShort(job) + "/" + baseLevel + "/" + jobLevel + "\"\x01\"狩り中です\"\x02";
    case 2: {
      // Literals are split after \x01 wherever a digit follows, since a hex escape would otherwise
      // swallow that digit. This family carries the official map name, server key and job number,
      // where the other two carry the local map name, server name and job character.
      std::string record = "R=1\x01I=" + id + "\x01M=" + fixed(moving(100000, 800000, index, tick), 6) +
                           "/h\t狩り中です\x01" + "0\x01" +
                           fixed(moving(1000000, 8000000, index, tick), 7) + "\x01" + "9999999\x01" +
                           fixed(moving(100000, 800000, index, tick), 6) + "\x01" + "999999\x01" +
                           fixed(moving(1000, 1000, index, tick), 4) + "\x01" + "2400\x01" +
                           baseLevel + "\x01" + jobLevel + "\x01" + hp + "\x01" + hpMax + "\x01" +
                           sp + "\x01" + spMax + "\x01" + characterName(index) + "\x01" +
                           workloadMapName(map) + "\x01" + workloadMapName(map) + ".rsw\x01" +
                           workloadServerKey(server) + "\x01" + std::to_string(workloadJobId(job)) +
                           "\x01\x02";
      return workloadRagPosFrame(record);
    }
    // Any family other than 1 and 2 ends up here.
    default: {
      const std::pair<const char*, std::string> records[] = {
          {"id", id},
          {"name", characterName(index)},
          {"areaname", workloadMapLocalName(map)},
          {"gameservername", workloadServerName(server)},
          {"hp", hp},
          {"hpmax", hpMax},
          {"sp", sp},
          {"spmax", spMax},
          {"baselv", baseLevel},
          {"joblv", jobLevel},
          {"exp", fixed(moving(1000000, 8000000, index, tick), 7)},
          {"expmax", "9999999"},
          {"jobexp", fixed(moving(100000, 800000, index, tick), 6)},
          {"jobexpmax", "999999"},
          {"expperhour", fixed(moving(100000, 800000, index, tick), 6)},
          {"classname", workloadJobShort(job)},
          {"weight", fixed(moving(1000, 1000, index, tick), 4)},
          {"weightmax", "2400"},
          {"text", "狩り中です"},
      };
      std::string report;
      // Each pair becomes its own message closed by \x02, in array order, so one report holds 19
      // of them.
      for (const auto& record : records)
        report += std::string("set\x01") + record.first + "\x01" + record.second + "\x01\x02";
      return report;
    }
  }
}

std::string workloadLongReport(int family, int index, int tick, int bytes) {
  std::string report = workloadReport(family, index, tick);
  if (family != 1 || static_cast<int>(report.size()) >= bytes) return report;
  // Before the text's closing quote and the report's \x02.
  report.insert(report.size() - 2, static_cast<size_t>(bytes) - report.size(), 'x');
  return report;
}
