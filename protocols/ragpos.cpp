#include "protocols/ragpos.h"

#include <cstdint>
#include <cstring>

#include "protocols/wire.h"
#include "support/text.h"

const char kRagPosPrefix[] = "L=";

namespace {

constexpr char kRagPosLengthHeader[] = "L=";
constexpr char kRagPosBodyHeader[] =
    "P=200\x01"
    "V=2.21\x01"
    "C=";

using Field = WireField;

constexpr int kFieldCount = 21;

// Each field runs to the next \x01; "R=", "I=" and "M=" stand before the first
// three. A field without its \x01 runs to the end of the text, and the fields
// after it are absent.
void splitFields(const char* report, Field fields[kFieldCount]) {
  splitWireFields(skipBytes(report, 2), '\0', 2, fields, kFieldCount);
}

// The free text may begin with the experience per hour: a number, "/h", tab.
int readExpPerHour(const Field& field) {
  int tab = findByte(field.start, '\t', field.length);
  if (tab < 2 || field.start[tab - 2] != '/' || field.start[tab - 1] != 'h') return kNoValue;
  return parseDecimal(field.start, tab - 2);
}

}  // namespace

void parseRagPosReport(const char* report, CharacterRecord& record, const NameTables& tables) {
  Field fields[kFieldCount];
  splitFields(report, fields);

  record.status = parseDecimal(fields[0].start, fields[0].length);
  copyText(record.charId, kCharIdSize, fields[1]);
  copyText(record.text, kTextSize, fields[2]);
  record.expPerHour = readExpPerHour(fields[2]);
  if (record.status == StatusNoData) {
    // A record without data keeps only its id and its text.
    clearCharacterData(record);
    return;
  }

  int* const numbers[] = {&record.auxValue,  &record.exp,    &record.expMax,    &record.jobExp,
                          &record.jobExpMax, &record.weight, &record.weightMax, &record.baseLevel,
                          &record.jobLevel,  &record.hp,     &record.hpMax,     &record.sp,
                          &record.spMax};
  for (int i = 0; i < 13; ++i) *numbers[i] = fieldNumber(fields[3 + i]);

  copyText(record.charName, kCharNameSize, fields[16]);

  copyText(record.mapName, kMapNameSize, fields[17]);
  tables.mapLocalName(record.mapName, record.mapLocalName, kMapLocalNameSize);

  copyText(record.mapFile, kMapFileSize, fields[18]);
  if (std::strcmp(record.mapFile, "login.rsw") == 0) record.status = StatusLoggingIn;

  copyText(record.serverKey, kServerKeySize, fields[19]);
  tables.serverName(record.serverKey, record.serverName, kServerNameSize);

  record.jobId = fieldNumber(fields[20]);
  // One double-byte character: the lookup gets three bytes of the field.
  tables.jobShort(record.jobId, record.jobShort, kJobShortSize - 1);
}

// The fields the reader takes the id, name and server key from, cut to the
// record's widths; a record without data names its id only, as the reader
// leaves it.
void readRagPosNames(const char* report, ReportedNames& names) {
  Field fields[kFieldCount];
  splitFields(report, fields);
  names.idGiven = holdsWireText(fields[1].start, fields[1].length);
  if (parseDecimal(fields[0].start, fields[0].length) == StatusNoData) {
    names.charName[0] = '\0';
    names.server[0] = '\0';
    names.map[0] = '\0';
    return;
  }
  copyText(names.charName, kCharNameSize, fields[16]);
  copyText(names.server, kServerKeySize, fields[19]);
  copyText(names.map, kMapLocalNameSize, fields[17]);
}

int formatRagPosEntry(const CharacterRecord& record, std::string& out) {
  if (!statusWritten(record.status)) return 0;
  const size_t before = out.size();
  out += "R=";
  // 0 for no data; 1 for both the active and the logging-in record.
  appendNumber(out, (record.status + 9) / 10);
  out += "\x01I=";
  appendText(out, record.charId);
  out += "\x01M=";
  appendText(out, record.text);
  out += '\x01';
  if (record.status != StatusNoData) {
    const int numbers[] = {record.auxValue,  record.exp,    record.expMax,    record.jobExp,
                           record.jobExpMax, record.weight, record.weightMax, record.baseLevel,
                           record.jobLevel,  record.hp,     record.hpMax,     record.sp,
                           record.spMax};
    for (int number : numbers) {
      appendNumber(out, number);
      out += '\x01';
    }
    appendText(out, record.charName);
    out += '\x01';
    if (record.mapName[0] != '\0')
      appendText(out, record.mapName);
    else
      appendText(out, record.mapLocalName);
    out += '\x01';
    appendText(out, record.mapFile);
    out += '\x01';
    if (record.serverKey[0] != '\0')
      appendText(out, record.serverKey);
    else
      appendText(out, record.serverName);
    out += '\x01';
    appendNumber(out, record.jobId);
    out += '\x01';
  }
  out += '\x02';
  return static_cast<int>(out.size() - before);
}

