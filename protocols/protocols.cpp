#include "protocols/protocols.h"

#include <cstring>

#include "protocols/aconavi.h"
#include "protocols/ragpos.h"
#include "protocols/rogps.h"
#include "protocols/wire.h"

namespace {

// No report of the family is ignored whole with a rest still to come.
int nothingIgnored(const char*, int) { return 0; }

// By family number; row 0 (no family yet) is empty.
const Family kFamilies[kKindCount] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     false},
    {kRoGpsPrefix, cutRoGps, parseRoGpsReport, formatRoGpsEntry, wrapRoGpsMessage, roGpsFramed,
     roGpsLacksEnd, roGpsRestFrom, nothingIgnored, nullptr, false},
    {kRagPosPrefix, cutRagPos, parseRagPosReport, formatRagPosEntry, wrapRagPosMessage,
     ragPosFramed, ragPosLacksEnd, ragPosRestFrom, ragPosIgnoredRest, nullptr, false},
    // A "set" after a record is the report's next record, as its cut has it.
    {kAcoNaviPrefix, cutAcoNavi, parseAcoNaviReport, formatAcoNaviEntry, wrapAcoNaviMessage,
     acoNaviFramed, acoNaviLacksEnd, acoNaviRestFrom, nothingIgnored, acoNaviRunEnd, true},
};

}  // namespace

const Family* familyOf(int kind) {
  if (kind < KindRoGps || kind > KindAcoNavi) return nullptr;
  return &kFamilies[kind];
}

bool reportFramed(int kind, const char* report) {
  const Family* family = familyOf(kind);
  return family != nullptr && family->framed(report);
}

int classifyReport(const char* text, int textLength) {
  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind)
    if (startsWith(text, textLength, 0, kFamilies[kind].prefix)) return kind;
  return KindNone;
}

KeptPart cutReport(int kind, const char* text, int textLength) {
  const Family* family = familyOf(kind);
  return family != nullptr ? family->cut(text, textLength) : kIgnore;
}

bool isPrefixStart(const char* text, int length) {
  if (length <= 0) return false;
  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    const char* prefix = kFamilies[kind].prefix;
    if (static_cast<size_t>(length) < std::strlen(prefix) &&
        std::memcmp(text, prefix, static_cast<size_t>(length)) == 0)
      return true;
  }
  return false;
}

int nextReportStart(const char* text, int length, int start, int from) {
  int current = classifyReport(text + start, length - start);
  const Family* family = familyOf(current);
  bool ownContinues = family != nullptr && family->ownPrefixContinues;
  for (int i = from > start ? from : start; i + 1 < length; ++i) {
    if (text[i] != '\x02') continue;
    int next = classifyReport(text + i + 1, length - i - 1);
    if (next != KindNone && !(ownContinues && next == current)) return i + 1;
  }
  return length;
}

bool reportLacksEnd(const char* text, int length) {
  const Family* family = familyOf(classifyReport(text, length));
  return family != nullptr && family->lacksEnd(text, length);
}

int reportRestFrom(const char* text, int length) {
  const Family* family = familyOf(classifyReport(text, length));
  return family != nullptr ? family->restFrom(text, length) : -1;
}

int reportIgnoredRest(const char* text, int length) {
  const Family* family = familyOf(classifyReport(text, length));
  return family != nullptr ? family->ignoredRest(text, length) : 0;
}

void parseReport(int kind, const char* report, CharacterRecord& record, const NameTables& tables) {
  const Family* family = familyOf(kind);
  if (family != nullptr) family->parse(report, record, tables);
}

void readReportNames(int kind, const char* report, ReportedNames& names) {
  switch (kind) {
    case KindRoGps:
      readRoGpsNames(report, names);
      return;
    case KindRagPos:
      readRagPosNames(report, names);
      return;
    case KindAcoNavi:
      readAcoNaviNames(report, names);
      return;
    default:
      return;
  }
}

void recordNames(int kind, const CharacterRecord& record, ReportedNames& names) {
  names.idGiven = record.charId[0] != '\0';
  std::memcpy(names.charName, record.charName, sizeof names.charName);
  // RagPos reports carry the server's key, the others its name.
  const char* server = kind == KindRagPos ? record.serverKey : record.serverName;
  copyField(names.server, kServerNameSize, server, -1);
  // As the report named it: an official name only where it gave no local one.
  const char* map =
      kind == KindRagPos || record.mapLocalName[0] == '\0' ? record.mapName : record.mapLocalName;
  copyField(names.map, kMapLocalNameSize, map, -1);
}

int formatEntry(int kind, const CharacterRecord& record, std::string& out) {
  const Family* family = familyOf(kind);
  return family != nullptr ? family->format(record, out) : 0;
}
