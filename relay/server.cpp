#include "relay/server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/intake.h"
#include "relay/messages.h"
#include "relay/slot_index.h"
#include "support/log.h"
#include "support/messages.h"

ServerState server = {kNoSocket,
                      nullptr,
                      0,
                      0,
                      false,
                      {},
                      nullptr,
                      &unlistedNameTables,
                      false,
                      {nullptr, 0},
                      {nullptr, nullptr, 0, 0},
                      monotonicMilliseconds};
void (*trayIconUpdate)() = nullptr;

namespace {

void notifyTray() {
  if (trayIconUpdate != nullptr) trayIconUpdate();
}

ClientSlot* scanForSlot(SocketHandle socket) {
  for (int i = 0; i < server.slotCount; ++i)
    if (server.slots[i].socket == socket) return &server.slots[i];
  return nullptr;
}

// The slot's number in the table, or -1 for a slot of no table of ours.
int slotNumberOf(const ClientSlot& slot) {
  if (server.slots == nullptr || &slot < server.slots || &slot >= server.slots + server.slotCount)
    return -1;
  return static_cast<int>(&slot - server.slots);
}

ClientSlot* findSlot(SocketHandle socket) {
  if (server.socketIndex.bits == 0) return scanForSlot(socket);
  int slotNumber = findIndexedSlot(server.socketIndex, server.slots, server.slotCount, socket);
  return slotNumber >= 0 ? &server.slots[slotNumber] : nullptr;
}

ClientSlot* findFreeSlot() {
  if (server.freeSlots.wordCount == 0) return scanForSlot(0);
  int slotNumber = lowestFreeSlot(server.freeSlots);
  if (slotNumber < 0) return nullptr;
  // A table put in place by someone else than startServer is walked.
  if (slotNumber >= server.slotCount || server.slots[slotNumber].socket != 0)
    return scanForSlot(0);
  return &server.slots[slotNumber];
}

// Why the next close is made (closeClientFor); a plain closeClient gives none.
int pendingCloseReason = kCloseUnsaid;

// A line whose file text names the address alone and whose mirror text the
// port too, with what `detail` adds.
void logWithAddress(const char* format, const char* mirrorFormat, const char* address,
                    uint16_t port, const char* detail = "") {
  char line[128];
  std::snprintf(line, sizeof line, format, address);
  char mirrored[256];
  std::snprintf(mirrored, sizeof mirrored, mirrorFormat, address, static_cast<unsigned>(port),
                detail);
  writeLogDetailed(line, mirrored);
}

// Whom a client's report names, for the mirror alone: once the family is
// first known, and whenever the character changes.
void logNamed(const ClientSlot& slot) {
  static const char* const kFamilies[kKindCount] = {"", "RO-GPS", "RagPos", "AcoNavi"};
  const char* family = slot.kind > 0 && slot.kind < kKindCount ? kFamilies[slot.kind] : "";
  char mirrored[256];
  std::snprintf(mirrored, sizeof mirrored, kMirrorClientNamed, slot.peerAddress,
                static_cast<unsigned>(slot.peerPort), family, slot.names.charName,
                slot.names.server, slot.names.map);
  writeLogDetailed(nullptr, mirrored);
}

void releaseTable() {
  releaseSocketIndex(server.socketIndex);
  releaseFreeSlots(server.freeSlots);
  std::free(server.slots);
  server.slots = nullptr;
  server.slotCount = 0;
}

}  // namespace

SocketHandle openListener(WindowHandle window, uint16_t port, int backlog) {
  char error[kErrorTextSize] = "";
  SocketHandle listener = createTcpSocket(error);
  if (listener == kNoSocket) {
    showErrorBox(kBoxSocketFailed, kErrorCaption, kBoxErrorIcon, error);
    return kNoSocket;
  }
  const char* failure = nullptr;
  if (bindAnyAddress(listener, port, error) != kOk)
    failure = kBoxBindFailed;
  else if (listenSocket(listener, backlog, error) != kOk)
    failure = kBoxListenFailed;
  else if (selectSocketEvents(
               listener, window,
               kSelectRead | kSelectWrite | kSelectAccept | kSelectConnect | kSelectClose,
               error) != kOk)
    failure = kBoxSelectFailed;
  if (failure != nullptr) {
    showErrorBox(failure, kErrorCaption, kBoxNoIcon, error);
    closeSocket(listener);
    return kNoSocket;
  }
  return listener;
}

