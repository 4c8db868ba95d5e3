#include "protocols/rogps.h"

#include <cstdint>
#include <cstring>

#include "protocols/wire.h"
#include "support/text.h"
#include "support/version.h"

const char kRoGpsPrefix[] = "RO";

namespace {

constexpr char kRoGpsHeader[] = "RO-GPS/S04\x01";

using Field = WireField;

constexpr int kFieldCount = 11;

// A quoted field without its first and last byte; one byte or none gives
// nothing.
Field quotedContent(const Field& field) {
  if (field.length < 2) return Field{field.start, 0, field.present};
  return Field{field.start + 1, field.length - 2, field.present};
}

// A level is the two bytes after a slash. Where the field ends within them,
// the separator or the end of the text stands in the window, which is never a
// digit, so the reading is 0 without looking past the field.
int levelAt(const Field& field, int position) {
  if (field.length - position < 2) return 0;
  return parseDecimal(field.start + position, 2);
}

// Fields run to the next \x01; the last one, with no \x01 after it, to the
// next \x02 or the end of the text. Fields beyond the end are absent.
void splitFields(const char* report, Field fields[kFieldCount]) {
  splitWireFields(report[0] == '\x01' ? report + 1 : report, '\x02', 0, fields, kFieldCount);
}

// A "mygps" source lists the official map name as item 5 of field 0.
void readMygpsMapName(const Field& field, CharacterRecord& record) {
  const char* item = field.start;
  int left = field.length;
  for (int commas = 0; commas < 5; ++commas) {
    int comma = findByte(item, ',', left);
    if (comma < 0) {
      // Too short a list names no map.
      record.mapName[0] = '\0';
      return;
    }
    item += comma + 1;
    left -= comma + 1;
  }
  int end = findByte(item, ',', left);
  copyWireText(record.mapName, kMapNameSize, item, end < 0 ? left : end);
}

template <size_t N>
void appendQuoted(std::string& out, const char (&text)[N]) {
  out += '"';
  appendText(out, text);
  out += '"';
}

}  // namespace

void parseRoGpsReport(const char* report, CharacterRecord& record, const NameTables& tables) {
  Field fields[kFieldCount];
  splitFields(report, fields);

  const bool mygps = fields[0].length >= 5 && std::memcmp(fields[0].start, "mygps", 5) == 0;
  if (mygps) {
    readMygpsMapName(fields[0], record);
    setMapFile(record);
  }

  copyText(record.charId, kCharIdSize, quotedContent(fields[1]));

  copyText(record.serverName, kServerNameSize, fields[2]);
  tables.serverKey(record.serverName, record.serverKey, kServerKeySize);

  copyText(record.charName, kCharNameSize, quotedContent(fields[3]));

  const Field& map = fields[4];
  copyText(record.mapLocalName, kMapLocalNameSize, quotedContent(map));
  if (!mygps) {
    tables.mapName(record.mapLocalName, record.mapName, kMapNameSize);
    setMapFile(record);
  }
  if (fieldIs(map, "\"ログイン中\"") || fieldIs(map, "\"(ログイン中)\"") ||
      std::strcmp(record.mapName, "login") == 0) {
    std::strcpy(record.mapFile, "login.rsw");
    record.status = StatusLoggingIn;
  } else {
    // The byte after the opening quote; an empty field has none.
    record.status = map.length >= 2 && map.start[1] == '-' ? StatusNoData : StatusActive;
  }

  record.hp = fieldNumber(fields[5]);
  record.hpMax = fieldNumber(fields[6]);
  record.sp = fieldNumber(fields[7]);
  record.spMax = fieldNumber(fields[8]);

  // Job and levels: abbreviation "/" base level "/" job level, in quotes.
  const Field& job = fields[9];
  const Field jobContent = quotedContent(job);
  copyWireText(record.jobShort, kJobShortSize, jobContent.start,
               jobContent.length < 2 ? jobContent.length : 2);
  record.baseLevel = kNoValue;
  record.jobLevel = kNoValue;
  int firstSlash = findByte(job.start, '/', job.length);
  if (firstSlash >= 0) {
    record.baseLevel = levelAt(job, firstSlash + 1);
    int rest = job.length - (firstSlash + 1);
    int secondSlash = findByte(job.start + firstSlash + 1, '/', rest);
    if (secondSlash >= 0) record.jobLevel = levelAt(job, firstSlash + 1 + secondSlash + 1);
  }
  record.jobId = tables.jobId(record.jobShort);

  copyText(record.text, kTextSize, quotedContent(fields[10]));

  record.exp = kNoValue;
  record.expMax = kNoValue;
  record.jobExp = kNoValue;
  record.jobExpMax = kNoValue;
  record.weight = kNoValue;
  record.weightMax = kNoValue;
  record.auxValue = kNoValue;
  record.expPerHour = kNoValue;
}

