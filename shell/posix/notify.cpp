#include "shell/posix/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kReloading[] = "RELOADING=1";

bool isReloading(const char* state) {
  return std::strncmp(state, kReloading, sizeof kReloading - 1) == 0;
}

// The kept states in order, as far as they go.
bool sendOldest(KeptStates& kept, DatagramSend send) {
  int sent = 0;
  while (sent < kept.count && send(kept.states[sent])) ++sent;
  std::memmove(kept.states[0], kept.states[sent],
               static_cast<size_t>(kept.count - sent) * sizeof kept.states[0]);
  kept.count -= sent;
  return kept.count == 0;
}

void keep(KeptStates& kept, const char* state) {
  // A new reload answers the manager's earlier request too (its time is
  // later), so the earlier reload and its READY need not go.
  if (isReloading(state)) {
    for (int i = 0; i < kept.count; ++i) {
      if (isReloading(kept.states[i])) {
        kept.count = i;
        break;
      }
    }
  }
  // Not reached: the relay has no more states than kKeptStates to keep.
  if (kept.count == kKeptStates) return;
  std::snprintf(kept.states[kept.count++], sizeof kept.states[0], "%s", state);
}

}  // namespace

void sendState(KeptStates& kept, const char* state, DatagramSend send) {
  // Never ahead of the states kept before it.
  if (sendOldest(kept, send) && send(state)) return;
  keep(kept, state);
}

void sendStatus(KeptStates& kept, const char* status, DatagramSend send) {
  kept.status[0] = '\0';
  if (sendOldest(kept, send) && send(status)) return;
  std::snprintf(kept.status, sizeof kept.status, "%s", status);
}

bool sendKeptStates(KeptStates& kept, DatagramSend send) {
  if (!sendOldest(kept, send)) return false;
  if (kept.status[0] != '\0' && send(kept.status)) kept.status[0] = '\0';
  return kept.status[0] == '\0';
}

namespace {

struct Notifier {
  bool looked;  // NOTIFY_SOCKET has been read
  bool usable;  // it names a socket we can send to
  int fd;
  sockaddr_un address;
  socklen_t addressSize;
  KeptStates kept;
};

Notifier notifier;

bool notifierReady() {
  if (notifier.looked) return notifier.usable;
  notifier.looked = true;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return false;
  size_t length = std::strlen(name);
  sockaddr_un& address = notifier.address;
  // A path, or an abstract name written with a leading '@'.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  notifier.addressSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  // A path is given with its terminator; an abstract name is exactly its bytes.
  if (name[0] == '/') ++notifier.addressSize;
  // Our own socket: O_NONBLOCK on it concerns nobody else.
  notifier.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  notifier.usable = notifier.fd >= 0;
  return notifier.usable;
}

// Any failure keeps the datagram: a full queue empties once the manager
// reads, and a socket that is not there costs one call a tick.
bool sendDatagram(const char* text) {
  ssize_t sent = sendto(notifier.fd, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&notifier.address), notifier.addressSize);
  return sent >= 0;
}

void notifyState(const char* state) {
  if (notifierReady()) sendState(notifier.kept, state, sendDatagram);
}

}  // namespace

void notifyReady() { notifyState("READY=1"); }

void notifyReloading(long long monotonicUsec) {
  char state[64];
  std::snprintf(state, sizeof state, "%s\nMONOTONIC_USEC=%lld", kReloading, monotonicUsec);
  notifyState(state);
}

void notifyStopping() { notifyState("STOPPING=1"); }

void notifyStatusText(const char* status) {
  if (notifierReady()) sendStatus(notifier.kept, status, sendDatagram);
}

void notifyKeptStates() {
  if (notifierReady()) sendKeptStates(notifier.kept, sendDatagram);
}