int startServer(WindowHandle window, uint16_t port, int clientLimit) {
  clientLimit = boundedClientLimit(clientLimit);
  char fault[kAllowFaultSize];
  if (readAllowList(relayOptions.allow.c_str(), server.allowList, fault) != kOk) {
    // An unreadable list lets nobody in rather than everyone: no start.
    showErrorBox(fault, kErrorCaption, kBoxNoIcon);
    server.listener = kNoSocket;
    return kErr;
  }
  SocketHandle listener = openListener(window, port, clientLimit);
  if (listener == kNoSocket) {
    server.listener = kNoSocket;
    return kErr;
  }
  // calloc: the slots of a large table cost memory only once they are used.
  void* table = std::calloc(clientLimit > 0 ? static_cast<size_t>(clientLimit) : 1,
                            sizeof(ClientSlot));
  if (table == nullptr) {
    showErrorBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
    closeSocket(listener);
    server.listener = kNoSocket;
    return kErr;
  }
  // Without its tick nobody would be sent anything: no timer, no start.
  if (!server.timerRunning && startTimer(window) != kOk) {
    showErrorBox(kBoxTimerFailed, kErrorCaption, kBoxNoIcon);
    std::free(table);
    closeSocket(listener);
    server.listener = kNoSocket;
    return kErr;
  }
  server.timerRunning = true;
  server.listener = listener;
  server.window = window;
  server.slots = static_cast<ClientSlot*>(table);
  server.slotCount = clientLimit;
  // Without the index a table is walked, as it always could be.
  createSocketIndex(server.socketIndex, clientLimit);
  createFreeSlots(server.freeSlots, clientLimit);
  server.connectedCount = 0;
  if (clientLimit == 0) watchListener(listener, false);
  writeLog(kLogServerStarted);
  notifyTray();
  return kOk;
}

int stopServer() {
  if (server.timerRunning) {
    stopTimer(server.window);
    server.timerRunning = false;
  }
  server.stopping = true;
  if (server.listener != kNoSocket) shutdownSocket(server.listener);
  for (int i = 0; i < server.slotCount; ++i)
    if (server.slots[i].socket != 0) closeClientFor(server.slots[i], kCloseServerStopped);
  server.stopping = false;
  char error[kErrorTextSize] = "";
  if (server.listener != kNoSocket && closeSocket(server.listener, error) != kOk) {
    writeLogWithReason(kLogListenerCloseFailed, error);
    // The table is of no use any more: it goes now rather than at exit.
    releaseTable();
    return kErr;
  }
  server.listener = kNoSocket;
  releaseTable();
  writeLog(kLogServerStopped);
  notifyTray();
  return kOk;
}

void stopServerAnyway() {
  if (stopServer() != kOk) server.listener = kNoSocket;
}

namespace {

// What accepting a waiting connection gave.
enum AcceptOutcome {
  kAcceptedNone,     // nothing was waiting (or it was given up meanwhile)
  kAcceptedFailed,   // one was waiting and could not be taken (logged)
  kAcceptedRefused,  // the access list refused it: taken and closed (logged)
  kAcceptedAdmitted,
};

void closeUnserved(SocketHandle socket) {
  shutdownSocket(socket);
  closeSocket(socket);
}

// A refused connection is logged, and closed unless `keepRefused`, in which
// case its socket stays in *socket for the caller to close.
AcceptOutcome acceptWaiting(SocketHandle listener, SocketHandle* socket, char* address,
                            bool keepRefused = false) {
  bool nonePending = false;
  char error[kErrorTextSize] = "";
  *socket = acceptConnection(listener, address, &nonePending, error);
  if (*socket == kNoSocket) {
    // An accept notification may find the connection gone (taken already, or
    // given up by its peer): nothing to do, and nothing went wrong.
    if (nonePending) return kAcceptedNone;
    writeLogWithReason(kLogAcceptFailed, error);
    return kAcceptedFailed;
  }
  if (!allowListAdmits(server.allowList, address)) {
    // Taken only to be closed: no slot, no count, no tray change.
    logWithAddress(kLogClientRefused, kMirrorClientRefused, address, peerPort(*socket));
    if (!keepRefused) closeUnserved(*socket);
    return kAcceptedRefused;
  }
  return kAcceptedAdmitted;
}

// The accepted socket into the free slot.
int admitClient(SocketHandle socket, const char* address, ClientSlot& slot) {
  SocketHandle listener = server.listener;
  char error[kErrorTextSize] = "";
  if (selectSocketEvents(socket, server.window, kSelectRead | kSelectClose, error) != kOk) {
    writeLogWithReason(kLogAcceptSelectFailed, error);
    closeSocket(socket);
    return kErr;
  }
  enableKeepAlive(socket);
  slot.socket = socket;
  indexSlot(server.socketIndex, server.slots, slotNumberOf(slot));
  setFreeBit(server.freeSlots, slotNumberOf(slot), false);
  slot.silentTicks = 0;
  slot.heard = false;
  slot.lastNamed = server.clock();
  slot.ghostWatched = false;
  slot.connectedAt = slot.lastNamed;
  slot.lastHeard = -1;
  slot.peerPort = peerPort(socket);
  ++server.connectedCount;
  notifyTray();
  std::memcpy(slot.peerAddress, address, sizeof slot.peerAddress);
  logWithAddress(kLogClientConnected, kMirrorClientConnected, slot.peerAddress, slot.peerPort);
  resetClientRecord(slot);
  if (findFreeSlot() == nullptr) watchListener(listener, false);
  return kOk;
}

}  // namespace

