#include "relay/server.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/intake.h"
#include "relay/messages.h"
#include "support/log.h"
#include "support/messages.h"

ServerState server = {kNoSocket, nullptr, 0, 0, false, {}, nullptr};
long long (*serverClock)() = monotonicMilliseconds;
void (*trayIconUpdate)() = nullptr;

namespace {

// Set while stopServer closes every client, so that no slot it frees is
// offered to a waiting connection.
bool stopping = false;

void notifyTray() {
  if (trayIconUpdate != nullptr) trayIconUpdate();
}

ClientSlot* scanForSlot(SocketHandle socket) {
  for (int i = 0; i < server.slotCount; ++i)
    if (server.slots[i].socket == socket) return &server.slots[i];
  return nullptr;
}

// Where each client's socket sits in the table, so that a read or close event
// finds its slot without walking the table: a slot is about 3 KiB, so a walk
// touches memory for every slot before the one it finds, for every report.
// Linear probing over slot numbers + 1 (0: an empty cell); the socket of a
// cell is the one in its slot. A socket has at most one occupied slot, so the
// slot found is the one a walk in table order finds.
struct SocketIndex {
  int* cells;
  int bits;  // 2^bits cells, at least twice the table; 0: no index
};

SocketIndex socketIndex = {nullptr, 0};

size_t homeCell(SocketHandle socket) {
  // Fibonacci hashing spreads handles that are multiples of 4 (Windows) as
  // well as small consecutive numbers (Linux).
  return static_cast<size_t>((static_cast<uint64_t>(socket) * 0x9E3779B97F4A7C15ull) >>
                             (64 - socketIndex.bits));
}

size_t cellMask() { return (static_cast<size_t>(1) << socketIndex.bits) - 1; }

void releaseSocketIndex() {
  std::free(socketIndex.cells);
  socketIndex = {nullptr, 0};
}

// False when there is no memory for it; the table is then walked.
bool createSocketIndex(int slotCount) {
  releaseSocketIndex();
  int bits = 1;
  while ((static_cast<size_t>(1) << bits) < static_cast<size_t>(slotCount) * 2) ++bits;
  int* cells = static_cast<int*>(std::calloc(static_cast<size_t>(1) << bits, sizeof(int)));
  if (cells == nullptr) return false;
  socketIndex = {cells, bits};
  return true;
}

// The slot's number in the table, or -1 for a slot of no table of ours.
int slotNumberOf(const ClientSlot& slot) {
  if (server.slots == nullptr || &slot < server.slots || &slot >= server.slots + server.slotCount)
    return -1;
  return static_cast<int>(&slot - server.slots);
}

void indexSlot(int slotNumber) {
  if (socketIndex.bits == 0 || slotNumber < 0) return;
  size_t cell = homeCell(server.slots[slotNumber].socket);
  while (socketIndex.cells[cell] != 0) cell = (cell + 1) & cellMask();
  socketIndex.cells[cell] = slotNumber + 1;
}

// Before the slot's socket is cleared: its cell is found by that socket.
void unindexSlot(int slotNumber) {
  if (socketIndex.bits == 0 || slotNumber < 0) return;
  size_t mask = cellMask();
  size_t hole = homeCell(server.slots[slotNumber].socket);
  while (socketIndex.cells[hole] != 0 && socketIndex.cells[hole] != slotNumber + 1)
    hole = (hole + 1) & mask;
  if (socketIndex.cells[hole] == 0) return;
  socketIndex.cells[hole] = 0;
  // Cells after the hole that could not sit at their home cell move back, so
  // that no search stops at the hole short of them.
  for (size_t next = (hole + 1) & mask; socketIndex.cells[next] != 0; next = (next + 1) & mask) {
    size_t home = homeCell(server.slots[socketIndex.cells[next] - 1].socket);
    bool reachable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (reachable) {
      socketIndex.cells[hole] = socketIndex.cells[next];
      socketIndex.cells[next] = 0;
      hole = next;
    }
  }
}

ClientSlot* findSlot(SocketHandle socket) {
  if (socketIndex.bits == 0) return scanForSlot(socket);
  size_t mask = cellMask();
  for (size_t cell = homeCell(socket); socketIndex.cells[cell] != 0; cell = (cell + 1) & mask) {
    int slotNumber = socketIndex.cells[cell] - 1;
    if (slotNumber < server.slotCount && server.slots[slotNumber].socket == socket)
      return &server.slots[slotNumber];
  }
  return nullptr;
}

// Which slots are free, so that a connect finds the first free slot in table
// order without walking a table of thousands of held slots: one bit per slot
// (set: free), and one summary bit per word of them (set: the word has a free
// slot). The lowest set bits give the lowest free slot, the one a walk finds.
struct FreeSlots {
  uint64_t* words;    // slot 64 w + i is free when bit i of words[w] is set
  uint64_t* summary;  // bit i of summary[s]: words[64 s + i] is not 0
  int wordCount;      // 0: no structure, the table is walked
  int summaryCount;
};

FreeSlots freeSlots = {nullptr, nullptr, 0, 0};

void releaseFreeSlots() {
  std::free(freeSlots.words);
  std::free(freeSlots.summary);
  freeSlots = {nullptr, nullptr, 0, 0};
}

void setFreeBit(int slotNumber, bool free) {
  if (freeSlots.wordCount == 0 || slotNumber < 0) return;
  int word = slotNumber / 64;
  uint64_t bit = static_cast<uint64_t>(1) << (slotNumber % 64);
  if (free)
    freeSlots.words[word] |= bit;
  else
    freeSlots.words[word] &= ~bit;
  uint64_t summaryBit = static_cast<uint64_t>(1) << (word % 64);
  if (freeSlots.words[word] != 0)
    freeSlots.summary[word / 64] |= summaryBit;
  else
    freeSlots.summary[word / 64] &= ~summaryBit;
}

// Every slot free. False when there is no memory for it; the table is then walked.
bool createFreeSlots(int slotCount) {
  releaseFreeSlots();
  int wordCount = (slotCount + 63) / 64;
  if (wordCount == 0) return true;
  int summaryCount = (wordCount + 63) / 64;
  auto* words =
      static_cast<uint64_t*>(std::calloc(static_cast<size_t>(wordCount), sizeof(uint64_t)));
  auto* summary =
      static_cast<uint64_t*>(std::calloc(static_cast<size_t>(summaryCount), sizeof(uint64_t)));
  if (words == nullptr || summary == nullptr) {
    std::free(words);
    std::free(summary);
    return false;
  }
  freeSlots = {words, summary, wordCount, summaryCount};
  for (int i = 0; i < slotCount; ++i) setFreeBit(i, true);
  return true;
}

ClientSlot* findFreeSlot() {
  if (freeSlots.wordCount == 0) return scanForSlot(0);
  for (int s = 0; s < freeSlots.summaryCount; ++s) {
    if (freeSlots.summary[s] == 0) continue;
    int word = s * 64 + std::countr_zero(freeSlots.summary[s]);
    int slotNumber = word * 64 + std::countr_zero(freeSlots.words[word]);
    // A table put in place by someone else than startServer is walked.
    if (slotNumber >= server.slotCount || server.slots[slotNumber].socket != 0)
      return scanForSlot(0);
    return &server.slots[slotNumber];
  }
  return nullptr;
}

void logWithAddress(const char* format, const char* address) {
  char line[128];
  std::snprintf(line, sizeof line, format, address);
  writeLog(line);
}

void releaseTable() {
  releaseSocketIndex();
  releaseFreeSlots();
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

namespace {

int clampClientLimit(int limit) {
  if (limit < 0) return 0;
  if (limit > kMaxClientLimit) return kMaxClientLimit;
  return limit;
}

}  // namespace

int boundClientLimit(int limit) {
  int bounded = clampClientLimit(limit);
  if (bounded == limit) return limit;
  char note[96];
  std::snprintf(note, sizeof note, kNoteClientLimitBounded, bounded);
  // Where the log goes to the console too, the log line says it there.
  if (!logIsMirrored()) writeConsoleLine(note);
  char line[100];
  std::snprintf(line, sizeof line, "%s\r\n", note);
  writeLog(line);
  return bounded;
}

int startServer(WindowHandle window, uint16_t port, int clientLimit) {
  clientLimit = clampClientLimit(clientLimit);
  char badEntry[kAllowBadEntrySize];
  if (parseAllowList(relayOptions.allow.c_str(), server.allowList, badEntry) != kOk) {
    // An unreadable list lets nobody in rather than everyone: no start.
    char text[sizeof kBoxAllowEntryMalformed + kAllowBadEntrySize];
    std::snprintf(text, sizeof text, kBoxAllowEntryMalformed, badEntry);
    showErrorBox(text, kErrorCaption, kBoxNoIcon);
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
  server.listener = listener;
  server.window = window;
  server.slots = static_cast<ClientSlot*>(table);
  server.slotCount = clientLimit;
  // Without the index a table is walked, as it always could be.
  createSocketIndex(clientLimit);
  createFreeSlots(clientLimit);
  server.connectedCount = 0;
  if (clientLimit == 0) watchListener(listener, false);
  if (!server.timerRunning) server.timerRunning = startTimer(window) == kOk;
  writeLog(kLogServerStarted);
  notifyTray();
  return kOk;
}

int stopServer(WindowHandle window) {
  if (server.timerRunning) {
    stopTimer(window);
    server.timerRunning = false;
  }
  stopping = true;
  if (server.listener != kNoSocket) shutdownSocket(server.listener);
  for (int i = 0; i < server.slotCount; ++i)
    if (server.slots[i].socket != 0) closeClient(server.slots[i]);
  stopping = false;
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

namespace {

// What accepting a waiting connection gave.
enum AcceptOutcome {
  kAcceptedNone,     // nothing was waiting (or it was given up meanwhile)
  kAcceptedFailed,   // one was waiting and could not be taken (logged)
  kAcceptedRefused,  // the access list refused it: taken and closed (logged)
  kAcceptedAdmitted,
};

AcceptOutcome acceptWaiting(SocketHandle listener, SocketHandle* socket, char* address) {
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
    logWithAddress(kLogClientRefused, address);
    shutdownSocket(*socket);
    closeSocket(*socket);
    return kAcceptedRefused;
  }
  return kAcceptedAdmitted;
}

// The accepted socket into the free slot.
int admitClient(WindowHandle window, SocketHandle socket, const char* address, ClientSlot& slot) {
  SocketHandle listener = server.listener;
  char error[kErrorTextSize] = "";
  if (selectSocketEvents(socket, window, kSelectRead | kSelectClose, error) != kOk) {
    writeLogWithReason(kLogAcceptSelectFailed, error);
    closeSocket(socket);
    return kErr;
  }
  enableKeepAlive(socket);
  slot.socket = socket;
  indexSlot(slotNumberOf(slot));
  setFreeBit(slotNumberOf(slot), false);
  slot.silentTicks = 0;
  slot.heard = false;
  slot.lastHeard = serverClock();
  slot.sendBufferBytes = 0;
  ++server.connectedCount;
  notifyTray();
  std::memcpy(slot.peerAddress, address, sizeof slot.peerAddress);
  logWithAddress(kLogClientConnected, slot.peerAddress);
  resetClientRecord(slot);
  if (findFreeSlot() == nullptr) watchListener(listener, false);
  return kOk;
}

}  // namespace

int acceptClient(WindowHandle window, SocketHandle listener, ClientSlot& slot) {
  char address[kPeerAddressSize];
  SocketHandle socket = kNoSocket;
  switch (acceptWaiting(listener, &socket, address)) {
    case kAcceptedAdmitted:
      return admitClient(window, socket, address, slot);
    case kAcceptedFailed:
      return kErr;
    default:
      // A refused connection was dealt with, so the listener need not rest.
      return kOk;
  }
}

int closeClient(ClientSlot& slot) {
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
  logWithAddress(kLogClientClosed, slot.peerAddress);
  slot.peerAddress[0] = '\0';
  slot.report[0] = '\0';
  slot.text[0] = '\0';
  --server.connectedCount;
  notifyTray();
  unindexSlot(slotNumberOf(slot));
  slot.socket = 0;
  setFreeBit(slotNumberOf(slot), true);
  // The freed slot is not filled here: events for the socket just closed may
  // still be waiting, and a new socket could be given the same handle. Once
  // the listener is watched again, its accept event comes after them.
  if (!stopping && serverRunning()) watchListener(server.listener, true);
  return result;
}

void closeSilentClients() {
  for (int i = 0; i < server.slotCount && server.slots != nullptr; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || slot.kind != KindNone || slot.heard) continue;
    // Counted in ticks: a late or coalesced tick only gives a client longer.
    if (++slot.silentTicks > kFirstReportTicks) closeClient(slot);
  }
}

void noteHeard(ClientSlot& slot) {
  slot.heard = true;
  slot.lastHeard = serverClock();
}

void admitIntoQuietSlot() {
  if (!serverRunning() || server.slots == nullptr || findFreeSlot() != nullptr) return;
  // Walked only while the table is full, once a tick.
  long long now = serverClock();
  ClientSlot* quietest = nullptr;
  for (int i = 0; i < server.slotCount; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || now - slot.lastHeard < kQuietSlotMilliseconds) continue;
    if (quietest == nullptr || slot.lastHeard < quietest->lastHeard) quietest = &slot;
  }
  if (quietest == nullptr) return;
  char address[kPeerAddressSize];
  SocketHandle socket = kNoSocket;
  if (acceptWaiting(server.listener, &socket, address) != kAcceptedAdmitted) return;
  // The newcomer's socket exists before the old one is closed, so it cannot
  // have been given the old one's handle value.
  closeClient(*quietest);
  if (quietest->socket != 0) {
    // Its close failed and the socket is still there: it keeps its slot, and
    // the newcomer goes as if the table had had no room.
    shutdownSocket(socket);
    closeSocket(socket);
    return;
  }
  admitClient(server.window, socket, address, *quietest);
}

int handleSocketEvent(WindowHandle window, SocketHandle socket, int event) {
  if (socket == 0 || !serverRunning() || server.slots == nullptr) return kOk;
  switch (event) {
    case kSelectRead: {
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) readReport(*slot);
      return kOk;
    }
    case kSelectAccept: {
      // No free slot: the connection waits until one frees.
      ClientSlot* slot = findFreeSlot();
      return slot != nullptr ? acceptClient(window, server.listener, *slot) : kOk;
    }
    case kSelectClose: {
      // The platform lets no event of a closed socket reach the next one
      // given its handle: a close event is the slot's own.
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) closeClient(*slot);
      return kOk;
    }
    default:
      return kOk;
  }
}

