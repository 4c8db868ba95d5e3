#include "protocols/character.h"

void resetCharacterRecord(CharacterRecord& record) {
  record.charId[0] = '\0';
  record.text[0] = '\0';
  record.status = StatusNoData;
  clearCharacterData(record);
}

void clearCharacterData(CharacterRecord& record) {
  record.jobId = kNoValue;
  record.baseLevel = kNoValue;
  record.jobLevel = kNoValue;
  record.exp = kNoValue;
  record.expMax = kNoValue;
  record.expPerHour = kNoValue;
  record.jobExp = kNoValue;
  record.jobExpMax = kNoValue;
  record.hp = kNoValue;
  record.hpMax = kNoValue;
  record.sp = kNoValue;
  record.spMax = kNoValue;
  record.weight = kNoValue;
  record.weightMax = kNoValue;
  record.auxValue = kNoValue;
  record.jobShort[0] = '\0';
  record.charName[0] = '\0';
  record.serverName[0] = '\0';
  record.serverKey[0] = '\0';
  record.mapName[0] = '\0';
  record.mapLocalName[0] = '\0';
  record.mapFile[0] = '\0';
}
