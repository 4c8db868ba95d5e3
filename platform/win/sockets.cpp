#include <winsock.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/win/win.h"

namespace {

// Filled by WSAStartup; its iMaxSockets sizes the broadcasts.
WSADATA socketData;

int failWith(char* error, const char* operation) {
  describeError(error, operation, nullptr, WSAGetLastError());
  return kErr;
}

}  // namespace

SocketLayerStart startSocketLayer() {
  if (WSAStartup(0x0101, &socketData) != 0) return kSocketsStartFailed;
  if (socketData.wVersion != 0x0101) return kSocketsWrongVersion;
  return kSocketsReady;
}

int stopSocketLayer(char* error) { return WSACleanup() == 0 ? kOk : failWith(error, "WSACleanup"); }

int maxSocketCount() { return socketData.iMaxSockets; }

SocketHandle createTcpSocket(char* error) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) return static_cast<SocketHandle>(s);
  failWith(error, "socket");
  return kNoSocket;
}

int bindAnyAddress(SocketHandle socket, uint16_t port, char* error) {
  // No socket option: Windows binds a new listener beside the closing
  // connections of an earlier run by itself. SO_REUSEADDR would let another
  // program take the port over; SO_EXCLUSIVEADDRUSE would refuse the bind
  // while the connections the old listener accepted are still closing, which
  // is just after a stop.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  int result =
      bind(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result == 0) return kOk;
  // The port that could not be had is named, as on Linux.
  char subject[32];
  std::snprintf(subject, sizeof subject, "0.0.0.0:%u", static_cast<unsigned>(port));
  describeError(error, "bind", subject, WSAGetLastError());
  return kErr;
}

int listenSocket(SocketHandle socket, int backlog, char* error) {
  if (listen(static_cast<SOCKET>(socket), backlog) == 0) return kOk;
  int code = WSAGetLastError();
  char subject[32];
  std::snprintf(subject, sizeof subject, "0.0.0.0:%u", static_cast<unsigned>(localPort(socket)));
  describeError(error, "listen", subject, code);
  return kErr;
}

SocketHandle acceptConnection(SocketHandle listener, char* peerAddress, bool* nonePending,
                              char* error) {
  sockaddr_in address{};
  int length = sizeof address;
  *nonePending = false;
  // The connection waits for the accept event that follows the drain.
  if (acceptsHeldBack()) {
    *nonePending = true;
    return kNoSocket;
  }
  SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &length);
  if (s == INVALID_SOCKET) {
    *nonePending = WSAGetLastError() == WSAEWOULDBLOCK;
    if (!*nonePending) failWith(error, "accept");
    return kNoSocket;
  }
  const char* text = inet_ntoa(address.sin_addr);
  if (text != nullptr && std::strlen(text) < 16)
    std::strcpy(peerAddress, text);
  else
    peerAddress[0] = '\0';
  return static_cast<SocketHandle>(s);
}

void shutdownSocket(SocketHandle socket) { shutdown(static_cast<SOCKET>(socket), 2); }

int closeSocket(SocketHandle socket, char* error) {
  retireSocketEvents(socket);
  return closesocket(static_cast<SOCKET>(socket)) == 0 ? kOk : failWith(error, "closesocket");
}

bool failedCloseReleasesSocket() { return false; }

uint16_t peerPort(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

uint16_t localPort(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

int sendBytes(SocketHandle socket, const char* data, int length, char* error) {
  int sent = send(static_cast<SOCKET>(socket), data, length, 0);
  if (sent != SOCKET_ERROR) return sent;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return kSendWouldBlock;
  failWith(error, "send");
  return -1;
}

int receiveBytes(SocketHandle socket, char* data, int size, char* error) {
  int received = recv(static_cast<SOCKET>(socket), data, size, 0);
  if (received != SOCKET_ERROR) return received;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return kNothingWaiting;
  failWith(error, "recv");
  return -1;
}

// An accepted socket inherits the listener's asynchronous mode, but a select
// of no time makes the peek never wait, whatever the mode.
bool peerHasGone(SocketHandle socket) {
  SOCKET s = static_cast<SOCKET>(socket);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval none = {0, 0};
  int ready = select(0, &readable, nullptr, nullptr, &none);
  // A select that fails tells nothing: the peer counts as there.
  if (ready != 1) return false;
  char byte;
  int peeked = recv(s, &byte, 1, MSG_PEEK);
  if (peeked > 0) return false;
  return peeked == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
}

int setSendBuffer(SocketHandle socket, int bytes) {
  return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDBUF,
                    reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0
             ? kOk
             : kErr;
}

// Windows Sockets 1.1 offers the switch only; the system's intervals apply.
void enableKeepAlive(SocketHandle socket) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_KEEPALIVE,
             reinterpret_cast<const char*>(&on), sizeof on);
}
