#include "relay/server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/intake.h"
#include "relay/messages.h"
#include "support/log.h"
#include "support/messages.h"

ServerState server = {kNoSocket, nullptr, 0, 0, false};
void (*trayIconUpdate)() = nullptr;

namespace {

// The window the server was started for, so a slot freed by a close can take
// a waiting connection at once.
WindowHandle serverWindow = nullptr;
bool stopping = false;

void notifyTray() {
  if (trayIconUpdate != nullptr) trayIconUpdate();
}

ClientSlot* findSlot(SocketHandle socket) {
  for (int i = 0; i < server.slotCount; ++i)
    if (server.slots[i].socket == socket) return &server.slots[i];
  return nullptr;
}

ClientSlot* findFreeSlot() { return findSlot(0); }

void logWithAddress(const char* format, const char* address) {
  char line[128];
  std::snprintf(line, sizeof line, format, address);
  writeLog(line);
}

void releaseTable() {
  std::free(server.slots);
  server.slots = nullptr;
  server.slotCount = 0;
}

int acceptInto(WindowHandle window, SocketHandle listener, ClientSlot& slot, bool quietWhenNone);

// A full table leaves the listener unwatched; once a slot frees, a waiting
// connection is taken at once (on Windows only an accept call re-enables the
// accept notification) and the listener is watched again.
void offerFreeSlot() {
  if (stopping || !serverRunning()) return;
  ClientSlot* slot = findFreeSlot();
  if (slot == nullptr) return;
  watchListener(server.listener, true);
  acceptInto(serverWindow, server.listener, *slot, true);
}

int acceptInto(WindowHandle window, SocketHandle listener, ClientSlot& slot, bool quietWhenNone) {
  char address[kPeerAddressSize];
  bool nonePending = false;
  SocketHandle socket = acceptConnection(listener, address, &nonePending);
  if (socket == kNoSocket) {
    if (!(quietWhenNone && nonePending)) writeLog(kLogAcceptFailed);
    return 1;
  }
  if (selectSocketEvents(socket, window, kSelectRead | kSelectClose) != 0) {
    writeLog(kLogAcceptSelectFailed);
    closeSocket(socket);
    return 1;
  }
  slot.socket = socket;
  ++server.connectedCount;
  notifyTray();
  std::memcpy(slot.peerAddress, address, sizeof slot.peerAddress);
  logWithAddress(kLogClientConnected, slot.peerAddress);
  resetClientRecord(slot);
  if (findFreeSlot() == nullptr) watchListener(listener, false);
  return 0;
}

}  // namespace

SocketHandle openListener(WindowHandle window, uint16_t port, int backlog) {
  SocketHandle listener = createTcpSocket();
  if (listener == kNoSocket) {
    showMessageBox(kBoxSocketFailed, kErrorCaption, kBoxErrorIcon);
    return 0;
  }
  const char* failure = nullptr;
  if (bindAnyAddress(listener, port) != 0)
    failure = kBoxBindFailed;
  else if (listenSocket(listener, backlog) != 0)
    failure = kBoxListenFailed;
  else if (selectSocketEvents(listener, window, kSelectRead | kSelectWrite | kSelectAccept |
                                                    kSelectConnect | kSelectClose) != 0)
    failure = kBoxSelectFailed;
  if (failure != nullptr) {
    showMessageBox(failure, kErrorCaption, kBoxNoIcon);
    closeSocket(listener);
    return 0;
  }
  return listener;
}

int startServer(WindowHandle window, uint16_t port, int clientLimit) {
  if (clientLimit < 0 || clientLimit > kMaxClientLimit) {
    showMessageBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
    return 1;
  }
  SocketHandle listener = openListener(window, port, clientLimit);
  if (listener == 0) {
    server.listener = kNoSocket;
    return 1;
  }
  // calloc: the slots of a large table cost memory only once they are used.
  void* table = std::calloc(clientLimit > 0 ? static_cast<size_t>(clientLimit) : 1,
                            sizeof(ClientSlot));
  if (table == nullptr) {
    showMessageBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
    closeSocket(listener);
    server.listener = kNoSocket;
    return 1;
  }
  server.listener = listener;
  server.slots = static_cast<ClientSlot*>(table);
  server.slotCount = clientLimit;
  server.connectedCount = 0;
  serverWindow = window;
  if (clientLimit == 0) watchListener(listener, false);
  if (!server.timerRunning) server.timerRunning = startTimer(window) == 0;
  writeLog(kLogServerStarted);
  notifyTray();
  return 0;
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
  if (server.listener != kNoSocket && closeSocket(server.listener) != 0) {
    writeLog(kLogListenerCloseFailed);
    // The table is of no use any more: it goes now rather than at exit.
    releaseTable();
    return 1;
  }
  server.listener = kNoSocket;
  releaseTable();
  writeLog(kLogServerStopped);
  notifyTray();
  return 0;
}

int acceptClient(WindowHandle window, SocketHandle listener, ClientSlot& slot) {
  return acceptInto(window, listener, slot, false);
}

int closeClient(ClientSlot& slot) {
  shutdownSocket(slot.socket);
  if (closeSocket(slot.socket) != 0) {
    writeLog(kLogClientCloseFailed);
    return 1;
  }
  logWithAddress(kLogClientClosed, slot.peerAddress);
  slot.peerAddress[0] = '\0';
  slot.report[0] = '\0';
  slot.text[0] = '\0';
  --server.connectedCount;
  notifyTray();
  slot.socket = 0;
  offerFreeSlot();
  return 0;
}

void handleSocketEvent(WindowHandle window, SocketHandle socket, int event) {
  if (socket == 0 || !serverRunning() || server.slots == nullptr) return;
  switch (event) {
    case kEventRead: {
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) readReport(*slot);
      break;
    }
    case kEventAccept: {
      // No free slot: the connection waits until one frees.
      ClientSlot* slot = findFreeSlot();
      if (slot != nullptr) acceptClient(window, server.listener, *slot);
      break;
    }
    case kEventClose: {
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) closeClient(*slot);
      break;
    }
    default:
      break;
  }
}