int acceptClient(SocketHandle listener, ClientSlot& slot) {
  char address[kPeerAddressSize];
  SocketHandle socket = kNoSocket;
  switch (acceptWaiting(listener, &socket, address)) {
    case kAcceptedAdmitted:
      return admitClient(socket, address, slot);
    case kAcceptedFailed:
      return kErr;
    default:
      // A refused connection was dealt with, so the listener need not rest.
      return kOk;
  }
}

const char* closeReasonText(int reason) {
  switch (reason) {
    case kClosePeerClosed:
      return "peer closed";
    case kCloseNeverReported:
      return "never reported in 30 s";
    case kCloseForNewcomer:
      return "quiet, evicted for a newcomer";
    case kCloseSendFailed:
      return "send failed";
    case kCloseSendStalled:
      return "send stalled";
    case kCloseRefused:
      return "refused by allow";
    case kCloseReplacedByReturn:
      return "replaced by its own return";
    case kCloseTableShrunk:
      return "table shrunk by a reload";
    case kCloseFamilyNotServed:
      return "family not served";
    case kCloseServerStopped:
      return "server stopped";
    default:
      return "closed";
  }
}

int closeClientFor(ClientSlot& slot, CloseReason reason) {
  pendingCloseReason = reason;
  return closeClient(slot);
}

int closeClient(ClientSlot& slot) {
  const int reason = pendingCloseReason;
  pendingCloseReason = kCloseUnsaid;
  // Whatever was still on its way to it is not sent, even if the close fails.
  dropOutgoing(slot);
  shutdownSocket(slot.socket);
  int result = kOk;
  char error[kErrorTextSize] = "";
  if (closeSocket(slot.socket, error) != kOk) {
    writeLogWithReason(kLogClientCloseFailed, error);
    // Where the handle is gone all the same, a slot kept for it would hold a
    // number the next accept may be given.
    if (!failedCloseReleasesSocket()) return kErr;
    result = kErr;
  }
  logWithAddress(kLogClientClosed, kMirrorClientClosed, slot.peerAddress, slot.peerPort,
                 closeReasonText(reason));
  slot.peerAddress[0] = '\0';
  slot.report[0] = '\0';
  slot.text[0] = '\0';
  --server.connectedCount;
  notifyTray();
  unindexSlot(server.socketIndex, server.slots, slotNumberOf(slot));
  slot.socket = 0;
  setFreeBit(server.freeSlots, slotNumberOf(slot), true);
  // The freed slot is not filled here: events for the socket just closed may
  // still be waiting, and a new socket could be given the same handle. Once
  // the listener is watched again, its accept event comes after them.
  if (!server.stopping && serverRunning()) watchListener(server.listener, true);
  return result;
}

void readReport(ClientSlot& slot) {
  char buffer[kReceiveSize];
  char error[kErrorTextSize] = "";
  int received = receiveBytes(slot.socket, buffer, kReceiveSize, error);
  // A notification without data is no failure: there is simply nothing yet.
  if (received == kNothingWaiting) return;
  if (received < 0) {
    writeLogWithReason(kLogReceiveFailed, error);
    return;
  }
  const ReportedNames before = slot.names;
  const int kindBefore = slot.kind;
  IntakeResult result = takeReceived(slot, buffer, received, relayOptions, *server.nameTables);
  if (result == kIntakeClose) {
    closeClientFor(slot, received == 0 ? kClosePeerClosed : kCloseFamilyNotServed);
    return;
  }
  const bool named = result == kIntakeStored && slot.reportWhole && namesCharacter(slot.names);
  noteHeard(slot, named);
  const bool namesChanged = !sameCharacter(before, slot.names);
  if (named && (namesChanged || slot.kind != kindBefore)) logNamed(slot);
  if (named) replaceGhosts(slot, namesChanged);
}

