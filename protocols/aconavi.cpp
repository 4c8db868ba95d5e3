#include "protocols/aconavi.h"

#include <cstdint>
#include <cstring>

#include "support/text.h"

namespace {

// Copies `length` bytes into a record text of `width` bytes. A cut never keeps
// the first byte of a double-byte character at the end: it would take the
// separator a writer puts after the text.
void copyText(char* dst, int width, const char* src, int length) {
  int limit = length < width - 1 ? length : width - 1;
  int position = 0;
  while (position < limit) {
    int step = isShiftJisLeadByte(static_cast<unsigned char>(src[position])) ? 2 : 1;
    if (position + step > limit) break;
    position += step;
  }
  std::memmove(dst, src, static_cast<size_t>(position));
  dst[position] = '\0';
}

bool bytesEqual(const char* bytes, int length, const char* text) {
  size_t textLength = std::strlen(text);
  return static_cast<size_t>(length) == textLength && std::memcmp(bytes, text, textLength) == 0;
}

// Moves over up to `count` bytes, never past the terminator.
const char* skipBytes(const char* p, int count) {
  while (count-- > 0 && *p != '\0') ++p;
  return p;
}

void setMapFile(ClientSlot& slot) {
  if (slot.mapName[0] == '\0') {
    slot.mapFile[0] = '\0';
    return;
  }
  char name[kMapNameSize + 4];
  size_t length = strnlen(slot.mapName, kMapNameSize - 1);
  std::memcpy(name, slot.mapName, length);
  std::memcpy(name + length, ".rsw", 4);
  // A name of 29 bytes or more leaves no room for the whole ".rsw".
  copyText(slot.mapFile, kMapFileSize, name, static_cast<int>(length + 4));
}

struct NumberKey {
  const char* key;
  int ClientSlot::*field;
};

const NumberKey kNumberKeys[] = {
    {"hp", &ClientSlot::hp},
    {"hpmax", &ClientSlot::hpMax},
    {"sp", &ClientSlot::sp},
    {"spmax", &ClientSlot::spMax},
    {"baselv", &ClientSlot::baseLevel},
    {"joblv", &ClientSlot::jobLevel},
    {"exp", &ClientSlot::exp},
    {"expmax", &ClientSlot::expMax},
    {"jobexp", &ClientSlot::jobExp},
    {"jobexpmax", &ClientSlot::jobExpMax},
    {"expperhour", &ClientSlot::expPerHour},
    {"weight", &ClientSlot::weight},
    {"weightmax", &ClientSlot::weightMax},
};

void applyAreaName(const char* value, int length, ClientSlot& slot, const NameTables& tables) {
  if (length > 0 && value[0] == '[') {
    // An official name in brackets; without "]" the rest of the value.
    int close = findByte(value + 1, ']', length - 1);
    copyText(slot.mapName, kMapNameSize, value + 1, close < 0 ? length - 1 : close);
    tables.mapLocalName(slot.mapName, slot.mapLocalName, kMapLocalNameSize);
  } else {
    copyText(slot.mapLocalName, kMapLocalNameSize, value, length);
    tables.mapName(slot.mapLocalName, slot.mapName, kMapNameSize);
  }
  setMapFile(slot);
  if (bytesEqual(value, length, "ログイン中") || std::strcmp(slot.mapName, "login") == 0) {
    std::strcpy(slot.mapFile, "login.rsw");
    slot.status = StatusLoggingIn;
  } else {
    slot.status = slot.mapLocalName[0] != '\0' ? StatusActive : StatusNoData;
  }
}

void applyRecord(const char* key, int keyLength, const char* value, int length, ClientSlot& slot,
                 const NameTables& tables) {
  if (bytesEqual(key, keyLength, "id")) {
    copyText(slot.charId, kCharIdSize, value, length);
  } else if (bytesEqual(key, keyLength, "name")) {
    copyText(slot.charName, kCharNameSize, value, length);
  } else if (bytesEqual(key, keyLength, "areaname")) {
    applyAreaName(value, length, slot, tables);
  } else if (bytesEqual(key, keyLength, "gameservername")) {
    copyText(slot.serverName, kServerNameSize, value, length);
    tables.serverKey(slot.serverName, slot.serverKey, kServerKeySize);
  } else if (bytesEqual(key, keyLength, "classname")) {
    // The job number is looked up under the whole value, not the cut one.
    char wholeValue[kReportSize];
    copyText(wholeValue, kReportSize, value, length);
    slot.jobId = tables.jobId(wholeValue);
    copyText(slot.jobShort, kJobShortSize, value, length);
  } else if (bytesEqual(key, keyLength, "text")) {
    copyText(slot.text, kTextSize, value, length);
  } else {
    for (const NumberKey& number : kNumberKeys) {
      if (bytesEqual(key, keyLength, number.key)) {
        slot.*number.field = parseDecimal(value, length);
        return;
      }
    }
  }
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

void parseAcoNaviReport(const char* report, ClientSlot& slot, const NameTables& tables) {
  const char* p = report;
  while (*p != '\0') {
    // "set" and one separator byte, then key \x01 value \x01 and a closing byte.
    p = skipBytes(p, 4);
    int keyLength = findByte(p, '\x01', -1);
    if (keyLength < 0) break;
    const char* value = p + keyLength + 1;
    int valueLength = findByte(value, '\x01', -1);
    // A record without both separators cannot be read; nothing after it can.
    if (valueLength < 0) break;
    applyRecord(p, keyLength, value, valueLength, slot, tables);
    p = skipBytes(value + valueLength, 2);
  }
  slot.auxValue = kNoValue;
}

int formatAcoNaviEntry(const ClientSlot& slot, std::string& out) {
  if (slot.status != StatusNoData && slot.status != StatusActive && slot.status != StatusLoggingIn)
    return 0;
  const size_t before = out.size();
  out += "Unknown\x03";
  appendText(out, slot.charId);
  out += '\x03';
  if (slot.status == StatusActive) {
    appendText(out, slot.serverName);
    out += '\x03';
    appendText(out, slot.mapLocalName);
    out += '\x03';
    appendText(out, slot.charName);
    out += '\x03';
    const int numbers[] = {slot.hp, slot.hpMax, slot.sp, slot.spMax, slot.baseLevel, slot.jobLevel};
    for (int number : numbers) {
      appendNumber(out, number);
      out += '\x03';
    }
    appendText(out, slot.jobShort);
    out += '\x03';
    const int experience[] = {slot.exp,    slot.expMax,    slot.jobExp,    slot.jobExpMax,
                              slot.weight, slot.weightMax, slot.expPerHour};
    for (int number : experience) {
      appendNumber(out, number);
      out += '\x03';
    }
  } else {
    out += slot.status == StatusLoggingIn ? "0\x03ログイン中\x03"
                                            "0\x03"
                                          : "\x03\x03\x03";
    // Fields 5 to 18: fourteen zeros.
    for (int i = 5; i <= 18; ++i) out += "0\x03";
  }
  out += "00:00\x03";
  // The text after its first tab: what comes before it is the sender's own.
  size_t length = strnlen(slot.text, kTextSize);
  int tab = findByte(slot.text, '\t', static_cast<int>(length));
  if (tab < 0)
    out.append(slot.text, length);
  else
    out.append(slot.text + tab + 1, length - static_cast<size_t>(tab) - 1);
  out += '\x04';
  return static_cast<int>(out.size() - before);
}
