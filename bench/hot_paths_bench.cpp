// The relay's hot paths, timed one by one:
// - intake of one report (classify, cut, read into the record) per family,
//   once with every lookup on the real tables (the settings file's CharServers
//   of 30 servers and JobClass of 60 jobs, two map tables of 1,000 maps, with
//   change notifications on as in the running daemon) and
//   once with the same lookups answered from memory;
// - one entry written per receiving family;
// - one whole broadcast build (the three family messages, sends excluded) for
//   5, 100 and 1,000 slots of mixed families, with the heap allocations it made;
// - (accept_bench.cpp) one accept of a waiting connection into a table of
//   10,000 slots, empty and with 9,999 taken.
// After the runs a summary gives the ratios the targets are stated in.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/settings.h"
#include "config/name_tables.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"
#include "protocols/protocols.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/intake.h"
#include "relay/server.h"
#include "support/settings_path.h"
#include "support/text.h"
#include "workload.h"

// ---- Every heap allocation of the process is counted -----------------------

namespace {
unsigned long long allocations = 0;
}

// The replacements pair malloc with free themselves; GCC cannot see that
// through the sized forms.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  // Built without exceptions: no bad_alloc to throw, as in the library.
  std::abort();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const kFamilyNames[] = {"", "RO-GPS", "RagPos", "AcoNavi"};
constexpr int kDistinctClients = 64;

// ---- The real tables: files of the workload, read through the settings services

std::string tableDir;

void setText(char* field, int width, const std::string& text) { copyField(field, width, text.c_str()); }

bool writeRealTables() {
  char pattern[] = "/tmp/kestro-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  tableDir = pattern;
  if (!writeWorkloadFiles(tableDir, "kestro.ini", 5963, 1000)) return false;
  setText(settingsPath, kSettingsPathSize, tableDir + "/kestro.ini");
  relayOptions = defaultRelayOptions();
  setText(relayOptions.mapToLocalPath, kMapPathSize, tableDir + "/map_to_local.ini");
  setText(relayOptions.localToMapPath, kMapPathSize, tableDir + "/local_to_map.ini");
  setText(relayOptions.mapToLocalSection, kMapSectionSize, kWorkloadMapSection);
  setText(relayOptions.localToMapSection, kMapSectionSize, kWorkloadMapSection);
  return true;
}

// ---- The same lookups from memory: the tables already parsed and indexed,
// keys folded as the settings services fold them, no file looked at ------------

struct MemoryTable {
  std::deque<std::string> storage;
  std::unordered_map<std::string_view, std::string_view> index;
  void add(const std::string& key, const std::string& value);
  const std::string_view* find(const char* key) const;
};

// ASCII letters lower-cased, double-byte characters kept as they are.
int foldInto(const char* text, char* out, int size) {
  int n = 0;
  while (text[n] != '\0' && n < size - 1) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    if (isShiftJisLeadByte(c) && text[n + 1] != '\0' && n + 1 < size - 1) {
      out[n] = text[n];
      out[n + 1] = text[n + 1];
      n += 2;
      continue;
    }
    out[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : text[n];
    ++n;
  }
  out[n] = '\0';
  return n;
}

void MemoryTable::add(const std::string& key, const std::string& value) {
  char folded[256];
  foldInto(key.c_str(), folded, sizeof folded);
  storage.push_back(folded);
  std::string_view k = storage.back();
  storage.push_back(value);
  index.emplace(k, storage.back());
}

const std::string_view* MemoryTable::find(const char* key) const {
  char folded[256];
  int length = foldInto(key, folded, sizeof folded);
  auto it = index.find(std::string_view(folded, static_cast<size_t>(length)));
  return it == index.end() ? nullptr : &it->second;
}

MemoryTable servers, jobs, mapsToLocal, mapsToOfficial;

void copyResult(std::string_view value, char* out, int size) {
  int length = shiftJisCutLength(value.data(), static_cast<int>(value.size()), size - 1);
  std::memcpy(out, value.data(), static_cast<size_t>(length));
  out[length] = '\0';
}

void memoryServerKey(const char* name, char* out, int size) {
  const std::string_view* v = servers.find(name);
  copyResult(v != nullptr ? *v : std::string_view(), out, size);
}
void memoryServerName(const char* key, char* out, int size) {
  const std::string_view* v = servers.find(key);
  copyResult(v != nullptr ? *v : std::string_view("?server?"), out, size);
}
int memoryJobId(const char* jobShort) {
  const std::string_view* v = jobs.find(jobShort);
  return v != nullptr ? parseDecimal(v->data(), static_cast<int>(v->size())) : 0;
}
void memoryJobShort(int jobId, char* out, int size) {
  char key[16];
  std::snprintf(key, sizeof key, "%d", jobId);
  const std::string_view* v = jobs.find(key);
  copyResult(v != nullptr ? *v : std::string_view("職"), out, size);
}
void memoryMapLocalName(const char* mapName, char* out, int size) {
  const std::string_view* v = mapsToLocal.find(mapName);
  copyResult(v != nullptr ? *v : std::string_view(mapName), out, size);
}
void memoryMapName(const char* localName, char* out, int size) {
  const std::string_view* v = mapsToOfficial.find(localName);
  copyResult(v != nullptr ? *v : std::string_view(), out, size);
}