void actOnSend(ClientSlot& slot, SendOutcome outcome, const char* reason) {
  if (outcome != kSendFailed) return;
  writeLogWithReason(kLogSendFailed, reason);
  closeClientFor(slot, kCloseSendFailed);
}

void closeSilentClients() {
  for (int i = 0; i < server.slotCount && server.slots != nullptr; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || slot.kind != KindNone || slot.heard) continue;
    // Counted in ticks: a late or coalesced tick only gives a client longer.
    if (++slot.silentTicks > kFirstReportTicks) closeClientFor(slot, kCloseNeverReported);
  }
}

void sendOnOrCloseStalled(long long now) {
  startSendRound();
  for (int i = 0; i < server.slotCount && server.slots != nullptr; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || slot.outgoing == nullptr) continue;
    char error[kErrorTextSize] = "";
    SendOutcome outcome = continueSending(slot, error);
    // The attempt comes first: a socket that takes the rest now is no stale client.
    if (outcome == kSendWaiting && messageStale(*slot.outgoing, now)) {
      writeLog(kLogSendFailed);
      closeClientFor(slot, kCloseSendStalled);
      continue;
    }
    actOnSend(slot, outcome, error);
  }
}

void noteHeard(ClientSlot& slot, bool named) {
  slot.heard = true;
  slot.lastHeard = server.clock();
  if (named) slot.lastNamed = slot.lastHeard;
}

void replaceGhosts(ClientSlot& slot, bool namesChanged) {
  const ReportedNames& names = slot.names;
  if (names.charName[0] == '\0' || names.server[0] == '\0') {
    slot.ghostWatched = false;
    return;
  }
  // Most reports name what the last one did, with nobody to watch for: the
  // table is walked only when that changes or while a slot is watched.
  if (!namesChanged && !slot.ghostWatched) return;
  const long long now = server.clock();
  bool watch = false;
  for (int i = 0; i < server.slotCount; ++i) {
    ClientSlot& other = server.slots[i];
    if (&other == &slot || other.socket == 0 || other.kind != slot.kind ||
        !sameCharacter(other.names, names) || std::strcmp(other.peerAddress, slot.peerAddress) != 0)
      continue;
    // Still reporting: two tools of one character, neither a ghost (yet).
    if (now - other.lastNamed < kGhostQuietMilliseconds) {
      watch = true;
      continue;
    }
    closeClientFor(other, kCloseReplacedByReturn);
    // A close that failed leaves it there, to be tried again.
    if (other.socket != 0) watch = true;
  }
  slot.ghostWatched = watch;
}

void admitIntoQuietSlot() {
  if (!serverRunning() || server.slots == nullptr || findFreeSlot() != nullptr) return;
  // Walked only while the table is full, once a tick.
  long long now = server.clock();
  ClientSlot* quietest = nullptr;
  for (int i = 0; i < server.slotCount; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || now - slot.lastNamed < kQuietSlotMilliseconds) continue;
    if (quietest == nullptr || slot.lastNamed < quietest->lastNamed) quietest = &slot;
  }
  if (quietest == nullptr) return;
  char address[kPeerAddressSize];
  // Connections the list refuses, or whose peers have gone while they waited,
  // stand in no one's way: they are taken until one that may stay comes, and
  // closed only after the last accept, since a close holds the next accept
  // back where the platform reuses handles at once. A bound keeps a flood of
  // them from holding up the tick.
  SocketHandle turnedAway[kMostAcceptsForAQuietSlot];
  int turnedAwayCount = 0;
  SocketHandle newcomer = kNoSocket;
  while (turnedAwayCount < kMostAcceptsForAQuietSlot) {
    SocketHandle socket = kNoSocket;
    AcceptOutcome outcome = acceptWaiting(server.listener, &socket, address, true);
    if (outcome != kAcceptedRefused && outcome != kAcceptedAdmitted) break;
    // One whose peer has gone has nobody to serve: no member is closed for it.
    if (outcome == kAcceptedRefused || peerHasGone(socket)) {
      turnedAway[turnedAwayCount++] = socket;
      continue;
    }
    newcomer = socket;
    break;
  }
  if (newcomer != kNoSocket) {
    // The newcomer's socket exists before the old one is closed, so it cannot
    // have been given the old one's handle value.
    closeClientFor(*quietest, kCloseForNewcomer);
    if (quietest->socket != 0) {
      // Its close failed and the socket is still there: it keeps its slot,
      // and the newcomer goes as if the table had had no room.
      closeUnserved(newcomer);
    } else {
      admitClient(newcomer, address, *quietest);
    }
  }
  for (int i = 0; i < turnedAwayCount; ++i) closeUnserved(turnedAway[i]);
}

