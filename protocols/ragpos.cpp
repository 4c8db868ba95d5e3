#include "protocols/ragpos.h"

#include <cstdint>
#include <cstring>

#include "protocols/wire.h"
#include "support/text.h"

namespace {

using Field = WireField;

constexpr int kFieldCount = 21;




// Each field runs to the next \x01; "R=", "I=" and "M=" stand before the first
// three. A field without its \x01 runs to the end of the text, and the fields
// after it are absent.
void splitFields(const char* report, Field fields[kFieldCount]) {
  const char* p = skipBytes(report, 2);
  bool more = true;
  for (int i = 0; i < kFieldCount; ++i) {
    if (!more) {
      fields[i] = Field{p, 0, false};
      continue;
    }
    int end = findByte(p, '\x01', -1);
    if (end < 0) {
      int length = static_cast<int>(std::strlen(p));
      fields[i] = Field{p, length, true};
      p += length;
      more = false;
      continue;
    }
    fields[i] = Field{p, end, true};
    p += end + 1;
    if (i < 2) p = skipBytes(p, 2);
  }
}

// The free text may begin with the experience per hour: a number, "/h", tab.
int readExpPerHour(const Field& field) {
  int tab = findByte(field.start, '\t', field.length);
  if (tab < 2 || field.start[tab - 2] != '/' || field.start[tab - 1] != 'h') return kNoValue;
  return parseDecimal(field.start, tab - 2);
}

}  // namespace

void parseRagPosReport(const char* report, ClientSlot& slot, const NameTables& tables) {
  Field fields[kFieldCount];
  splitFields(report, fields);

  slot.status = parseDecimal(fields[0].start, fields[0].length);
  copyText(slot.charId, kCharIdSize, fields[1]);
  copyText(slot.text, kTextSize, fields[2]);
  slot.expPerHour = readExpPerHour(fields[2]);
  if (slot.status == StatusNoData) {
    // A record without data keeps only its id and its text.
    clearCharacterData(slot);
    return;
  }

  int* const numbers[] = {&slot.auxValue,  &slot.exp,    &slot.expMax,    &slot.jobExp,
                          &slot.jobExpMax, &slot.weight, &slot.weightMax, &slot.baseLevel,
                          &slot.jobLevel,  &slot.hp,     &slot.hpMax,     &slot.sp,
                          &slot.spMax};
  for (int i = 0; i < 13; ++i) *numbers[i] = fieldNumber(fields[3 + i]);

  copyText(slot.charName, kCharNameSize, fields[16]);

  copyText(slot.mapName, kMapNameSize, fields[17]);
  tables.mapLocalName(slot.mapName, slot.mapLocalName, kMapLocalNameSize);

  copyText(slot.mapFile, kMapFileSize, fields[18]);
  if (std::strcmp(slot.mapFile, "login.rsw") == 0) slot.status = StatusLoggingIn;

  copyText(slot.serverKey, kServerKeySize, fields[19]);
  tables.serverName(slot.serverKey, slot.serverName, kServerNameSize);

  slot.jobId = fieldNumber(fields[20]);
  // One double-byte character: the lookup gets three bytes of the field.
  tables.jobShort(slot.jobId, slot.jobShort, kJobShortSize - 1);
}

int formatRagPosEntry(const ClientSlot& slot, std::string& out) {
  if (slot.status != StatusNoData && slot.status != StatusActive && slot.status != StatusLoggingIn)
    return 0;
  const size_t before = out.size();
  out += "R=";
  // 0 for no data; 1 for both the active and the logging-in record.
  appendNumber(out, (slot.status + 9) / 10);
  out += "\x01I=";
  appendText(out, slot.charId);
  out += "\x01M=";
  appendText(out, slot.text);
  out += '\x01';
  if (slot.status != StatusNoData) {
    const int numbers[] = {slot.auxValue,  slot.exp,    slot.expMax,    slot.jobExp,
                           slot.jobExpMax, slot.weight, slot.weightMax, slot.baseLevel,
                           slot.jobLevel,  slot.hp,     slot.hpMax,     slot.sp,
                           slot.spMax};
    for (int number : numbers) {
      appendNumber(out, number);
      out += '\x01';
    }
    appendText(out, slot.charName);
    out += '\x01';
    if (slot.mapName[0] != '\0')
      appendText(out, slot.mapName);
    else
      appendText(out, slot.mapLocalName);
    out += '\x01';
    appendText(out, slot.mapFile);
    out += '\x01';
    if (slot.serverKey[0] != '\0')
      appendText(out, slot.serverKey);
    else
      appendText(out, slot.serverName);
    out += '\x01';
    appendNumber(out, slot.jobId);
    out += '\x01';
  }
  out += '\x02';
  return static_cast<int>(out.size() - before);
}