const NameTables memoryNameTables = {memoryServerKey, memoryServerName,   memoryJobId,
                                     memoryJobShort,  memoryMapLocalName, memoryMapName};

void buildMemoryTables() {
  for (int i = 0; i < kWorkloadServers; ++i) {
    servers.add(workloadServerName(i), workloadServerKey(i));
    servers.add(workloadServerKey(i), workloadServerName(i));
  }
  for (int i = 0; i < kWorkloadJobs; ++i) {
    jobs.add(workloadJobShort(i), std::to_string(workloadJobId(i)));
    jobs.add(std::to_string(workloadJobId(i)), workloadJobShort(i));
  }
  for (int i = 0; i < kWorkloadMaps; ++i) {
    mapsToLocal.add(workloadMapName(i), workloadMapLocalName(i));
    mapsToOfficial.add(workloadMapLocalName(i), workloadMapName(i));
  }
}

// ---- Reports and slots --------------------------------------------------------

std::vector<std::string> reports[4];  // by family, kDistinctClients each

void buildReports() {
  for (int family = 1; family <= 3; ++family)
    for (int i = 0; i < kDistinctClients; ++i)
      reports[family].push_back(workloadReport(family, i * 3 + family, 17));
}

// Both table sets must read every report into the same record, or the
// comparison would be of different work.
bool tablesAgree() {
  for (int family = 1; family <= 3; ++family) {
    for (const std::string& report : reports[family]) {
      static ClientSlot real, memory;
      std::memset(&real, 0, sizeof real);
      std::memset(&memory, 0, sizeof memory);
      resetClientRecord(real);
      resetClientRecord(memory);
      takeReport(real, report.data(), static_cast<int>(report.size()), relayOptions, settingsNameTables);
      takeReport(memory, report.data(), static_cast<int>(report.size()), relayOptions, memoryNameTables);
      if (std::memcmp(&real, &memory, sizeof real) != 0 || real.mapName[0] == '\0' ||
          real.serverKey[0] == '\0' || std::strcmp(real.serverName, "?server?") == 0) {
        std::fprintf(stderr, "the real and the in-memory tables read a %s report differently\n",
                     kFamilyNames[family]);
        return false;
      }
    }
  }
  return true;
}

// `count` occupied slots of mixed families, read with the real tables.
std::vector<ClientSlot> mixedSlots(int count) {
  std::vector<ClientSlot> slots(static_cast<size_t>(count));
  FamilyMix mix;
  for (int i = 0; i < count; ++i) {
    ClientSlot& slot = slots[static_cast<size_t>(i)];
    std::memset(&slot, 0, sizeof slot);
    slot.socket = static_cast<SocketHandle>(100 + i);
    resetClientRecord(slot);
    int family = workloadFamily(i, mix);
    std::string report = workloadReport(family, i, 5);
    takeReport(slot, report.data(), static_cast<int>(report.size()), relayOptions, settingsNameTables);
  }
  return slots;
}

// ---- The benchmarks -------------------------------------------------------------

void BM_Intake(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  const NameTables& tables = state.range(1) != 0 ? settingsNameTables : memoryNameTables;
  static ClientSlot slot;
  std::memset(&slot, 0, sizeof slot);
  resetClientRecord(slot);
  const std::vector<std::string>& list = reports[family];
  size_t next = 0;
  for (auto _ : state) {
    const std::string& report = list[next];
    if (++next == list.size()) next = 0;
    IntakeResult result =
        takeReport(slot, report.data(), static_cast<int>(report.size()), relayOptions, tables);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(kFamilyNames[family]) +
                 (state.range(1) != 0 ? " real tables" : " tables in memory"));
}
BENCHMARK(BM_Intake)
    ->ArgsProduct({{1, 2, 3}, {1, 0}})
    ->ArgNames({"family", "real"})
    ->Unit(benchmark::kNanosecond);

