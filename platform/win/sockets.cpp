#include <winsock.h>
#include <windows.h>
// After the socket layer: the IP helper names the forwarding table.
#include <iphlpapi.h>
#include <ntsecapi.h>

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

// ---- The home router's sockets -----------------------------------------------

namespace {

RouterEventHandler routerHandler;
HWND routerWindow;

sockaddr_in ipv4(uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return to;
}

SocketHandle openRouterSocket(int type, bool* later) {
  // A new socket may be given the handle value of one whose events are
  // still queued: it waits until they are through.
  if (later != nullptr) {
    *later = socketEventsOutstanding();
    if (*later) return kNoSocket;
  }
  SOCKET s = socket(AF_INET, type, 0);
  return s != INVALID_SOCKET ? static_cast<SocketHandle>(s) : kNoSocket;
}

}  // namespace

SocketHandle openRouterDatagramSocket(bool* later) {
  SocketHandle socket = openRouterSocket(SOCK_DGRAM, later);
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in any = ipv4(INADDR_ANY, 0);
  if (bind(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    closesocket(static_cast<SOCKET>(socket));
    return kNoSocket;
  }
  return socket;
}

SocketHandle openRouterStreamSocket(bool* later) { return openRouterSocket(SOCK_STREAM, later); }

int connectRouterSocket(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in to = ipv4(address, port);
  if (connect(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return kOk;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kOk : kErr;
}

int sendDatagramTo(SocketHandle socket, uint32_t address, uint16_t port, const void* data,
                   int length) {
  sockaddr_in to = ipv4(address, port);
  int sent = sendto(static_cast<SOCKET>(socket), static_cast<const char*>(data), length, 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sent == length ? kOk : kErr;
}

uint32_t socketLocalAddress(SocketHandle socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohl(address.sin_addr.s_addr);
}

int watchRouterSocket(SocketHandle socket, WindowHandle window, long events,
                      RouterEventHandler handler) {
  routerHandler = handler;
  routerWindow = static_cast<HWND>(window);
  long asked = 0;
  if (events & kSelectRead) asked |= FD_READ | FD_CLOSE;
  if (events & kSelectWrite) asked |= FD_WRITE | FD_CONNECT;
  int result =
      WSAAsyncSelect(static_cast<SOCKET>(socket), routerWindow, kRouterEventMessage, asked);
  return result == 0 ? kOk : kErr;
}

void routerSocketMessage(uintptr_t socket, long selectEvent, int error) {
  if (routerHandler == nullptr) return;
  int event = kSelectRead;
  if (selectEvent == FD_CONNECT) event = error != 0 ? kSelectClose : kSelectWrite;
  if (selectEvent == FD_WRITE) event = kSelectWrite;
  routerHandler(static_cast<SocketHandle>(socket), event);
}

void closeRouterSocket(SocketHandle socket) {
  retireSocketEvents(socket);
  closesocket(static_cast<SOCKET>(socket));
}

int waitRouterSockets(const SocketHandle* sockets, const long* events, long* ready, int count,
                      int milliseconds) {
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (int i = 0; i < count; ++i) {
    SOCKET s = static_cast<SOCKET>(sockets[i]);
    if (events[i] & kSelectRead) FD_SET(s, &readable);
    if (events[i] & kSelectWrite) FD_SET(s, &writable);
    FD_SET(s, &failed);
    ready[i] = 0;
  }
  timeval wait = {milliseconds / 1000, (milliseconds % 1000) * 1000};
  int result = select(0, &readable, &writable, &failed, &wait);
  if (result == SOCKET_ERROR) return -1;
  for (int i = 0; i < count; ++i) {
    SOCKET s = static_cast<SOCKET>(sockets[i]);
    // A connection that failed is met by the write itself.
    if (FD_ISSET(s, &readable)) ready[i] |= kSelectRead;
    if (FD_ISSET(s, &writable) || FD_ISSET(s, &failed)) ready[i] |= events[i] & kSelectWrite;
    if (FD_ISSET(s, &failed)) ready[i] |= events[i] & kSelectRead;
  }
  return result;
}

int defaultGateway(uint32_t& gateway) {
  MIB_IPFORWARDROW row{};
  if (GetBestRoute(0, 0, &row) != NO_ERROR) return kErr;
  gateway = ntohl(row.dwForwardNextHop);
  return gateway != 0 ? kOk : kErr;
}

void randomBytes(uint8_t* out, int length) {
  if (RtlGenRandom(out, static_cast<ULONG>(length))) return;
  // Without the system's randomness, the clock's: a nonce need only differ
  // from run to run.
  unsigned long long mix = GetTickCount64() * 0x9E3779B97F4A7C15ull ^ GetCurrentProcessId();
  for (int i = 0; i < length; ++i) {
    mix ^= mix >> 29;
    mix *= 0xBF58476D1CE4E5B9ull;
    out[i] = static_cast<uint8_t>(mix >> 32);
  }
}
