// Real sockets and a real log for the relay tests that need them: connected
// loopback TCP pairs made straight from the socket layer, and the process's
// log written to a file of its own.
#pragma once

#ifdef _WIN32
#include <winsock.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "relay/messages.h"
#include "support/log.h"
#include "support/settings_path.h"
#include "support/text.h"
#include "test_files.h"

#ifdef _WIN32
using NativeSocket = SOCKET;
using AddressLength = int;
constexpr NativeSocket kInvalidNative = INVALID_SOCKET;
constexpr int kShutWrite = 1;
inline void closeNative(NativeSocket s) { closesocket(s); }
inline bool socketLayerReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(0x0101, &data) == 0;
  }();
  return ready;
}
#else
using NativeSocket = int;
using AddressLength = socklen_t;
constexpr NativeSocket kInvalidNative = -1;
constexpr int kShutWrite = SHUT_WR;
inline void closeNative(NativeSocket s) { close(s); }
inline bool socketLayerReady() { return true; }
#endif

inline NativeSocket native(SocketHandle s) { return static_cast<NativeSocket>(s); }

// Waits until a receive on the socket will not block (data, or the peer gone).
inline bool waitReadable(SocketHandle s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(s), &readable);
  timeval wait = {5, 0};
  return select(static_cast<int>(native(s)) + 1, &readable, nullptr, nullptr, &wait) == 1;
}

// What the relay's event registration does to a client socket: a send that
// cannot be completed at once comes back short instead of waiting.
inline bool makeNonBlocking(SocketHandle s) {
#ifdef _WIN32
  u_long on = 1;
  return ioctlsocket(native(s), FIONBIO, &on) == 0;
#else
  int flags = fcntl(native(s), F_GETFL);
  return flags >= 0 && fcntl(native(s), F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// A listening loopback socket; its address goes to `address`.
inline NativeSocket openLoopbackListener(sockaddr_in& address) {
  if (!socketLayerReady()) return kInvalidNative;
  NativeSocket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == kInvalidNative) return kInvalidNative;
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  AddressLength length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closeNative(listener);
    return kInvalidNative;
  }
  return listener;
}

// `relay` stands for the accepted client socket the relay uses, `peer` for
// the tool at the other end. A peerReceiveBuffer above 0 shrinks the tool's
// receive buffer before it connects, so that a tool that never reads stops
// taking data after a few bytes.
inline bool connectedPair(SocketHandle& relay, SocketHandle& peer, int peerReceiveBuffer = 0) {
  sockaddr_in address;
  NativeSocket listener = openLoopbackListener(address);
  if (listener == kInvalidNative) return false;
  NativeSocket tool = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (tool != kInvalidNative && peerReceiveBuffer > 0)
    setsockopt(tool, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&peerReceiveBuffer),
               sizeof peerReceiveBuffer);
  bool ok = tool != kInvalidNative &&
            connect(tool, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  NativeSocket accepted = ok ? accept(listener, nullptr, nullptr) : kInvalidNative;
  closeNative(listener);
  if (accepted == kInvalidNative) {
    if (tool != kInvalidNative) closeNative(tool);
    return false;
  }
  relay = static_cast<SocketHandle>(accepted);
  peer = static_cast<SocketHandle>(tool);
  return true;
}

// The log of the process, written to a file of its own while the object lives.
class LogCapture {
 public:
  LogCapture() : savedLog_(processLog) {
    std::memcpy(savedPath_, settingsPath, sizeof savedPath_);
    copyField(settingsPath, kSettingsPathSize, dir_.path("kestro.ini").c_str());
    processLog = kLogAtStart;
    writeLog("#LB");
  }
  ~LogCapture() {
    if (processLog.file != kNoFile) writeLog("#LE");
    processLog = savedLog_;
    std::memcpy(settingsPath, savedPath_, sizeof savedPath_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    writeLog("#LE");
    return readFile(dir_.path("kestro.log"));
  }

 private:
  TempDir dir_;
  LogState savedLog_;
  char savedPath_[kSettingsPathSize];
};

// What the log's mirror (the Linux journal) is told while one lives; made
// after a LogCapture, which starts without a mirror.
inline std::string& mirroredText() {
  static std::string text;
  return text;
}
inline void mirrorInto(const char* text) { mirroredText() += text; }
class MirrorCapture {
 public:
  MirrorCapture() {
    mirroredText().clear();
    processLog.mirror = mirrorInto;
  }
  ~MirrorCapture() { processLog.mirror = nullptr; }
  MirrorCapture(const MirrorCapture&) = delete;
  MirrorCapture& operator=(const MirrorCapture&) = delete;
  std::string text() const { return mirroredText(); }
};

// The mirror's close line for a client and its reason.
inline std::string mirroredClose(const char* address, unsigned port, const char* reason) {
  char line[160];
  std::snprintf(line, sizeof line, kMirrorClientClosed, address, port, reason);
  return line;
}
