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

int acceptInto(WindowHandle window, SocketHandle listener, ClientSlot& slot);

// A full table leaves the listener unwatched; once a slot frees, a waiting
// connection is taken at once (on Windows only an accept call re-enables the
// accept notification) and the listener is watched again.
void offerFreeSlot() {
  if (stopping || !serverRunning()) return;
  ClientSlot* slot = findFreeSlot();
  if (slot == nullptr) return;
  watchListener(server.listener, true);
  acceptInto(serverWindow, server.listener, *slot);
}

int acceptInto(WindowHandle window, SocketHandle listener, ClientSlot& slot) {
  char address[kPeerAddressSize];
  bool nonePending = false;
  SocketHandle socket = acceptConnection(listener, address, &nonePending);
  if (socket == kNoSocket) {
    // An accept notification may find the connection gone (taken already, or
    // given up by its peer): nothing to do, and nothing went wrong.
    if (nonePending) return kOk;
    writeLog(kLogAcceptFailed);
    return kErr;
  }
  if (selectSocketEvents(socket, window, kSelectRead | kSelectClose) != kOk) {
    writeLog(kLogAcceptSelectFailed);
    closeSocket(socket);
    return kErr;
  }
  slot.socket = socket;
  ++server.connectedCount;
  notifyTray();
  std::memcpy(slot.peerAddress, address, sizeof slot.peerAddress);
  logWithAddress(kLogClientConnected, slot.peerAddress);
  resetClientRecord(slot);
  if (findFreeSlot() == nullptr) watchListener(listener, false);
  return kOk;
}

}  // namespace

SocketHandle openListener(WindowHandle window, uint16_t port, int backlog) {
  SocketHandle listener = createTcpSocket();
  if (listener == kNoSocket) {
    showMessageBox(kBoxSocketFailed, kErrorCaption, kBoxErrorIcon);
    return kNoSocket;
  }
  const char* failure = nullptr;
  if (bindAnyAddress(listener, port) != kOk)
    failure = kBoxBindFailed;
  else if (listenSocket(listener, backlog) != kOk)
    failure = kBoxListenFailed;
  else if (selectSocketEvents(listener, window, kSelectRead | kSelectWrite | kSelectAccept |
                                                    kSelectConnect | kSelectClose) != kOk)
    failure = kBoxSelectFailed;
  if (failure != nullptr) {
    showMessageBox(failure, kErrorCaption, kBoxNoIcon);
    closeSocket(listener);
    return kNoSocket;
  }
  return listener;
}

int startServer(WindowHandle window, uint16_t port, int clientLimit) {
  if (clientLimit < 0 || clientLimit > kMaxClientLimit) {
    showMessageBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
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
    showMessageBox(kBoxClientLimitTooLarge, kErrorCaption, kBoxNoIcon);
    closeSocket(listener);
    server.listener = kNoSocket;
    return kErr;
  }
  server.listener = listener;
  server.slots = static_cast<ClientSlot*>(table);
  server.slotCount = clientLimit;
  server.connectedCount = 0;
  serverWindow = window;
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
  if (server.listener != kNoSocket && closeSocket(server.listener) != kOk) {
    writeLog(kLogListenerCloseFailed);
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

int acceptClient(WindowHandle window, SocketHandle listener, ClientSlot& slot) {
  return acceptInto(window, listener, slot);
}

int closeClient(ClientSlot& slot) {
  shutdownSocket(slot.socket);
  if (closeSocket(slot.socket) != kOk) {
    writeLog(kLogClientCloseFailed);
    return kErr;
  }
  logWithAddress(kLogClientClosed, slot.peerAddress);
  slot.peerAddress[0] = '\0';
  slot.report[0] = '\0';
  slot.text[0] = '\0';
  --server.connectedCount;
  notifyTray();
  slot.socket = 0;
  offerFreeSlot();
  return kOk;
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
      ClientSlot* slot = findSlot(socket);
      if (slot != nullptr) closeClient(*slot);
      return kOk;
    }
    default:
      return kOk;
  }
}
