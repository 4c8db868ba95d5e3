// The RagPos family: the prefix and cut of its reports, its report read into
// the character record, its entry written from any record, and its message.
#pragma once

#include <string>

#include "protocols/name_tables.h"
#include "protocols/character.h"
#include "protocols/protocols.h"

extern const char kRagPosPrefix[];
KeptPart cutRagPos(const char* text, int textLength);
void parseRagPosReport(const char* report, CharacterRecord& record, const NameTables& tables);
void readRagPosNames(const char* report, ReportedNames& names);
int formatRagPosEntry(const CharacterRecord& record, std::string& out);
void wrapRagPosMessage(int count, const std::string& entries, std::string& message);
bool ragPosFramed(const char* report);
bool ragPosLacksEnd(const char* text, int length);
int ragPosRestFrom(const char* text, int length);
int ragPosIgnoredRest(const char* text, int length);