// The fields the reader takes the id, server and name from, taken the same
// way, and nothing else.
void readRoGpsNames(const char* report, ReportedNames& names) {
  Field fields[kFieldCount];
  splitFields(report, fields);
  const Field id = quotedContent(fields[1]);
  names.idGiven = holdsWireText(id.start, id.length);
  copyText(names.server, kServerNameSize, fields[2]);
  copyText(names.charName, kCharNameSize, quotedContent(fields[3]));
  copyText(names.map, kMapLocalNameSize, quotedContent(fields[4]));
}

int formatRoGpsEntry(const CharacterRecord& record, std::string& out) {
  if (!statusWritten(record.status)) return 0;
  const size_t before = out.size();
  out += "\x01KESTRO" KESTRO_VERSION_TEXT "\x01";
  appendQuoted(out, record.charId);
  if (record.status == StatusActive) {
    out += '\x01';
    appendText(out, record.serverName);
    out += '\x01';
    appendQuoted(out, record.charName);
    out += '\x01';
    appendQuoted(out, record.mapLocalName);
    const int numbers[] = {record.hp, record.hpMax, record.sp, record.spMax};
    for (int number : numbers) {
      out += '\x01';
      appendNumber(out, number);
    }
    out += "\x01\"";
    appendText(out, record.jobShort);
    out += '/';
    appendNumber(out, record.baseLevel);
    out += '/';
    appendNumber(out, record.jobLevel);
    out += '"';
  } else {
    out += record.status == StatusLoggingIn ? "\x01----\x01\"----\"\x01\"(ログイン中)\""
                                            : "\x01----\x01\"----\"\x01\"----\"";
    out +=
        "\x01"
        "0\x01"
        "0\x01"
        "0\x01"
        "0\x01\"--/--/--\"";
  }
  out += '\x01';
  appendQuoted(out, record.text);
  return static_cast<int>(out.size() - before);
}

// "RO", header bytes, then the record from the first \x01 up to the first \x02.
KeptPart cutRoGps(const char* text, int textLength) {
  int end = findByte(text, '\x02', textLength);
  if (end < 0) end = textLength;
  int first = findByte(text, '\x01', end);
  // No record at all: an empty raw report would still be counted as an entry
  // and leave the receivers' message one entry short, so nothing is taken.
  if (first < 0) return kIgnore;
  return {true, first, end - first};
}

void wrapRoGpsMessage(int count, const std::string& entries, std::string& message) {
  size_t countValue = static_cast<size_t>(count);
  message.reserve(sizeof kRoGpsHeader + decimalLength(countValue) + entries.size() + 1);
  message.append(kRoGpsHeader, sizeof kRoGpsHeader - 1);
  appendDecimal(message, static_cast<long long>(countValue));
  message.append(entries);
  message.push_back('\x02');
}

// Eleven fields, each after its own \x01: what a positional reader counts on.
bool roGpsFramed(const char* report) {
  if (report[0] != '\x01') return false;
  int separators = 0;
  for (const char* p = report; *p != '\0'; ++p) {
    if (*p == '\x02') return false;
    if (*p == '\x01') ++separators;
  }
  return separators == kFieldCount && !splitsCharacterAtSeparator(report);
}

// The record runs up to its \x02.
bool roGpsLacksEnd(const char* text, int length) { return findByte(text, '\x02', length) < 0; }

// Short of its eleven separators the report is still in its fields, and
// whatever comes next is more of them: a server or a name may begin with
// "RO". With all eleven in, only the text is left, and a report that begins
// there is taken as a new one, as it always was.
int roGpsRestFrom(const char* text, int length) {
  int separators = 0;
  for (int i = 0; i < length; ++i)
    if (text[i] == '\x01') ++separators;
  return separators < kFieldCount ? length : -1;
}
