#include "shell/posix/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A start's READY, the latest reload's RELOADING and READY, STOPPING: no
// more can be kept at once.
constexpr int kKeptStates = 4;
constexpr char kReloading[] = "RELOADING=1";

struct Notifier {
  bool looked;  // NOTIFY_SOCKET has been read
  bool usable;  // it names a socket we can send to
  int fd;
  sockaddr_un address;
  socklen_t addressSize;
  char kept[kKeptStates][64];  // states not sent yet, oldest first
  int keptCount;
  char status[512];  // the latest status not sent yet; empty: none
};

Notifier notifier;

bool ready() {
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
  // Our own socket, so O_NONBLOCK on it concerns nobody else.
  notifier.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  notifier.usable = notifier.fd >= 0;
  return notifier.usable;
}

// One datagram, without waiting. A failure of any kind leaves the caller to
// keep it: a full queue empties once the manager reads, and a socket that is
// not there costs one call a tick.
bool sendNow(const char* text) {
  ssize_t sent = sendto(notifier.fd, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&notifier.address), notifier.addressSize);
  return sent >= 0;
}

// The kept states in order; false when one still could not go.
bool sendKept() {
  int sent = 0;
  while (sent < notifier.keptCount && sendNow(notifier.kept[sent])) ++sent;
  std::memmove(notifier.kept[0], notifier.kept[sent],
               static_cast<size_t>(notifier.keptCount - sent) * sizeof notifier.kept[0]);
  notifier.keptCount -= sent;
  return notifier.keptCount == 0;
}

void keep(const char* state) {
  // A reload's answer supersedes a kept earlier reload and its READY.
  if (std::strncmp(state, kReloading, sizeof kReloading - 1) == 0) {
    for (int i = 0; i < notifier.keptCount; ++i) {
      if (std::strncmp(notifier.kept[i], kReloading, sizeof kReloading - 1) == 0) {
        notifier.keptCount = i;
        break;
      }
    }
  }
  if (notifier.keptCount == kKeptStates) return;
  std::snprintf(notifier.kept[notifier.keptCount++], sizeof notifier.kept[0], "%s", state);
}

// A state goes after those kept before it, never ahead of them.
void sendState(const char* state) {
  if (!ready()) return;
  if (sendKept() && sendNow(state)) return;
  keep(state);
}

}  // namespace

void notifyReady() { sendState("READY=1"); }

void notifyReloading(long long monotonicUsec) {
  char state[64];
  std::snprintf(state, sizeof state, "%s\nMONOTONIC_USEC=%lld", kReloading, monotonicUsec);
  sendState(state);
}

void notifyStopping() { sendState("STOPPING=1"); }

void notifyStatusText(const char* status) {
  if (!ready()) return;
  notifier.status[0] = '\0';
  if (sendKept() && sendNow(status)) return;
  std::snprintf(notifier.status, sizeof notifier.status, "%s", status);
}

void notifyKeptStates() {
  if (!ready()) return;
  if (!sendKept() || notifier.status[0] == '\0') return;
  if (sendNow(notifier.status)) notifier.status[0] = '\0';
}
