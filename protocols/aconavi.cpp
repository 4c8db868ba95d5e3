#include "protocols/aconavi.h"

#include <cstdint>
#include <cstring>

#include "protocols/wire.h"
#include "support/text.h"

const char kAcoNaviPrefix[] = "set";

namespace {

bool bytesEqual(const char* bytes, int length, const char* text) {
  size_t textLength = std::strlen(text);
  return static_cast<size_t>(length) == textLength && std::memcmp(bytes, text, textLength) == 0;
}

struct NumberKey {
  const char* key;
  int CharacterRecord::*field;
};

const NumberKey kNumberKeys[] = {
    {"hp", &CharacterRecord::hp},
    {"hpmax", &CharacterRecord::hpMax},
    {"sp", &CharacterRecord::sp},
    {"spmax", &CharacterRecord::spMax},
    {"baselv", &CharacterRecord::baseLevel},
    {"joblv", &CharacterRecord::jobLevel},
    {"exp", &CharacterRecord::exp},
    {"expmax", &CharacterRecord::expMax},
    {"jobexp", &CharacterRecord::jobExp},
    {"jobexpmax", &CharacterRecord::jobExpMax},
    {"expperhour", &CharacterRecord::expPerHour},
    {"weight", &CharacterRecord::weight},
    {"weightmax", &CharacterRecord::weightMax},
};

void applyAreaName(const char* value, int length, CharacterRecord& record,
                   const NameTables& tables) {
  if (length > 0 && value[0] == '[') {
    // An official name in brackets; without "]" the rest of the value.
    int close = findByte(value + 1, ']', length - 1);
    copyWireText(record.mapName, kMapNameSize, value + 1, close < 0 ? length - 1 : close);
    tables.mapLocalName(record.mapName, record.mapLocalName, kMapLocalNameSize);
  } else {
    copyWireText(record.mapLocalName, kMapLocalNameSize, value, length);
    tables.mapName(record.mapLocalName, record.mapName, kMapNameSize);
  }
  setMapFile(record);
  if (bytesEqual(value, length, "ログイン中") || std::strcmp(record.mapName, "login") == 0) {
    std::strcpy(record.mapFile, "login.rsw");
    record.status = StatusLoggingIn;
  } else {
    record.status = record.mapLocalName[0] != '\0' ? StatusActive : StatusNoData;
  }
}

void applyRecord(const char* key, int keyLength, const char* value, int length,
                 CharacterRecord& record, const NameTables& tables) {
  if (bytesEqual(key, keyLength, "id")) {
    copyWireText(record.charId, kCharIdSize, value, length);
  } else if (bytesEqual(key, keyLength, "name")) {
    copyWireText(record.charName, kCharNameSize, value, length);
  } else if (bytesEqual(key, keyLength, "areaname")) {
    applyAreaName(value, length, record, tables);
  } else if (bytesEqual(key, keyLength, "gameservername")) {
    copyWireText(record.serverName, kServerNameSize, value, length);
    tables.serverKey(record.serverName, record.serverKey, kServerKeySize);
  } else if (bytesEqual(key, keyLength, "classname")) {
    // The job number is looked up under the whole value, not the cut one.
    char wholeValue[kReportSize];
    copyField(wholeValue, kReportSize, value, length);
    record.jobId = tables.jobId(wholeValue);
    copyWireText(record.jobShort, kJobShortSize, value, length);
  } else if (bytesEqual(key, keyLength, "text")) {
    copyWireText(record.text, kTextSize, value, length);
  } else {
    for (const NumberKey& number : kNumberKeys) {
      if (bytesEqual(key, keyLength, number.key)) {
        record.*number.field = parseDecimal(value, length);
        return;
      }
    }
  }
}

}  // namespace

void parseAcoNaviReport(const char* report, CharacterRecord& record, const NameTables& tables) {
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
    applyRecord(p, keyLength, value, valueLength, record, tables);
    p = skipBytes(value + valueLength, 2);
  }
  record.auxValue = kNoValue;
}

namespace {

// The map of an area name: an official name in brackets is taken without them.
void readAreaName(const char* value, int length, ReportedNames& names) {
  if (length > 0 && value[0] == '[') {
    int close = findByte(value + 1, ']', length - 1);
    copyWireText(names.map, kMapLocalNameSize, value + 1, close < 0 ? length - 1 : close);
  } else {
    copyWireText(names.map, kMapLocalNameSize, value, length);
  }
}

}  // namespace

