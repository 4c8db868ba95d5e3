// The daemon's status file at 5,000 clients: what one tick costs when every
// client was heard from in the last second (the digest, the text with each
// client's names converted to UTF-8, the write and the rename), and what it
// costs when nothing changed (the digest alone). At one tick a second, the
// time of one iteration in milliseconds is the share of a core in tenths of a
// percent: 10 ms would be 1 %.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "relay/client.h"
#include "relay/server.h"
#include "shell/posix/status_file.h"
#include "support/settings_path.h"
#include "support/text.h"

namespace {

constexpr int kStatusClients = 5000;

// A party of 5,000: Japanese names, servers and maps (Shift-JIS), of the three
// families, every slot taken.
std::vector<ClientSlot> statusTable() {
  static const char* const kNames[] = {"ノービス", "剣士の見習い", "Alice", "アコライト太郎"};
  static const char* const kMaps[] = {"プロンテラ", "geffen", "フェイヨン", "ゲフェン・ダンジョン"};
  std::vector<ClientSlot> slots(kStatusClients);
  for (int i = 0; i < kStatusClients; ++i) {
    ClientSlot& slot = slots[static_cast<size_t>(i)];
    std::memset(&slot, 0, sizeof slot);
    slot.socket = static_cast<SocketHandle>(100 + i);
    std::snprintf(slot.peerAddress, sizeof slot.peerAddress, "10.%d.%d.%d", i / 65536,
                  i / 256 % 256, i % 256);
    slot.peerPort = static_cast<uint16_t>(40000 + i);
    slot.kind = 1 + i % 3;
    std::snprintf(slot.names.charName, sizeof slot.names.charName, "%s%d", kNames[i % 4], i);
    copyField(slot.names.server, kServerNameSize, i % 2 ? "ロキ" : "Loki");
    copyField(slot.names.map, kMapLocalNameSize, kMaps[i % 4]);
    slot.connectedAt = 1000 + i;
    slot.lastHeard = 2000 + i;
  }
  return slots;
}

// The daemon's tick with every client heard from since the last one.
void BM_StatusFileChanged(benchmark::State& state) {
  std::vector<ClientSlot> slots = statusTable();
  char dir[] = "/tmp/kestro-status-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const ServerState saved = server;
  copyField(settingsPath, kSettingsPathSize, (std::string(dir) + "/kestro.ini").c_str());
  server.slots = slots.data();
  server.slotCount = kStatusClients;
  startStatusFile(5963);
  long long second = 0;
  for (auto _ : state) {
    second += 1000;
    for (ClientSlot& slot : slots) slot.lastHeard = 2000 + second;
    statusFileTick(5963);
  }
  endStatusFile();
  server = saved;
  rmdir(dir);
  state.counters["clients"] = kStatusClients;
}
BENCHMARK(BM_StatusFileChanged)->Unit(benchmark::kMillisecond);

// A tick at which nothing changed: the file is left alone.
void BM_StatusDigestUnchanged(benchmark::State& state) {
  std::vector<ClientSlot> slots = statusTable();
  for (auto _ : state)
    benchmark::DoNotOptimize(statusDigest(slots.data(), kStatusClients, 5963, 0));
  state.counters["clients"] = kStatusClients;
}
BENCHMARK(BM_StatusDigestUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
