// The AcoNavi family: the prefix and cut of its reports, its report read into
// the character record, its entry written from any record, and its message.
#pragma once

#include <string>

#include "protocols/name_tables.h"
#include "protocols/character.h"
#include "protocols/protocols.h"

extern const char kAcoNaviPrefix[];
KeptPart cutAcoNavi(const char* text, int textLength);
void parseAcoNaviReport(const char* report, CharacterRecord& record, const NameTables& tables);
void readAcoNaviNames(const char* report, ReportedNames& names);
int formatAcoNaviEntry(const CharacterRecord& record, std::string& out);
void wrapAcoNaviMessage(int count, const std::string& entries, std::string& message);
bool acoNaviFramed(const char* report);
bool acoNaviLacksEnd(const char* text, int length);
int acoNaviRunEnd(const char* text, int length);
int acoNaviRestFrom(const char* text, int length);
