#include "protocols/ragpos.h"

#include <cstdint>
#include <cstring>

#include "support/text.h"

namespace {

constexpr int kFieldCount = 21;

// A field of the record: its bytes stay in the report, which is not ours to
// terminate. A field the record does not reach is absent.
struct Field {
  const char* start;
  int length;
  bool present;
};

// Copies `length` bytes into a record text of `width` bytes. A cut never keeps
// the first byte of a double-byte character at the end: it would take the
// separator a writer puts after the text.
void copyText(char* dst, int width, const Field& field) {
  int limit = field.length < width - 1 ? field.length : width - 1;
  int position = 0;
  while (position < limit) {
    int step = isShiftJisLeadByte(static_cast<unsigned char>(field.start[position])) ? 2 : 1;
    if (position + step > limit) break;
    position += step;
  }
  std::memmove(dst, field.start, static_cast<size_t>(position));
  dst[position] = '\0';
}

int fieldNumber(const Field& field) {
  return field.present ? parseDecimal(field.start, field.length) : kNoValue;
}

// Moves over up to `count` bytes, never past the terminator.
const char* skipBytes(const char* p, int count) {
  while (count-- > 0 && *p != '\0') ++p;
  return p;
}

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

void clearToNoData(ClientSlot& slot) {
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

void appendNumber(std::string& out, int value) {
  char digits[12];
  int count = 0;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0u);
  if (value < 0) out += '-';
  while (count > 0) out += digits[--count];
}

template <size_t N>
void appendText(std::string& out, const char (&text)[N]) {
  out.append(text, strnlen(text, N));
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
    clearToNoData(slot);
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
