#include "relay/outgoing.h"

#include <climits>

#include "platform/platform.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "support/log.h"

long long (*sendClock)() = monotonicMilliseconds;

namespace {

// The socket has taken the whole message: the client holds none any more.
void finishMessage(ClientSlot& slot) {
  if (slot.watchingWritable) watchWritable(slot.socket, false);
  dropOutgoing(slot);
}

int failSend(ClientSlot& slot, CloseReason reason = kCloseSendFailed, const char* error = "") {
  writeLogWithReason(kLogSendFailed, error);
  closeClientFor(slot, reason);
  return kErr;
}

// Sends until the message is all gone or the socket says it can take no more
// now: the Windows socket layer announces room again only after a send that
// failed for want of it, never after a short one.
int sendWhatFits(ClientSlot& slot, long long now) {
  const std::string& bytes = slot.outgoing->bytes;
  while (slot.outgoingSent < bytes.size()) {
    size_t rest = bytes.size() - slot.outgoingSent;
    int length = rest > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(rest);
    char error[kErrorTextSize] = "";
    int taken = sendBytes(slot.socket, bytes.data() + slot.outgoingSent, length, error);
    if (taken == kSendWouldBlock || taken == 0) {
      if (!slot.watchingWritable) {
        watchWritable(slot.socket, true);
        slot.watchingWritable = true;
      }
      return kOk;
    }
    if (taken < 0) return failSend(slot, kCloseSendFailed, error);
    slot.outgoingSent += static_cast<size_t>(taken);
    slot.lastTakenMs = now;
  }
  finishMessage(slot);
  return kOk;
}

}  // namespace

OutgoingMessage* newOutgoing(std::string& message) {
  OutgoingMessage* outgoing = new OutgoingMessage{1, std::string()};
  outgoing->bytes.swap(message);
  return outgoing;
}

void releaseOutgoing(OutgoingMessage* message) {
  if (message != nullptr && --message->holders == 0) delete message;
}

int startSending(ClientSlot& slot, OutgoingMessage* message, long long now) {
  ++message->holders;
  slot.outgoing = message;
  slot.outgoingSent = 0;
  // The wait starts with the message: a client idle since its last one has
  // had nothing to take meanwhile.
  slot.lastTakenMs = now;
  return sendWhatFits(slot, now);
}

int continueSending(ClientSlot& slot) {
  if (slot.socket == 0 || slot.outgoing == nullptr) return kOk;
  return sendWhatFits(slot, sendClock());
}

void sendOnOrCloseStalled(long long now) {
  for (int i = 0; i < server.slotCount && server.slots != nullptr; ++i) {
    ClientSlot& slot = server.slots[i];
    if (slot.socket == 0 || slot.outgoing == nullptr) continue;
    if (sendWhatFits(slot, now) != kOk || slot.outgoing == nullptr) continue;
    if (now - slot.lastTakenMs >= kSendStallMs) failSend(slot, kCloseSendStalled);
  }
}

void dropOutgoing(ClientSlot& slot) {
  releaseOutgoing(slot.outgoing);
  slot.outgoing = nullptr;
  slot.outgoingSent = 0;
  slot.watchingWritable = false;
}
