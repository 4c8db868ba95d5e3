#include "protocols/rogps.h"

#include <cstdint>
#include <cstring>

#include "protocols/wire.h"
#include "support/text.h"

namespace {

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
  const char* p = report;
  if (*p == '\x01') ++p;
  bool more = true;
  for (int i = 0; i < kFieldCount; ++i) {
    if (!more) {
      fields[i] = Field{p, 0, false};
      continue;
    }
    int end = findByte(p, '\x01', -1);
    if (end < 0) end = findByte(p, '\x02', -1);
    if (end < 0) {
      int length = static_cast<int>(std::strlen(p));
      fields[i] = Field{p, length, true};
      p += length;
      more = false;
      continue;
    }
    fields[i] = Field{p, end, true};
    p += end + 1;
  }
}

// A "mygps" source lists the official map name as item 5 of field 0.
void readMygpsMapName(const Field& field, ClientSlot& slot) {
  const char* item = field.start;
  int left = field.length;
  for (int commas = 0; commas < 5; ++commas) {
    int comma = findByte(item, ',', left);
    if (comma < 0) {
      // Too short a list names no map.
      slot.mapName[0] = '\0';
      return;
    }
    item += comma + 1;
    left -= comma + 1;
  }
  int end = findByte(item, ',', left);
  copyWireText(slot.mapName, kMapNameSize, item, end < 0 ? left : end);
}



template <size_t N>
void appendQuoted(std::string& out, const char (&text)[N]) {
  out += '"';
  appendText(out, text);
  out += '"';
}

}  // namespace

void parseRoGpsReport(const char* report, ClientSlot& slot, const NameTables& tables) {
  Field fields[kFieldCount];
  splitFields(report, fields);

  const bool mygps = fields[0].length >= 5 && std::memcmp(fields[0].start, "mygps", 5) == 0;
  if (mygps) {
    readMygpsMapName(fields[0], slot);
    setMapFile(slot);
  }

  copyText(slot.charId, kCharIdSize, quotedContent(fields[1]));

  copyText(slot.serverName, kServerNameSize, fields[2]);
  tables.serverKey(slot.serverName, slot.serverKey, kServerKeySize);

  copyText(slot.charName, kCharNameSize, quotedContent(fields[3]));

  const Field& map = fields[4];
  copyText(slot.mapLocalName, kMapLocalNameSize, quotedContent(map));
  if (!mygps) {
    tables.mapName(slot.mapLocalName, slot.mapName, kMapNameSize);
    setMapFile(slot);
  }
  if (fieldIs(map, "\"ログイン中\"") || fieldIs(map, "\"(ログイン中)\"") ||
      std::strcmp(slot.mapName, "login") == 0) {
    std::strcpy(slot.mapFile, "login.rsw");
    slot.status = StatusLoggingIn;
  } else {
    // The byte after the opening quote; an empty field has none.
    slot.status = map.length >= 2 && map.start[1] == '-' ? StatusNoData : StatusActive;
  }

  slot.hp = fieldNumber(fields[5]);
  slot.hpMax = fieldNumber(fields[6]);
  slot.sp = fieldNumber(fields[7]);
  slot.spMax = fieldNumber(fields[8]);

  // Job and levels: abbreviation "/" base level "/" job level, in quotes.
  const Field& job = fields[9];
  const Field jobContent = quotedContent(job);
  copyWireText(slot.jobShort, kJobShortSize, jobContent.start,
           jobContent.length < 2 ? jobContent.length : 2);
  slot.baseLevel = kNoValue;
  slot.jobLevel = kNoValue;
  int firstSlash = findByte(job.start, '/', job.length);
  if (firstSlash >= 0) {
    slot.baseLevel = levelAt(job, firstSlash + 1);
    int rest = job.length - (firstSlash + 1);
    int secondSlash = findByte(job.start + firstSlash + 1, '/', rest);
    if (secondSlash >= 0) slot.jobLevel = levelAt(job, firstSlash + 1 + secondSlash + 1);
  }
  slot.jobId = tables.jobId(slot.jobShort);

  copyText(slot.text, kTextSize, quotedContent(fields[10]));

  slot.exp = kNoValue;
  slot.expMax = kNoValue;
  slot.jobExp = kNoValue;
  slot.jobExpMax = kNoValue;
  slot.weight = kNoValue;
  slot.weightMax = kNoValue;
  slot.auxValue = kNoValue;
  slot.expPerHour = kNoValue;
}

int formatRoGpsEntry(const ClientSlot& slot, std::string& out) {
  if (slot.status != StatusNoData && slot.status != StatusActive && slot.status != StatusLoggingIn)
    return 0;
  const size_t before = out.size();
  out += "\x01KESTRO0.5β\x01";
  appendQuoted(out, slot.charId);
  if (slot.status == StatusActive) {
    out += '\x01';
    appendText(out, slot.serverName);
    out += '\x01';
    appendQuoted(out, slot.charName);
    out += '\x01';
    appendQuoted(out, slot.mapLocalName);
    const int numbers[] = {slot.hp, slot.hpMax, slot.sp, slot.spMax};
    for (int number : numbers) {
      out += '\x01';
      appendNumber(out, number);
    }
    out += "\x01\"";
    appendText(out, slot.jobShort);
    out += '/';
    appendNumber(out, slot.baseLevel);
    out += '/';
    appendNumber(out, slot.jobLevel);
    out += '"';
  } else {
    out += slot.status == StatusLoggingIn ? "\x01----\x01\"----\"\x01\"(ログイン中)\""
                                          : "\x01----\x01\"----\"\x01\"----\"";
    out +=
        "\x01"
        "0\x01"
        "0\x01"
        "0\x01"
        "0\x01\"--/--/--\"";
  }
  out += '\x01';
  appendQuoted(out, slot.text);
  return static_cast<int>(out.size() - before);
}