int moveListener(WindowHandle window, uint16_t port, int backlog) {
  SocketHandle moved = openListener(window, port, backlog);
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
  limit = clampClientLimit(limit);
  if (limit == server.slotCount) return kOk;
  void* table = std::calloc(limit > 0 ? static_cast<size_t>(limit) : 1, sizeof(ClientSlot));
  if (table == nullptr) {
    showErrorBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
    return kErr;
  }
  ClientSlot* kept = static_cast<ClientSlot*>(table);
  int keptCount = 0;
  // No slot freed here may be offered to a waiting connection meanwhile.
  stopping = true;
  for (int i = 0; i < server.slotCount; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0) continue;
    if (keptCount < limit)
      std::memcpy(&kept[keptCount++], &slot, sizeof slot);
    else
      closeClient(slot);
  }
  stopping = false;
  // Slots whose close failed stay behind with the old table; their sockets
  // are the system's to reclaim at exit.
  releaseTable();
  server.slots = kept;
  server.slotCount = limit;
  createSocketIndex(limit);
  for (int i = 0; i < keptCount; ++i) indexSlot(i);
  if (server.connectedCount != keptCount) {
    server.connectedCount = keptCount;
    notifyTray();
  }
  listenSocket(server.listener, limit);
  watchListener(server.listener, findFreeSlot() != nullptr);
  return kOk;
}

void applyAllowList(const AllowList& list) {
  server.allowList = list;
  for (int i = 0; i < server.slotCount && server.slots != nullptr; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket != 0 && !allowListAdmits(server.allowList, slot.peerAddress)) closeClient(slot);
  }
}
