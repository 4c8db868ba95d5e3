#include "relay/client.h"

#include <cstring>

RelayOptions relayOptions = defaultRelayOptions();

RelayOptions defaultRelayOptions() {
  RelayOptions options{};
  options.port = 5963;
  options.maxClients = 5;
  options.mutualConnection = 1;
  options.kindEnabled[KindRoGps] = 1;
  options.kindEnabled[KindRagPos] = 1;
  options.kindEnabled[KindAcoNavi] = 1;
  options.forceConversion[KindAcoNavi] = 1;
  return options;
}

void resetClientRecord(ClientSlot& slot) {
  slot.report[0] = '\0';
  slot.kind = KindNone;
  resetCharacterRecord(slot);
}
