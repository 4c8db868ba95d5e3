#include "soak_state.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "kit/message_check.h"
#include "workload.h"

namespace {

// The holders' first and only reports: three bytes of RO-GPS, three of
// AcoNavi, a RagPos record of status 7 that shows in no message.
std::string holderReport(int index) {
  switch (index % 3) {
    case 0:
      return "RO\x01";
    case 1:
      return "set";
    default:
      return workloadRagPosFrame("R=7\x01I=holder\x01M=x\x01" + std::string(18, '\x01') + "\x02");
  }
}

}  // namespace

bool startHolders(Soak& soak, bool wine) {
  HolderRun& run = soak.holding;
  run.relay.program = soak.config.program;
  run.relay.wineRun = soak.config.wineRun;
  run.relay.keepDir = soak.config.keep;
  run.relay.name = "kestro-holders";
  if (!prepareRelay(run.relay, soak.config.dir, kHolderTable) || !startRelay(run.relay) ||
      !waitRelayListening(run.relay, wine ? 90 : 30))
    return false;
  run.running = true;
  return true;
}

// The holders connect and report once; the party comes 1.5 s later.
void stepHolders(Soak& soak, double now, double chaosStart) {
  HolderRun& run = soak.holding;
  if (!run.running) return;
  if (run.holders.empty()) {
    for (int i = 0; i < kHolderTable; ++i) {
      int fd = connectLoopback(run.relay.port);
      if (fd < 0) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      sendAll(fd, holderReport(i));
      run.holders.push_back(fd);
    }
  }
  if (run.party < 0 && run.servedAfter < 0 && now >= chaosStart + 1.5) {
    run.party = connectLoopback(run.relay.port);
    if (run.party >= 0) {
      fcntl(run.party, F_SETFL, fcntl(run.party, F_GETFL) | O_NONBLOCK);
      run.partyFrom = now;
      run.nextPartySend = now;
    }
  }
  char buffer[65536];
  for (int& fd : run.holders) {
    if (fd < 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ++run.closedHolders;
      close(fd);
      fd = -1;
    }
  }
  if (run.party < 0) return;
  if (now >= run.nextPartySend) {
    sendAll(run.party, workloadReport(1, 0, run.partyTick++, "p"));
    run.nextPartySend += 1.0;
  }
  ssize_t n = recv(run.party, buffer, sizeof buffer, 0);
  if (n > 0) run.pending.append(buffer, static_cast<size_t>(n));
  MessageFacts facts;
  size_t offset = 0;
  while (takeMessage(kFormRoGps, run.pending.data() + offset, run.pending.size() - offset, false,
                     facts) == kTakeMessage) {
    std::string_view message(run.pending.data() + offset, facts.length);
    if (run.servedAfter < 0 && facts.wellFormed &&
        message.find(listedId(kFormRoGps, workloadCharId(0, "p"))) != std::string_view::npos)
      run.servedAfter = now - run.partyFrom;
    offset += facts.length;
  }
  run.pending.erase(0, offset);
}

int stopHolders(Soak& soak) {
  HolderRun& run = soak.holding;
  for (int& fd : run.holders)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  if (run.party >= 0) close(run.party);
  run.party = -1;
  if (!run.running) return 0;
  run.running = false;
  int code = stopRelay(run.relay);
  if (code == 0) removeRelayDir(run.relay);
  return code;
}

void checkHolders(Soak& soak, bool wine, SoakFindings& found) {
  // The party was served once a holder's slot had been quiet for 30 s, and
  // only one holder made room for it.
  const HolderRun& holding = soak.holding;
  const double partyLatest = wine ? kPartyServedLatestWine : kPartyServedLatest;
  found.holdersClosed = holding.closedHolders;
  found.partyServedAfter = holding.servedAfter;
  if (!found.holdersWanted) return;
  found.check(found.partyServedAfter >= 0 && found.partyServedAfter <= partyLatest,
              "the party waiting for a full table was served after " +
                  std::to_string(found.partyServedAfter) + " s (-1: never)");
  found.check(found.holdersClosed == 1, "holders closed by the relay: " +
                                            std::to_string(found.holdersClosed) + ", not 1");
  int holderExit = stopHolders(soak);
  found.check(holderExit == 0, "the second relay did not close cleanly (exit code " +
                                   std::to_string(holderExit) + ")");
}
