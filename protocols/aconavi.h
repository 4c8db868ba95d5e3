// The AcoNavi family: its report read into the character record, and its entry
// written from any record.
#pragma once

#include <string>

#include "config/name_tables.h"
#include "relay/client.h"

void parseAcoNaviReport(const char* report, ClientSlot& slot, const NameTables& tables);
int formatAcoNaviEntry(const ClientSlot& slot, std::string& out);
