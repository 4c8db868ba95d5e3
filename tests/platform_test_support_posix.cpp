#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "loopback.h"
#include "platform/posix/event_loop.h"
#include "platform_test_support.h"

const char* absolutePathElsewhere() { return "/t/a.ini"; }

std::string topDirectory(const std::string& name) { return "/" + name + "/"; }

bool fileNamesIgnoreCase() { return false; }

bool failedCloseFreesSocket() { return true; }

bool ownProfileWriter() { return true; }

WindowHandle eventTarget() {
  EXPECT_TRUE(socketLayerReady());
  // The settings files' change notifications stay off: nobody runs the loop
  // here to take them, and the other tests' files are read afresh every time.
  static bool ready = initEventLoop() == kOk;
  EXPECT_TRUE(ready);
  return nullptr;
}

void handleQueuedMessages(WindowHandle) {}

namespace {

int optionValue(SocketHandle s, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(native(s), level, name, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

void expectKeepAliveIntervals(SocketHandle socket) {
  // A silent connection is probed after a minute, three times 10 s apart.
  EXPECT_EQ(60, optionValue(socket, IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(10, optionValue(socket, IPPROTO_TCP, TCP_KEEPINTVL));
  EXPECT_EQ(3, optionValue(socket, IPPROTO_TCP, TCP_KEEPCNT));
  // A served peer that vanished leaves its messages unacknowledged, which the
  // probes never see: 20 s of that closes the connection.
  EXPECT_EQ(20000, optionValue(socket, IPPROTO_TCP, TCP_USER_TIMEOUT));
}
