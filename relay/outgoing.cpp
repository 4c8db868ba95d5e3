#include "relay/outgoing.h"

#include <climits>

#include "platform/platform.h"

namespace {

// Ticks run so far: the relay's own count of its send rounds.
long long sendRound = 0;

// The socket has taken the whole message: the client holds none any more.
SendOutcome finishMessage(ClientSlot& slot) {
  if (slot.watchingWritable) watchWritable(slot.socket, false);
  dropOutgoing(slot);
  return kSendDone;
}

// Sends until the message is all gone or the socket says it can take no more
// now: the Windows socket layer announces room again only after a send that
// failed for want of it, never after a short one.
SendOutcome sendWhatFits(ClientSlot& slot, char* error) {
  const std::string& bytes = slot.outgoing->bytes;
  while (slot.outgoingSent < bytes.size()) {
    size_t rest = bytes.size() - slot.outgoingSent;
    int length = rest > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(rest);
    int taken = sendBytes(slot.socket, bytes.data() + slot.outgoingSent, length, error);
    if (taken == kSendWouldBlock || taken == 0) {
      if (!slot.watchingWritable) {
        watchWritable(slot.socket, true);
        slot.watchingWritable = true;
      }
      return kSendWaiting;
    }
    if (taken < 0) return kSendFailed;
    slot.outgoingSent += static_cast<size_t>(taken);
  }
  return finishMessage(slot);
}

}  // namespace

int wantedSendBuffer(size_t messageBytes) {
  if (messageBytes >= static_cast<size_t>(kMostSendBuffer) / 2) return kMostSendBuffer;
  int wanted = static_cast<int>(messageBytes) * 2;
  return wanted < kLeastSendBuffer ? kLeastSendBuffer : wanted;
}

bool sendBufferNeedsSetting(int current, int wanted) {
  if (current <= 0) return true;
  long long change = static_cast<long long>(wanted) - current;
  if (change < 0) change = -change;
  return change * 4 > current;
}

OutgoingMessage* newOutgoing(std::string& message, long long now) {
  OutgoingMessage* outgoing =
      new OutgoingMessage{1, std::string(), now, sendRound, wantedSendBuffer(message.size())};
  outgoing->bytes.swap(message);
  return outgoing;
}

void releaseOutgoing(OutgoingMessage* message) {
  if (message != nullptr && --message->holders == 0) delete message;
}

SendOutcome startSending(ClientSlot& slot, OutgoingMessage* message, char* error) {
  ++message->holders;
  slot.outgoing = message;
  slot.outgoingSent = 0;
  // Set before the bytes go, so that they find the room the message wants.
  // A size the layer refuses is not asked for again at every message.
  if (sendBufferNeedsSetting(slot.sendBuffer, message->sendBuffer)) {
    setSendBuffer(slot.socket, message->sendBuffer);
    slot.sendBuffer = message->sendBuffer;
  }
  return sendWhatFits(slot, error);
}

SendOutcome continueSending(ClientSlot& slot, char* error) {
  if (slot.socket == 0 || slot.outgoing == nullptr) return kSendDone;
  return sendWhatFits(slot, error);
}

void startSendRound() { ++sendRound; }

bool messageStale(const OutgoingMessage& message, long long now) {
  return now - message.builtMs > kStaleMessageMs &&
         sendRound - message.builtRound >= kStaleMessageRounds;
}

void dropOutgoing(ClientSlot& slot) {
  releaseOutgoing(slot.outgoing);
  slot.outgoing = nullptr;
  slot.outgoingSent = 0;
  slot.watchingWritable = false;
}