// "L=", a two- or three-digit length, \x01, six unexamined bytes, the record.
// The length points at the record's end; the end is the last \x01\x02 at or
// before it. The search never starts past the copied record and never goes
// below its start.
KeptPart cutRagPos(const char* text, int textLength) {
  int fieldLength;
  int recordStart;
  if (textLength > 4 && text[4] == '\x01') {
    fieldLength = 2;
    recordStart = 11;
  } else if (textLength > 5 && text[5] == '\x01') {
    fieldLength = 3;
    recordStart = 12;
  } else {
    return kIgnore;
  }
  // At most three bytes: the value stays within -99..999, so this cannot overflow.
  int end = parseDecimal(text + 2, fieldLength) - 6;

  int copiedLength = textLength > recordStart ? textLength - recordStart : 0;
  const char* record = text + recordStart;
  if (end > copiedLength) end = copiedLength;
  while (end >= 2 && !(record[end - 2] == '\x01' && record[end - 1] == '\x02')) --end;
  // No closing pair: relaying the bytes would break every receiver's message
  // framing, so the report is not taken at all.
  if (end < 2) return kIgnore;
  return {true, recordStart, end};
}

void wrapRagPosMessage(int count, const std::string& entries, std::string& message) {
  size_t countValue = static_cast<size_t>(count);
  // The length counts the whole body after its own \x01, closing \x02 included.
  size_t bodyLength =
      (sizeof kRagPosBodyHeader - 1) + decimalLength(countValue) + 1 + entries.size() + 1;
  message.reserve(sizeof kRagPosLengthHeader + decimalLength(bodyLength) + 1 + bodyLength);
  message.append(kRagPosLengthHeader, sizeof kRagPosLengthHeader - 1);
  appendDecimal(message, static_cast<long long>(bodyLength));
  message.push_back('\x01');
  message.append(kRagPosBodyHeader, sizeof kRagPosBodyHeader - 1);
  appendDecimal(message, static_cast<long long>(countValue));
  message.push_back('\x01');
  message.append(entries);
  message.push_back('\x02');
}

// The tagged first three fields, every field closed by \x01 and one \x02
// after the last: 21 fields, or the three of a record without data. A \x02
// anywhere else would end the entry early and start a false one.
bool ragPosFramed(const char* report) {
  static const char* const kTags[] = {"R=", "I=", "M="};
  const char* p = report;
  int separators = 0;
  for (; *p != '\0' && *p != '\x02'; ++p) {
    if (*p != '\x01') continue;
    ++separators;
    if (separators < 3 && std::strncmp(p + 1, kTags[separators], 2) != 0) return false;
  }
  if (std::strncmp(report, kTags[0], 2) != 0) return false;
  if (*p != '\x02' || p[1] != '\0' || p == report || p[-1] != '\x01') return false;
  bool noData = std::strncmp(report, "R=0\x01", 4) == 0;
  if (separators != kFieldCount && !(noData && separators == 3)) return false;
  return !splitsCharacterAtSeparator(report);
}

namespace {

// The length field as the first bytes of a report show it: how many digits
// it has, the bytes up to and including its \x01, and its value. Two or three
// digits are what the cut reads; one or four make a report ignored whole
// whose length still says where it ends. 0 digits: the text does not show
// the field yet; -1: no field the relay can read, and nothing to wait for.
struct LengthField {
  int digits;
  int headerSize;
  int value;
};

bool allDigits(const char* bytes, int count) {
  for (int i = 0; i < count; ++i)
    if (bytes[i] < '0' || bytes[i] > '9') return false;
  return true;
}

LengthField lengthField(const char* text, int length) {
  if (length > 4 && text[4] == '\x01') return {2, 5, parseDecimal(text + 2, 2)};
  if (length > 5 && text[5] == '\x01') return {3, 6, parseDecimal(text + 2, 3)};
  // Until bytes 4 and 5 are in, either may still be the \x01.
  if (length < 6) return {0, 0, 0};
  if (text[3] == '\x01' && allDigits(text + 2, 1)) return {1, 4, parseDecimal(text + 2, 1)};
  if (allDigits(text + 2, 4)) {
    if (length == 6) return {0, 0, 0};
    if (text[6] == '\x01') return {4, 7, parseDecimal(text + 2, 4)};
  }
  return {-1, 0, 0};
}

// The bytes the whole report takes, header included, by its length field.
int reportSize(const LengthField& field) { return field.headerSize + field.value; }

}  // namespace

// The length field counts the bytes after its own \x01.
bool ragPosLacksEnd(const char* text, int length) {
  LengthField field = lengthField(text, length);
  if (field.digits == 0) return true;
  if (field.digits < 0) return false;
  return length < reportSize(field);
}

// Once the length field and its \x01 are in, the bytes up to the length are
// the report's, whatever they look like: a name or a text may well begin
// like a report of some family. Its end is then the \x02 at the length.
int ragPosRestFrom(const char* text, int length) {
  LengthField field = lengthField(text, length);
  if (field.digits != 2 && field.digits != 3) return -1;
  int last = reportSize(field) - 1;
  return last > length ? last : length;
}

// A report whose length field has one or four digits is ignored, but its
// length still tells how many bytes belong to it.
int ragPosIgnoredRest(const char* text, int length) {
  LengthField field = lengthField(text, length);
  if (field.digits != 1 && field.digits != 4) return 0;
  int rest = reportSize(field) - length;
  return rest > 0 ? rest : 0;
}
