#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/internal.h"
#include "portmap/address.h"

namespace {

// The descriptor limit after start-up, in the width of WSADATA's iMaxSockets.
int socketLimit;

}  // namespace

SocketLayerStart startSocketLayer() {
  // A large client limit needs as many descriptors.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kSocketsReady;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  socketLimit = limit.rlim_cur > 65535 ? 65535 : static_cast<int>(limit.rlim_cur);
  return kSocketsReady;
}

int stopSocketLayer(char*) { return kOk; }

int maxSocketCount() { return socketLimit; }

namespace {

int failWith(char* error, const char* operation) {
  describeError(error, operation, nullptr, errno);
  return kErr;
}

}  // namespace

SocketHandle createTcpSocket(char* error) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd >= 0) return static_cast<SocketHandle>(fd);
  failWith(error, "socket");
  return kNoSocket;
}

int bindAnyAddress(SocketHandle socket, uint16_t port, char* error) {
  int fd = static_cast<int>(socket);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return kOk;
  // The host is told which port it could not have.
  char subject[32];
  std::snprintf(subject, sizeof subject, "0.0.0.0:%u", static_cast<unsigned>(port));
  describeError(error, "bind", subject, errno);
  return kErr;
}

int listenSocket(SocketHandle socket, int backlog, char* error) {
  if (listen(static_cast<int>(socket), backlog) == 0) return kOk;
  int code = errno;
  char subject[32];
  std::snprintf(subject, sizeof subject, "0.0.0.0:%u", static_cast<unsigned>(localPort(socket)));
  describeError(error, "listen", subject, code);
  return kErr;
}

SocketHandle acceptConnection(SocketHandle listener, char* peerAddress, bool* nonePending,
                              char* error) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  *nonePending = false;
  int fd;
  do {
    fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &length,
                 SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *nonePending = errno == EAGAIN || errno == EWOULDBLOCK;
    if (!*nonePending) failWith(error, "accept");
    return kNoSocket;
  }
  if (inet_ntop(AF_INET, &address.sin_addr, peerAddress, 16) == nullptr) peerAddress[0] = '\0';
  return static_cast<SocketHandle>(fd);
}

void shutdownSocket(SocketHandle socket) { shutdown(static_cast<int>(socket), SHUT_RDWR); }

int closeSocket(SocketHandle socket, char* error) {
  int fd = static_cast<int>(socket);
  forgetSocket(fd);
  return close(fd) == 0 ? kOk : failWith(error, "close");
}

bool failedCloseReleasesSocket() { return true; }

