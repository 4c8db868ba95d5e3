// The RO-GPS family: the prefix and cut of its reports, its report read into
// the character record, its entry written from any record, and its message.
#pragma once

#include <string>

#include "protocols/name_tables.h"
#include "protocols/character.h"
#include "protocols/protocols.h"

extern const char kRoGpsPrefix[];
KeptPart cutRoGps(const char* text, int textLength);
void parseRoGpsReport(const char* report, CharacterRecord& record, const NameTables& tables);
void readRoGpsNames(const char* report, ReportedNames& names);
int formatRoGpsEntry(const CharacterRecord& record, std::string& out);
void wrapRoGpsMessage(int count, const std::string& entries, std::string& message);
bool roGpsFramed(const char* report);
bool roGpsLacksEnd(const char* text, int length);
int roGpsRestFrom(const char* text, int length);
