// The server core: the listening socket, the client table, the one-second
// timer, and the socket events that drive them.
#pragma once

#include "platform/platform.h"
#include "relay/client.h"

// Socket event codes, as the Windows socket layer numbers them.
constexpr int kEventRead = 1;
constexpr int kEventWrite = 2;
constexpr int kEventAccept = 8;
constexpr int kEventConnect = 16;
constexpr int kEventClose = 32;

// The server's state from start to stop.
struct ServerState {
  SocketHandle listener;  // kNoSocket while stopped
  ClientSlot* slots;      // the client table (nullptr while stopped)
  int slotCount;          // its size, maxClients at start
  int connectedCount;     // accepted, not yet closed clients
  bool timerRunning;      // timer 1 on the main window
};

extern ServerState server;

// 0 on success, 1 when closing failed (the slot then stays occupied).
int closeClient(ClientSlot& slot);