int handleSocketEvent(SocketHandle socket, int event) {
  if (socket == 0 || !serverRunning() || server.slots == nullptr) return kOk;
  switch (event) {
    case kSelectRead: {
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) readReport(*slot);
      return kOk;
    }
    case kSelectWrite: {
      // Room again in a socket a message was waiting for.
      ClientSlot* slot = findSlot(socket);
      if (slot == nullptr) return kOk;
      char error[kErrorTextSize] = "";
      actOnSend(*slot, continueSending(*slot, error), error);
      return kOk;
    }
    case kSelectAccept: {
      // Every connection waiting is taken while a slot is free, not one an
      // event: a program late with its events (thousands of clients behind a
      // slow socket layer) gets the next accept event only after everything
      // queued before it, and one accept each time left connections waiting
      // for minutes. Bounded, so a flood of connects delays no tick; the rest
      // raise the next event. No free slot: they wait until one frees.
      for (int taken = 0; taken < kMostAcceptsAnEvent; ++taken) {
        ClientSlot* slot = findFreeSlot();
        if (slot == nullptr) return kOk;
        char address[kPeerAddressSize];
        SocketHandle socket = kNoSocket;
        switch (acceptWaiting(server.listener, &socket, address)) {
          case kAcceptedNone:
            return kOk;
          case kAcceptedFailed:
            return kErr;
          case kAcceptedAdmitted:
            if (admitClient(socket, address, *slot) != kOk) return kErr;
            break;
          case kAcceptedRefused:
            break;
        }
      }
      return kOk;
    }
    case kSelectClose: {
      // The platform lets no event of a closed socket reach the next one
      // given its handle: a close event is the slot's own.
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) closeClientFor(*slot, kClosePeerClosed);
      return kOk;
    }
    default:
      return kOk;
  }
}

int moveListener(uint16_t port, int backlog) {
  SocketHandle moved = openListener(server.window, port, backlog);
  if (moved == kNoSocket) return kErr;
  SocketHandle old = server.listener;
  server.listener = moved;
  if (findFreeSlot() == nullptr) watchListener(moved, false);
  if (old != kNoSocket) {
    shutdownSocket(old);
    char error[kErrorTextSize] = "";
    if (closeSocket(old, error) != kOk) writeLogWithReason(kLogListenerCloseFailed, error);
  }
  return kOk;
}

int resizeClientTable(int limit) {
  limit = boundedClientLimit(limit);
  if (limit == server.slotCount) return kOk;
  void* table = std::calloc(limit > 0 ? static_cast<size_t>(limit) : 1, sizeof(ClientSlot));
  if (table == nullptr) {
    showErrorBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
    return kErr;
  }
  ClientSlot* kept = static_cast<ClientSlot*>(table);
  int keptCount = 0;
  // No slot freed here may be offered to a waiting connection meanwhile.
  server.stopping = true;
  for (int i = 0; i < server.slotCount; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0) continue;
    if (keptCount < limit)
      std::memcpy(&kept[keptCount++], &slot, sizeof slot);
    else
      closeClientFor(slot, kCloseTableShrunk);
  }
  server.stopping = false;
  // Slots whose close failed stay behind with the old table; their sockets
  // are the system's to reclaim at exit.
  releaseTable();
  server.slots = kept;
  server.slotCount = limit;
  createSocketIndex(server.socketIndex, limit);
  createFreeSlots(server.freeSlots, limit);
  for (int i = 0; i < keptCount; ++i) {
    indexSlot(server.socketIndex, server.slots, i);
    setFreeBit(server.freeSlots, i, false);
  }
  if (server.connectedCount != keptCount) {
    server.connectedCount = keptCount;
    notifyTray();
  }
  // A listener that refuses the new backlog goes on with its old one.
  char error[kErrorTextSize] = "";
  if (listenSocket(server.listener, limit, error) != kOk)
    showErrorBox(kBoxListenFailed, kErrorCaption, kBoxNoIcon, error);
  watchListener(server.listener, findFreeSlot() != nullptr);
  return kOk;
}

void applyAllowList(const AllowList& list) {
  server.allowList = list;
  for (int i = 0; i < server.slotCount && server.slots != nullptr; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket != 0 && !allowListAdmits(server.allowList, slot.peerAddress))
      closeClientFor(slot, kCloseRefused);
  }
}
