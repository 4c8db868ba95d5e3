// A table of connected clients in the server's state, for the tests of the
// broadcast and of the send path: slots with records that differ from each
// other's, each client the relay's end of a real loopback pair.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "protocols/protocols.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/outgoing.h"
#include "relay/server.h"
#include "loopback.h"

// A raw AcoNavi report with its whole framing.
inline constexpr const char* kAcoNaviRaw = "set\x01id\x01" "an\x01\x02";

inline void putText(char* out, size_t size, const std::string& text) {
  size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

struct SlotSetup {
  SocketHandle socket;  // 0: a free slot (whatever else it still holds)
  int kind;
  const char* report;
  int status;
};

// A slot with a record that differs from every other slot's, so each written
// entry can be told apart.
inline ClientSlot makeSlot(const SlotSetup& setup, int index) {
  ClientSlot slot;
  std::memset(&slot, 0, sizeof slot);
  resetClientRecord(slot);
  slot.socket = setup.socket;
  slot.kind = setup.kind;
  putText(slot.report, sizeof slot.report, setup.report);
  slot.framedReport = reportFramed(setup.kind, slot.report);
  slot.status = setup.status;
  std::string n = std::to_string(index);
  putText(slot.peerAddress, sizeof slot.peerAddress, "127.0.0." + n);
  putText(slot.charId, sizeof slot.charId, "id" + n);
  putText(slot.charName, sizeof slot.charName, "name" + n);
  putText(slot.text, sizeof slot.text, "text" + n);
  putText(slot.serverName, sizeof slot.serverName, "Loki");
  putText(slot.serverKey, sizeof slot.serverKey, "LK");
  putText(slot.mapName, sizeof slot.mapName, "prontera");
  putText(slot.mapLocalName, sizeof slot.mapLocalName, "プロンテラ");
  putText(slot.mapFile, sizeof slot.mapFile, "prontera.rsw");
  putText(slot.jobShort, sizeof slot.jobShort, "騎");
  slot.jobId = 7;
  slot.baseLevel = 90 + index;
  slot.jobLevel = 50;
  slot.hp = 1000 + index;
  slot.hpMax = 2000;
  slot.sp = 100;
  slot.spMax = 200;
  return slot;
}

// A copy text filled with a mark, with one terminator past its end so that a
// copy left unterminated still reads as a text.
inline std::vector<char> guardedCopy() {
  std::vector<char> copy(kDebugCopySize + 1, 'Z');
  copy.back() = '\0';
  return copy;
}

// Connected loopback TCP sockets made straight from the socket layer: `relay`
// stands for the accepted client socket the cycle sends on, `peer` for the tool.
// Everything that has arrived at the socket. The relay's sends are complete
// when the cycle returns, so a short wait for more is enough.
inline std::string receivedAt(SocketHandle s, size_t expected = 0) {
  std::string bytes;
  char buffer[4096];
  // With the length known, no wait after the last byte.
  while (expected == 0 || bytes.size() < expected) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(s), &readable);
    timeval wait = {0, 50000};
    if (select(static_cast<int>(native(s)) + 1, &readable, nullptr, nullptr, &wait) <= 0) break;
    int received = static_cast<int>(recv(native(s), buffer, sizeof buffer, 0));
    if (received <= 0) break;
    bytes.append(buffer, static_cast<size_t>(received));
  }
  return bytes;
}

// A client table of connected clients, in server.slots while it lives.
class ConnectedTable {
 public:
  ConnectedTable() = default;
  ConnectedTable(const ConnectedTable&) = delete;
  ConnectedTable& operator=(const ConnectedTable&) = delete;
  ~ConnectedTable() {
    for (ClientSlot& slot : slots_) {
      dropOutgoing(slot);
      if (slot.socket != 0) closeNative(native(slot.socket));
    }
    for (SocketHandle peer : peers_) closeNative(native(peer));
  }

  // One client; the slots go into the table by publish(). Buffer sizes above
  // 0 shrink the tool's receive buffer and the relay's send buffer, so that
  // together they hold a few KiB only.
  bool add(int kind, const std::string& report, int status = 1, int peerReceiveBuffer = 0,
           int relaySendBuffer = 0) {
    SocketHandle relay = 0;
    SocketHandle peer = 0;
    if (!connectedPair(relay, peer, peerReceiveBuffer) || !makeNonBlocking(relay)) return false;
    if (relaySendBuffer > 0)
      setsockopt(native(relay), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&relaySendBuffer),
                 sizeof relaySendBuffer);
    int index = static_cast<int>(slots_.size());
    slots_.push_back(makeSlot({relay, kind, "", status}, index));
    putText(slots_.back().report, sizeof slots_.back().report, report);
    slots_.back().framedReport = reportFramed(kind, slots_.back().report);
    peers_.push_back(peer);
    return true;
  }
  void publish() {
    server.slots = slots_.data();
    server.slotCount = static_cast<int>(slots_.size());
    server.connectedCount = server.slotCount;
  }
  std::string message(int family) {
    std::string entries;
    std::string message;
    buildFamilyMessage(family, slots_.data(), static_cast<int>(slots_.size()), relayOptions, entries,
                       message);
    return message;
  }
  ClientSlot& slot(int i) { return slots_[static_cast<size_t>(i)]; }
  std::string received(int i, size_t expected = 0) {
    return receivedAt(peers_[static_cast<size_t>(i)], expected);
  }
  // The relay side stops sending, so the next send on it fails at once.
  void breakSending(int i) { shutdown(native(slot(i).socket), kShutWrite); }
  // The tool reads what has come, and the relay sends on as its write events
  // would make it, until `expected` bytes have come (or nothing more comes).
  std::string pump(int i, size_t expected) {
    std::string bytes;
    for (int idle = 0; idle < 20 && bytes.size() < expected;) {
      continueSending(slot(i));
      size_t before = bytes.size();
      bytes += readAtMost(i, expected - bytes.size());
      idle = bytes.size() > before ? 0 : idle + 1;
    }
    return bytes;
  }
  // Sends on the relay's side until the socket takes no more; what was sent.
  std::string fillSendBuffer(int i) {
    std::string bytes;
    std::string chunk(4096, 'J');
    while (bytes.size() < (16u << 20)) {
      int taken = sendBytes(slot(i).socket, chunk.data(), static_cast<int>(chunk.size()));
      if (taken <= 0) break;
      bytes.append(chunk, 0, static_cast<size_t>(taken));
    }
    return bytes;
  }
  // Waits up to 10 ms for room in the relay's send buffer.
  void waitWritable(int i) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(native(slot(i).socket), &writable);
    timeval wait = {0, 10000};
    select(static_cast<int>(native(slot(i).socket)) + 1, nullptr, &writable, nullptr, &wait);
  }
  // One receive of at most `most` bytes, after waiting up to 20 ms for any.
  std::string readAtMost(int i, size_t most) {
    SocketHandle s = peers_[static_cast<size_t>(i)];
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native(s), &readable);
    timeval wait = {0, 20000};
    if (select(static_cast<int>(native(s)) + 1, &readable, nullptr, nullptr, &wait) <= 0) return "";
    std::string buffer(most < 65536 ? most : 65536, '\0');
    int received =
        static_cast<int>(recv(native(s), &buffer[0], static_cast<int>(buffer.size()), 0));
    return received > 0 ? buffer.substr(0, static_cast<size_t>(received)) : "";
  }

 private:
  std::vector<ClientSlot> slots_;
  std::vector<SocketHandle> peers_;
};
