#include "protocols/protocols.h"

#include "protocols/aconavi.h"
#include "protocols/ragpos.h"
#include "protocols/rogps.h"

void parseReport(int kind, const char* report, ClientSlot& slot, const NameTables& tables) {
  switch (kind) {
    case KindRoGps:
      parseRoGpsReport(report, slot, tables);
      break;
    case KindRagPos:
      parseRagPosReport(report, slot, tables);
      break;
    case KindAcoNavi:
      parseAcoNaviReport(report, slot, tables);
      break;
    default:
      break;
  }
}

int formatEntry(int kind, const ClientSlot& slot, std::string& out) {
  switch (kind) {
    case KindRoGps:
      return formatRoGpsEntry(slot, out);
    case KindRagPos:
      return formatRagPosEntry(slot, out);
    case KindAcoNavi:
      return formatAcoNaviEntry(slot, out);
    default:
      return 0;
  }
}