// What one lookup on a real table cannot do without: asking the system whether
// the file is still the one its parsed copy was made from.
void BM_TableFileCheck(benchmark::State& state) {
  struct stat st {};
  for (auto _ : state) {
    int result = stat(settingsPath, &st);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel("stat() of the settings file");
}
BENCHMARK(BM_TableFileCheck)->Unit(benchmark::kNanosecond);

void BM_WriteEntry(benchmark::State& state) {
  const int family = static_cast<int>(state.range(0));
  static std::vector<ClientSlot> slots = mixedSlots(kDistinctClients);
  std::string out;
  out.reserve(4096);
  size_t next = 0;
  unsigned long long before = allocations;
  for (auto _ : state) {
    out.clear();
    formatEntry(family, slots[next], out);
    if (++next == slots.size()) next = 0;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string("for ") + kFamilyNames[family] + " receivers, mixed sources");
}
BENCHMARK(BM_WriteEntry)->DenseRange(1, 3)->ArgName("family")->Unit(benchmark::kNanosecond);

// As a tick does it: the two work texts start at the size the caller gives
// (5 KiB below 16 clients, else the socket layer's count / 1024; here the
// count Wine reports, which the figures in docs/performance.md were taken with) and
// grow as needed; every enabled family's message is built in turn.
void BM_BroadcastBuild(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<ClientSlot> slots = mixedSlots(count);
  const size_t initial =
      static_cast<size_t>(broadcastSizeKiB(false, count, 32767)) * 1024;
  double entriesPerBuild = 0, bytesPerBuild = 0;
  unsigned long long before = allocations;
  for (auto _ : state) {
    std::string entries, message;
    entries.reserve(initial);
    message.reserve(initial);
    double builtEntries = 0, builtBytes = 0;
    for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
      builtEntries += buildFamilyMessage(kind, slots.data(), count, relayOptions, entries, message);
      builtBytes += static_cast<double>(message.size());
      benchmark::DoNotOptimize(message.data());
    }
    entriesPerBuild = builtEntries;
    bytesPerBuild = builtBytes;
    benchmark::ClobberMemory();
  }
  const double made = static_cast<double>(allocations - before);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs"] = made / iterations;
  state.counters["allocs/entry"] = made / iterations / entriesPerBuild;
  state.counters["entries"] = entriesPerBuild;
  state.counters["bytes"] = bytesPerBuild;
}
BENCHMARK(BM_BroadcastBuild)->Arg(5)->Arg(100)->Arg(1000)->ArgName("slots")->Unit(benchmark::kMicrosecond);

// ---- The summary ------------------------------------------------------------------

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; without, its one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Result& r = results[run.run_name.str()];
      if (r.fromMedian && !median) continue;
      r.fromMedian = median;
      r.cpu = run.GetAdjustedCPUTime();
      for (const auto& counter : run.counters) r.counters[counter.first] = counter.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printSummary() const {
    std::printf("\nSummary\n");
    for (int family = 1; family <= 3; ++family) {
      const Result* real = find("BM_Intake/family:" + std::to_string(family) + "/real:1");
      const Result* memory = find("BM_Intake/family:" + std::to_string(family) + "/real:0");
      if (real == nullptr || memory == nullptr) continue;
      std::printf("SUMMARY intake %s: %.0f ns with real tables, %.0f ns from memory, ratio %.2f\n",
                  kFamilyNames[family], real->cpu, memory->cpu, real->cpu / memory->cpu);
    }
    if (const Result* check = find("BM_TableFileCheck"))
      std::printf("SUMMARY file check: %.0f ns per stat() of a table file (what a lookup costs "
                  "more without change notifications; a report read makes three lookups)\n",
                  check->cpu);
    for (int family = 1; family <= 3; ++family) {
      const Result* entry = find("BM_WriteEntry/family:" + std::to_string(family));
      if (entry != nullptr)
        std::printf("SUMMARY entry for %s: %.0f ns, %.2f allocations\n", kFamilyNames[family],
                    entry->cpu, entry->counters.at("allocs"));
    }
    const Result* emptyTable = find("BM_Accept/taken:0");
    const Result* fullTable = find("BM_Accept/taken:" + std::to_string(kMaxClientLimit - 1));
    if (emptyTable != nullptr && fullTable != nullptr)
      std::printf(
          "SUMMARY accept: %.1f us into an empty table, %.1f us with %d slots taken, "
          "ratio %.2f\n",
          emptyTable->cpu, fullTable->cpu, kMaxClientLimit - 1, fullTable->cpu / emptyTable->cpu);
    for (int count : {5, 100, 1000}) {
      const Result* build = find("BM_BroadcastBuild/slots:" + std::to_string(count));
      if (build == nullptr) continue;
      const double entries = build->counters.at("entries");
      std::printf("SUMMARY broadcast build of %d slots: %.1f us (%.0f ns per entry), %.0f entries, "
                  "%.0f bytes, %.2f allocations (%.4f per entry)\n",
                  count, build->cpu, build->cpu * 1000.0 / entries, entries,
                  build->counters.at("bytes"), build->counters.at("allocs"),
                  build->counters.at("allocs/entry"));
    }
  }

 private:
  struct Result {
    bool fromMedian = false;
    double cpu = 0;
    std::map<std::string, double> counters;
  };
  const Result* find(const std::string& name) const {
    auto it = results.find(name);
    return it == results.end() ? nullptr : &it->second;
  }
  std::map<std::string, Result> results;
};

}  // namespace

int main(int argc, char** argv) {
  // The lookups as the running daemon makes them: its event loop has change
  // notifications on, so a cached table is not asked about on every lookup.
  if (watchProfileChanges() < 0) std::fprintf(stderr, "kestro_bench: no change notifications\n");
  // The accept benchmark (accept_bench.cpp) registers its sockets with the
  // event loop.
  startSocketLayer();
  if (initEventLoop() != kOk) std::fprintf(stderr, "kestro_bench: no event loop\n");
  if (!writeRealTables()) {
    std::fprintf(stderr, "kestro_bench: the tables could not be written\n");
    return 1;
  }
  buildMemoryTables();
  buildReports();
  int status = 0;
  if (!tablesAgree()) {
    status = 1;
  } else {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(tableDir, ignored);
  return status;
}