uint16_t peerPort(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

uint16_t localPort(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

int sendBytes(SocketHandle socket, const char* data, int length, char* error) {
  ssize_t sent;
  do {
    sent = send(static_cast<int>(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kSendWouldBlock;
  failWith(error, "send");
  return -1;
}

int receiveBytes(SocketHandle socket, char* data, int size, char* error) {
  ssize_t received;
  do {
    received = recv(static_cast<int>(socket), data, static_cast<size_t>(size), 0);
  } while (received < 0 && errno == EINTR);
  if (received >= 0) return static_cast<int>(received);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingWaiting;
  failWith(error, "recv");
  return -1;
}

bool peerHasGone(SocketHandle socket) {
  char byte;
  ssize_t peeked;
  do {
    peeked = recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (peeked < 0 && errno == EINTR);
  if (peeked > 0) return false;
  return peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

int setSendBuffer(SocketHandle socket, int bytes) {
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0
             ? kOk
             : kErr;
}

void enableKeepAlive(SocketHandle socket) {
  int fd = static_cast<int>(socket);
  // Keep-alive probes only a connection with nothing in flight, and the relay
  // sends every served client a message a second: for a served peer that
  // vanished (cable pulled, PC asleep) it never fires, and the system's
  // retransmissions would go on for a quarter of an hour. The user timeout
  // closes a connection whose sent data stays unacknowledged for 20 seconds,
  // so such a peer's entry leaves the others' messages within about 21. The
  // probes (a minute of silence, three ten seconds apart) remain for a
  // connection that is sent nothing.
  int on = 1, idle = 60, interval = 10, probes = 3;
  unsigned unacknowledgedMs = 20000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

// ---- The home router's sockets -----------------------------------------------

namespace {

RouterEventHandler routerHandler;

sockaddr_in ipv4(uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return to;
}

SocketHandle openRouterSocket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd >= 0 ? static_cast<SocketHandle>(fd) : kNoSocket;
}

// The loop's readiness as the router client's events: room to write first, so
// that a connection that failed meets its failure in the write.
void routerReady(int fd, unsigned ready, void*) {
  if (routerHandler == nullptr) return;
  SocketHandle socket = static_cast<SocketHandle>(fd);
  if (ready & kWatchWrite) routerHandler(socket, kSelectWrite);
  if (ready & kWatchRead) routerHandler(socket, kSelectRead);
}

}  // namespace

SocketHandle openRouterDatagramSocket(bool* later) {
  if (later != nullptr) *later = false;
  SocketHandle socket = openRouterSocket(SOCK_DGRAM);
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in any = ipv4(INADDR_ANY, 0);
  if (bind(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    close(static_cast<int>(socket));
    return kNoSocket;
  }
  return socket;
}

SocketHandle openRouterStreamSocket(bool* later) {
  if (later != nullptr) *later = false;
  return openRouterSocket(SOCK_STREAM);
}

int connectRouterSocket(SocketHandle socket, uint32_t address, uint16_t port) {
  sockaddr_in to = ipv4(address, port);
  int result;
  do {
    result = connect(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EINPROGRESS ? kOk : kErr;
}

int sendDatagramTo(SocketHandle socket, uint32_t address, uint16_t port, const void* data,
                   int length) {
  sockaddr_in to = ipv4(address, port);
  ssize_t sent = sendto(static_cast<int>(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&to), sizeof to);
  return sent == length ? kOk : kErr;
}

uint32_t socketLocalAddress(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohl(address.sin_addr.s_addr);
}

int watchRouterSocket(SocketHandle socket, WindowHandle, long events, RouterEventHandler handler) {
  routerHandler = handler;
  unsigned watched = 0;
  if (events & (kSelectRead | kSelectClose)) watched |= kWatchRead;
  if (events & (kSelectWrite | kSelectConnect)) watched |= kWatchWrite;
  return watchDescriptor(static_cast<int>(socket), watched, routerReady, nullptr);
}

void closeRouterSocket(SocketHandle socket) {
  int fd = static_cast<int>(socket);
  unwatchDescriptor(fd);
  close(fd);
}

int waitRouterSockets(const SocketHandle* sockets, const long* events, long* ready, int count,
                      int milliseconds) {
  pollfd polled[8];
  if (count > 8) count = 8;
  for (int i = 0; i < count; ++i) {
    polled[i].fd = static_cast<int>(sockets[i]);
    polled[i].events = static_cast<short>(((events[i] & kSelectRead) ? POLLIN : 0) |
                                          ((events[i] & kSelectWrite) ? POLLOUT : 0));
    polled[i].revents = 0;
    ready[i] = 0;
  }
  int result = poll(polled, static_cast<nfds_t>(count), milliseconds);
  if (result < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    const short got = polled[i].revents;
    // An error or a hang-up is met by the read or write itself.
    if (got & (POLLIN | POLLERR | POLLHUP)) ready[i] |= events[i] & kSelectRead;
    if (got & (POLLOUT | POLLERR | POLLHUP)) ready[i] |= events[i] & kSelectWrite;
  }
  return result;
}

int defaultGateway(uint32_t& gateway) {
  int fd = open("/proc/self/net/route", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kErr;
  static char text[kRouteTextLimit + 1];
  int length = 0;
  for (;;) {
    ssize_t n = read(fd, text + length, sizeof text - static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<int>(n);
    if (length >= static_cast<int>(sizeof text)) break;
  }
  close(fd);
  const uint16_t probe = 1;
  const bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  return parseDefaultGateway(text, length, little, gateway);
}

void randomBytes(uint8_t* out, int length) {
  int filled = 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && filled < length) {
    ssize_t n = read(fd, out + filled, static_cast<size_t>(length - filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<int>(n);
  }
  if (fd >= 0) close(fd);
  // Without the system's randomness, the clock's: a nonce need only differ
  // from run to run.
  uint64_t mix = static_cast<uint64_t>(monotonicMilliseconds()) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(getpid());
  for (int i = filled; i < length; ++i) {
    mix ^= mix >> 29;
    mix *= 0xBF58476D1CE4E5B9ull;
    out[i] = static_cast<uint8_t>(mix >> 32);
  }
}
