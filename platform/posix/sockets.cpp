#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/internal.h"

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
