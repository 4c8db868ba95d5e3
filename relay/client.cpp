#include "relay/client.h"

#include <cstring>

RelayOptions relayOptions = {};

int boundedClientLimit(int limit) {
  if (limit < 0) return 0;
  if (limit > kMaxClientLimit) return kMaxClientLimit;
  return limit;
}

void resetClientRecord(ClientSlot& slot) {
  slot.report[0] = '\0';
  slot.kind = KindNone;
  slot.keptLength = 0;
  slot.ignoredRest = 0;
  slot.reportWhole = false;
  slot.framedReport = false;
  slot.names = ReportedNames{};
  slot.outgoing = nullptr;
  slot.outgoingSent = 0;
  slot.sendBuffer = 0;
  slot.watchingWritable = false;
  resetCharacterRecord(slot);
}
