// One accept of a waiting connection into a table of 10,000 slots, once with
// the table empty and once with 9,999 slots taken (the slot search included):
// the two must cost the same. Run by kestro_bench with the hot paths, whose
// main starts the socket layer and the event loop it needs.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/settings.h"
#include "platform/platform.h"
#include "relay/client.h"
#include "relay/server.h"

namespace {

// Connects a tool to the listener; -1 when it could not.
int connectTool(const sockaddr_in& address) {
  int tool = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (tool >= 0 &&
      connect(tool, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(tool);
    return -1;
  }
  return tool;
}

// A running server with kMaxClientLimit slots on a port of the system's
// choosing, `taken` of them filled by accepting real connections through the
// server's own accept (the tools' ends are closed again at once: with no
// event loop running, nothing sees it, and the descriptors stay within
// reach). Each iteration accepts one waiting connection into the one free
// slot (the connect, and the close that frees the slot again, are not timed).
void BM_Accept(benchmark::State& state) {
  const int taken = static_cast<int>(state.range(0));
  relayOptions = defaultRelayOptions();
  if (startServer(nullptr, 0, kMaxClientLimit) != kOk) {
    state.SkipWithError("the server did not start");
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(localPort(server.listener));
  for (int i = 0; i < taken; ++i) {
    int tool = connectTool(address);
    if (tool >= 0) handleSocketEvent(server.listener, kSelectAccept);
    if (tool >= 0) {
      // A reset: no port of ours waits out TIME_WAIT over ten thousand closes.
      linger abort = {1, 0};
      setsockopt(tool, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(tool);
    }
    if (tool < 0 || server.connectedCount != i + 1) {
      state.SkipWithError("the table could not be filled");
      stopServer();
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    int tool = connectTool(address);
    state.ResumeTiming();
    handleSocketEvent(server.listener, kSelectAccept);
    state.PauseTiming();
    ClientSlot& admitted = server.slots[taken];  // the one free slot
    if (tool < 0 || admitted.socket == 0 || server.connectedCount != taken + 1) {
      if (tool >= 0) close(tool);
      state.SkipWithError("the connection was not accepted into the free slot");
      break;
    }
    closeClient(admitted);
    close(tool);
    state.ResumeTiming();
  }
  stopServer();
}
BENCHMARK(BM_Accept)
    ->Arg(0)
    ->Arg(kMaxClientLimit - 1)
    ->ArgName("taken")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
