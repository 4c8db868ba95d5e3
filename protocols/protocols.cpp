#include "protocols/protocols.h"

#include <cstring>

#include "protocols/aconavi.h"
#include "protocols/ragpos.h"
#include "protocols/rogps.h"
#include "protocols/wire.h"

namespace {

// By family number; row 0 (no family yet) is empty.
const Family kFamilies[kKindCount] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {kRoGpsPrefix, cutRoGps, parseRoGpsReport, formatRoGpsEntry, wrapRoGpsMessage, roGpsFramed},
    {kRagPosPrefix, cutRagPos, parseRagPosReport, formatRagPosEntry, wrapRagPosMessage,
     ragPosFramed},
    {kAcoNaviPrefix, cutAcoNavi, parseAcoNaviReport, formatAcoNaviEntry, wrapAcoNaviMessage,
     acoNaviFramed},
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

void parseReport(int kind, const char* report, CharacterRecord& record, const NameTables& tables) {
  const Family* family = familyOf(kind);
  if (family != nullptr) family->parse(report, record, tables);
}

int formatEntry(int kind, const CharacterRecord& record, std::string& out) {
  const Family* family = familyOf(kind);
  return family != nullptr ? family->format(record, out) : 0;
}
