// What the three families' readers and writers share: fields that stay in the
// report they were found in, and the small steps of writing an entry.
#pragma once

#include <cstring>
#include <string>

#include "protocols/character.h"
#include "support/text.h"

// A field of a report: its bytes stay in the report, which is not ours to
// terminate. A field the report does not reach is absent.
struct WireField {
  const char* start;
  int length;
  bool present;
};

// `length` bytes of a report into a record text of `width` bytes. The bytes
// \x01 to \x04 separate fields and end records in the three wire forms and
// are never part of a text: one carried into the record would break the
// framing of every message its entry is written into, so they are left out.
// The cut falls on a character boundary: a lone first byte at the end would
// take the quote or separator a writer puts after the text.
inline void copyWireText(char* dst, int width, const char* src, int length) {
  char kept[kReportSize];
  int count = 0;
  for (int i = 0; i < length && src[i] != '\0' && count < kReportSize - 1; ++i) {
    unsigned char b = static_cast<unsigned char>(src[i]);
    if (b >= 0x01 && b <= 0x04) continue;
    kept[count++] = src[i];
  }
  copyField(dst, width, kept, count);
}

// True when copyWireText would leave something of the bytes: one that is no
// terminator and no separator.
inline bool holdsWireText(const char* src, int length) {
  for (int i = 0; i < length && src[i] != '\0'; ++i) {
    unsigned char b = static_cast<unsigned char>(src[i]);
    if (b < 0x01 || b > 0x04) return true;
  }
  return false;
}

inline void copyText(char* dst, int width, const WireField& field) {
  copyWireText(dst, width, field.start, field.length);
}

inline bool fieldIs(const WireField& field, const char* text) {
  size_t length = std::strlen(text);
  return static_cast<size_t>(field.length) == length && std::memcmp(field.start, text, length) == 0;
}

// Splits `count` fields from `start`, each running to the next \x01. A field
// with no \x01 after it runs to the next `otherEnd` byte where one is given
// (not 0) and found, and the fields after it go on from there; otherwise it
// runs to the end of the text and the fields after it are absent. After each
// of the first `taggedFields` separators a two-byte tag ("I=") is passed over.
void splitWireFields(const char* start, char otherEnd, int taggedFields, WireField* fields,
                     int count);

// The statuses every family writes an entry for; a record with any other
// writes nothing.
inline bool statusWritten(int status) {
  return status == StatusNoData || status == StatusActive || status == StatusLoggingIn;
}

// A number field read whole; an absent one is no value.
inline int fieldNumber(const WireField& field) {
  return field.present ? parseDecimal(field.start, field.length) : kNoValue;
}

// Moves over up to `count` bytes, never past the terminator.
inline const char* skipBytes(const char* p, int count) {
  while (count-- > 0 && *p != '\0') ++p;
  return p;
}

// mapFile from mapName: the name and ".rsw", empty without a name. A name of
// 29 bytes or more leaves no room for the whole ".rsw" in the field.
inline void setMapFile(CharacterRecord& record) {
  if (record.mapName[0] == '\0') {
    record.mapFile[0] = '\0';
    return;
  }
  char name[kMapNameSize + 4];
  size_t length = strnlen(record.mapName, kMapNameSize - 1);
  std::memcpy(name, record.mapName, length);
  std::memcpy(name + length, ".rsw", 4);
  copyField(record.mapFile, kMapFileSize, name, static_cast<int>(length + 4));
}

// A record text as it stands in its field.
template <size_t N>
void appendText(std::string& out, const char (&text)[N]) {
  out.append(text, strnlen(text, N));
}

inline void appendNumber(std::string& out, int value) { appendDecimal(out, value); }

// True when the prefix stands at `position` of a text of textLength bytes; a
// prefix running past the end never matches.
inline bool startsWith(const char* text, int textLength, int position, const char* prefix) {
  int prefixLength = static_cast<int>(std::strlen(prefix));
  return position >= 0 && position + prefixLength <= textLength &&
         std::memcmp(text + position, prefix, static_cast<size_t>(prefixLength)) == 0;
}

// The number of digits of value in decimal.
inline size_t decimalLength(size_t value) {
  size_t length = 1;
  while (value >= 10) {
    value /= 10;
    ++length;
  }
  return length;
}

// True when the first byte of a double-byte character stands right before a
// separator (\x01 to \x04) or at the end of the text: a Shift-JIS reader
// takes the separator, or whatever follows the text, as its second byte.
inline bool splitsCharacterAtSeparator(const char* text) {
  const char* p = text;
  while (*p != '\0') {
    if (!isShiftJisLeadByte(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    unsigned char next = static_cast<unsigned char>(p[1]);
    if (next <= 0x04) return true;
    p += 2;
  }
  return false;
}