// Walked record by record as the reader walks it; only the keys that name a
// character and its map are looked at.
void readAcoNaviNames(const char* report, ReportedNames& names) {
  const char* p = report;
  while (*p != '\0') {
    p = skipBytes(p, 4);
    int keyLength = findByte(p, '\x01', -1);
    if (keyLength < 0) break;
    const char* value = p + keyLength + 1;
    int valueLength = findByte(value, '\x01', -1);
    if (valueLength < 0) break;
    if (bytesEqual(p, keyLength, "id"))
      names.idGiven = holdsWireText(value, valueLength);
    else if (bytesEqual(p, keyLength, "name"))
      copyWireText(names.charName, kCharNameSize, value, valueLength);
    else if (bytesEqual(p, keyLength, "gameservername"))
      copyWireText(names.server, kServerNameSize, value, valueLength);
    else if (bytesEqual(p, keyLength, "areaname"))
      readAreaName(value, valueLength, names);
    p = skipBytes(value + valueLength, 2);
  }
}

int formatAcoNaviEntry(const CharacterRecord& record, std::string& out) {
  if (!statusWritten(record.status)) return 0;
  const size_t before = out.size();
  out += "Unknown\x03";
  appendText(out, record.charId);
  out += '\x03';
  if (record.status == StatusActive) {
    appendText(out, record.serverName);
    out += '\x03';
    appendText(out, record.mapLocalName);
    out += '\x03';
    appendText(out, record.charName);
    out += '\x03';
    const int numbers[] = {record.hp,    record.hpMax,     record.sp,
                           record.spMax, record.baseLevel, record.jobLevel};
    for (int number : numbers) {
      appendNumber(out, number);
      out += '\x03';
    }
    appendText(out, record.jobShort);
    out += '\x03';
    const int experience[] = {record.exp,    record.expMax,    record.jobExp,    record.jobExpMax,
                              record.weight, record.weightMax, record.expPerHour};
    for (int number : experience) {
      appendNumber(out, number);
      out += '\x03';
    }
  } else {
    out += record.status == StatusLoggingIn ? "0\x03ログイン中\x03"
                                              "0\x03"
                                            : "\x03\x03\x03";
    // Fields 5 to 18: fourteen zeros.
    for (int i = 5; i <= 18; ++i) out += "0\x03";
  }
  out += "00:00\x03";
  // The text after its first tab: what comes before it is the sender's own.
  size_t length = strnlen(record.text, kTextSize);
  int tab = findByte(record.text, '\t', static_cast<int>(length));
  if (tab < 0)
    out.append(record.text, length);
  else
    out.append(record.text + tab + 1, length - static_cast<size_t>(tab) - 1);
  out += '\x04';
  return static_cast<int>(out.size() - before);
}

// One or more "set" records; the report runs up to the closing \x02 of the
// first record not followed by another "set".
KeptPart cutAcoNavi(const char* text, int textLength) {
  if (startsWith(text, textLength, 4, "ver")) return kIgnore;
  int cut = 0;
  for (int i = 0; i < textLength; ++i) {
    if (text[i] != '\x02') continue;
    cut = i;
    if (!startsWith(text, textLength, i + 1, "set")) break;
  }
  return {true, 0, cut + 1};
}

// The entries as they stand, each already closed by its own \x04.
void wrapAcoNaviMessage(int, const std::string& entries, std::string& message) {
  message.reserve(entries.size() + 1);
  message.append(entries);
  message.push_back('\x02');
}

// Whole records only ("set", its separator byte, key \x01 value \x01, \x02),
// and none of the bytes \x02 to \x04 that end records and separate the fields
// and entries of the family's message, not even as the separator byte after
// "set": a reader passes over that byte, a receiver of the raw report does not.
bool acoNaviFramed(const char* report) {
  const char* p = report;
  if (*p == '\0') return false;
  while (*p != '\0') {
    if (std::strncmp(p, "set", 3) != 0) return false;
    unsigned char separator = static_cast<unsigned char>(p[3]);
    if (separator == 0 || (separator >= 0x02 && separator <= 0x04)) return false;
    p += 4;
    int separators = 0;
    for (; *p != '\0' && separators < 2; ++p) {
      unsigned char b = static_cast<unsigned char>(*p);
      if (b == 0x01)
        ++separators;
      else if (b >= 0x02 && b <= 0x04)
        return false;
    }
    if (separators < 2 || *p != '\x02') return false;
    ++p;
  }
  return !splitsCharacterAtSeparator(report);
}

// A run of records ends at the first \x02 that no further "set" follows;
// bytes after it are not the report's. Only the first bytes of "set" at the
// end of the text may still become the next record.
int acoNaviRunEnd(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (text[i] != '\x02' || startsWith(text, length, i + 1, kAcoNaviPrefix)) continue;
    int after = length - (i + 1);
    if (after < 3 && std::memcmp(text + i + 1, kAcoNaviPrefix, static_cast<size_t>(after)) == 0)
      return length;
    return i + 1;
  }
  return length;
}

// Its run of records reaches the end of the text without its closing \x02;
// the text holds at least the prefix.
bool acoNaviLacksEnd(const char* text, int length) {
  return acoNaviRunEnd(text, length) == length && text[length - 1] != '\x02';
}

// A kept start always ends inside a record, and the next bytes up to the
// first \x02 finish it, whatever they look like (a value may begin with
// "set").
int acoNaviRestFrom(const char*, int length) { return length; }
