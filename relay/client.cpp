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
  slot.charId[0] = '\0';
  slot.text[0] = '\0';
  slot.status = StatusNoData;
  clearCharacterData(slot);
}

void clearCharacterData(ClientSlot& slot) {
  slot.jobId = kNoValue;
  slot.baseLevel = kNoValue;
  slot.jobLevel = kNoValue;
  slot.exp = kNoValue;
  slot.expMax = kNoValue;
  slot.expPerHour = kNoValue;
  slot.jobExp = kNoValue;
  slot.jobExpMax = kNoValue;
  slot.hp = kNoValue;
  slot.hpMax = kNoValue;
  slot.sp = kNoValue;
  slot.spMax = kNoValue;
  slot.weight = kNoValue;
  slot.weightMax = kNoValue;
  slot.auxValue = kNoValue;
  slot.jobShort[0] = '\0';
  slot.charName[0] = '\0';
  slot.serverName[0] = '\0';
  slot.serverKey[0] = '\0';
  slot.mapName[0] = '\0';
  slot.mapLocalName[0] = '\0';
  slot.mapFile[0] = '\0';
}
