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

// Sends the whole message to every client of the family, in table order.
// False after a failed send: that client has been closed and the cycle ends.
bool sendToFamily(int kind, const std::string& message) {
  // One send call carries the whole message; one too long for it goes to nobody
  // rather than in pieces.
  if (message.size() > static_cast<size_t>(INT_MAX)) return true;
  int length = static_cast<int>(message.size());
  int slotCount = server.slots != nullptr ? server.slotCount : 0;
  for (int i = 0; i < slotCount; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || slot.kind != kind) continue;
    // Asked on every send: a slot's socket may have been replaced since the last
    // tick by a new one with the same handle value and its default buffer.
    ensureSendBuffer(slot.socket, length);
    if (sendBytes(slot.socket, message.data(), length) != length) {
      writeLog(kLogSendFailed);
      closeClient(slot);
      return false;
    }
  }
  return true;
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
      if (options.forceConversion[kind] || !family->framed(slot.report)) {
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
    if (!sendToFamily(kind, message)) return;
    if (wantCopy) debugCopy.append(message);
  }
}
