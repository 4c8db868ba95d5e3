#include "protocols/aconavi.h"

#include <cstdint>
#include <cstring>

#include "protocols/wire.h"
#include "support/text.h"

namespace {


bool bytesEqual(const char* bytes, int length, const char* text) {
  size_t textLength = std::strlen(text);
  return static_cast<size_t>(length) == textLength && std::memcmp(bytes, text, textLength) == 0;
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
    copyWireText(slot.mapName, kMapNameSize, value + 1, close < 0 ? length - 1 : close);
    tables.mapLocalName(slot.mapName, slot.mapLocalName, kMapLocalNameSize);
  } else {
    copyWireText(slot.mapLocalName, kMapLocalNameSize, value, length);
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
    copyWireText(slot.charId, kCharIdSize, value, length);
  } else if (bytesEqual(key, keyLength, "name")) {
    copyWireText(slot.charName, kCharNameSize, value, length);
  } else if (bytesEqual(key, keyLength, "areaname")) {
    applyAreaName(value, length, slot, tables);
  } else if (bytesEqual(key, keyLength, "gameservername")) {
    copyWireText(slot.serverName, kServerNameSize, value, length);
    tables.serverKey(slot.serverName, slot.serverKey, kServerKeySize);
  } else if (bytesEqual(key, keyLength, "classname")) {
    // The job number is looked up under the whole value, not the cut one.
    char wholeValue[kReportSize];
    copyField(wholeValue, kReportSize, value, length);
    slot.jobId = tables.jobId(wholeValue);
    copyWireText(slot.jobShort, kJobShortSize, value, length);
  } else if (bytesEqual(key, keyLength, "text")) {
    copyWireText(slot.text, kTextSize, value, length);
  } else {
    for (const NumberKey& number : kNumberKeys) {
      if (bytesEqual(key, keyLength, number.key)) {
        slot.*number.field = parseDecimal(value, length);
        return;
      }
    }
  }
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
