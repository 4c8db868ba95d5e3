#include "relay/broadcast.h"

#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "protocols/protocols.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr size_t kSeparatorLength = sizeof kDebugSeparator - 1;

// Appends the slot's entry as written for receivers of `kind`; true when the
// writer produced one (it writes nothing for a status it has no form for, and
// such a slot must not be counted).
bool appendWrittenEntry(int kind, const ClientSlot& slot, std::string& entries) {
  size_t before = entries.size();
  formatEntry(kind, slot, entries);
  return entries.size() > before;
}

// What a client's send buffer is set to hold for a message of `length` bytes:
// the message rounded up to whole 4 KiB, plus a quarter. A client that has not
// taken the last message when the next is due finds no room for it, and the
// short send closes it, so the memory a client that never reads can hold stays
// near two messages. The rounding keeps a party that grows by one entry at a
// time from changing the buffer on every tick.
int sendBufferFor(int length) {
  constexpr int kStep = 4096;
  int rounded = length <= kStep ? kStep : (length / kStep + (length % kStep != 0)) * kStep;
  return rounded + rounded / 4;
}

// Sends the whole message to every client of the family, in table order. A
// failed send closes that client only; the others still get this tick's
// message (a close never moves another slot).
void sendToFamily(int kind, const std::string& message) {
  // One send call carries the whole message; one too long for it goes to nobody
  // rather than in pieces.
  if (message.size() > static_cast<size_t>(INT_MAX / 2)) return;
  int length = static_cast<int>(message.size());
  int bufferBytes = sendBufferFor(length);
  int slotCount = server.slots != nullptr ? server.slotCount : 0;
  for (int i = 0; i < slotCount; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || slot.kind != kind) continue;
    // Set once per client and again only when the messages outgrow it, so a
    // tick costs one system call per client: the send.
    if (bufferBytes > slot.sendBufferBytes) {
      setSendBuffer(slot.socket, bufferBytes);
      slot.sendBufferBytes = bufferBytes;
    }
    if (sendBytes(slot.socket, message.data(), length) != length) {
      writeLog(kLogSendFailed);
      closeClient(slot);
    }
  }
}

// The debug copy holds whole messages only: once one does not fit (with its
// separator and the terminator), it and everything after it stay out.
struct DebugCopy {
  char* text;
  size_t length;
  bool full;

  void append(const std::string& message) {
    if (full) return;
    size_t needed = message.size() + kSeparatorLength;
    if (length + needed + 1 > static_cast<size_t>(kDebugCopySize)) {
      full = true;
      return;
    }
    std::memcpy(text + length, message.data(), message.size());
    std::memcpy(text + length + message.size(), kDebugSeparator, kSeparatorLength);
    length += needed;
    text[length] = '\0';
  }
};

}  // namespace

int buildFamilyMessage(int kind, const ClientSlot* slots, int slotCount,
                       const RelayOptions& options, std::string& entries, std::string& message) {
  entries.clear();
  message.clear();
  const Family* family = familyOf(kind);
  if (family == nullptr) return 0;

  int count = 0;
  for (int i = 0; i < slotCount; ++i) {
    const ClientSlot& slot = slots[i];
    if (slot.socket == 0) continue;
    int source = slot.kind;
    if (source == kind) {
      // A raw report without the family's exact framing would shift or split
      // the entries after it for every receiver: it is written from its
      // record instead, as forced conversion does.
      if (options.forceConversion[kind] || !slot.framedReport) {
        if (appendWrittenEntry(kind, slot, entries)) ++count;
      } else {
        entries.append(slot.report, strnlen(slot.report, sizeof slot.report));
        ++count;
      }
    } else if (source >= KindRoGps && source <= KindAcoNavi && options.mutualConnection &&
               options.kindEnabled[source]) {
      if (appendWrittenEntry(kind, slot, entries)) ++count;
    }
  }
  family->wrap(count, entries, message);
  return count;
}

int broadcastSizeKiB(bool debugCopy, int connectedCount, int maxSockets) {
  if (debugCopy) return 6;
  if (connectedCount < 16) return 5;
  int size = maxSockets / 1024;
  return size < 5 ? 5 : size;
}

void broadcastCycle(int sizeKiB, bool wantCopy, char* copy) {
  // The sizes are where the work texts start; they grow to whatever a message needs.
  size_t initialSize = sizeKiB > 0 ? static_cast<size_t>(sizeKiB) * 1024 : 0;
  std::string entries;
  std::string message;
  entries.reserve(initialSize);
  message.reserve(initialSize);

  DebugCopy debugCopy = {copy, 0, false};
  if (wantCopy) copy[0] = '\0';

  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    if (!relayOptions.kindEnabled[kind]) continue;
    buildFamilyMessage(kind, server.slots, server.slots != nullptr ? server.slotCount : 0,
                       relayOptions, entries, message);
    sendToFamily(kind, message);
    if (wantCopy) debugCopy.append(message);
  }
}
