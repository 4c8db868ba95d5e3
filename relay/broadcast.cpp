#include "relay/broadcast.h"

#include <cstring>

#include "platform/platform.h"
#include "protocols/protocols.h"
#include "relay/messages.h"
#include "relay/outgoing.h"
#include "relay/server.h"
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

// Hands the family's message to every client of the family that holds none,
// in table order, each sent what its socket takes now; a client still taking
// an earlier message skips this one. The message's bytes move into the shared
// message (message is left empty). A failed send closes that client only; the
// others still get this tick's message (a close never moves another slot).
void sendToFamily(ServerState& state, int kind, std::string& message, long long now) {
  OutgoingMessage* shared = nullptr;
  int slotCount = state.slots != nullptr ? state.slotCount : 0;
  for (int i = 0; i < slotCount; ++i) {
    ClientSlot& slot = state.slots[i];
    if (slot.socket == 0 || slot.kind != kind || slot.outgoing != nullptr) continue;
    if (shared == nullptr) shared = newOutgoing(message, now);
    char error[kErrorTextSize] = "";
    actOnSend(slot, startSending(slot, shared, error), error);
  }
  // Gone now if every socket took it whole.
  releaseOutgoing(shared);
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

void broadcastCycle(ServerState& state, int sizeKiB, bool wantCopy, char* copy) {
  // The sizes are where the work texts start; they grow to whatever a message needs.
  size_t initialSize = sizeKiB > 0 ? static_cast<size_t>(sizeKiB) * 1024 : 0;
  std::string entries;
  std::string message;
  entries.reserve(initialSize);
  message.reserve(initialSize);

  DebugCopy debugCopy = {copy, 0, false};
  if (wantCopy) copy[0] = '\0';

  // One time for the whole tick: its messages are as old as the tick.
  long long now = state.clock();
  // Clients that took the last message only in part get the rest first, so
  // that one reading as fast as the relay sends is free for this tick's.
  sendOnOrCloseStalled(now);

  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    if (!relayOptions.kindEnabled[kind]) continue;
    buildFamilyMessage(kind, state.slots, state.slots != nullptr ? state.slotCount : 0,
                       relayOptions, entries, message);
    // The copy holds the message as built, however its sends go.
    if (wantCopy) debugCopy.append(message);
    sendToFamily(state, kind, message, now);
  }
}
