// The client families, one row each in a table indexed by family number. A
// family owns its whole wire form: the first bytes that announce its reports,
// the part of a received text kept as the raw report, the reader of that
// report into the character record, the writer of one entry from any record,
// and the message that wraps a list of entries. Readers, writers and wrappers
// are pure functions of their inputs.
#pragma once

#include <string>

#include "protocols/name_tables.h"
#include "protocols/character.h"

// The part of a received text a family keeps as its raw report. Always a
// range inside the received text, so nothing is ever read or kept from beyond it.
struct KeptPart {
  bool keep;  // false: the report is ignored and the slot stays as it was
  int start;
  int length;
};

constexpr KeptPart kIgnore = {false, 0, 0};

struct Family {
  // The first bytes of every report of the family.
  const char* prefix;
  // The raw report within a received text that begins with the prefix; the
  // text is terminated at textLength.
  KeptPart (*cut)(const char* text, int textLength);
  // Reads a stored raw report into the record.
  void (*parse)(const char* report, CharacterRecord& record, const NameTables& tables);
  // Appends one entry written from the record; returns the bytes appended.
  int (*format)(const CharacterRecord& record, std::string& out);
  // The whole message of `count` entries into message, which starts empty.
  void (*wrap)(int count, const std::string& entries, std::string& message);
  // True when a stored raw report has exactly the family's framing, so that
  // it can stand unchanged among the entries of the family's message. Any
  // other report would shift or split its receivers' entries, and is written
  // from its record instead.
  bool (*framed)(const char* report);
  // True when a text that begins with the prefix is not all there yet: its
  // end (the part of the report that closes it) has not come.
  bool (*lacksEnd)(const char* text, int length);
  // For a text that lacks its end: where, once the next bytes are joined to
  // it, the search for its end begins. The bytes before that are the
  // report's whatever they begin with. -1 when the text does not say, and a
  // next receive that begins with a family's prefix is a report of its own.
  int (*restFrom)(const char* text, int length);
  // For a text that lacks its end: how many more bytes belong to a report
  // that is ignored whole, to be dropped as they come; 0 for any other.
  int (*ignoredRest)(const char* text, int length);
  // For a family whose own prefix continues its report (a run of records):
  // where the run at the start of the text ends; nullptr for the others.
  int (*runEnd)(const char* text, int length);
  // True when a report of the family's own right after one of its records
  // continues the same report rather than starting the next one.
  bool ownPrefixContinues;
};

// The row of family `kind`; nullptr for KindNone and anything not a family.
const Family* familyOf(int kind);

// True when the family's raw report can be relayed unchanged (see Family).
bool reportFramed(int kind, const char* report);

// The family whose prefix the text begins with, or KindNone.
int classifyReport(const char* text, int textLength);

// The raw report family `kind` keeps of a received text that begins with its
// prefix; kIgnore for anything not a family.
KeptPart cutReport(int kind, const char* text, int textLength);

// True when the whole text is the first bytes of a family prefix ("R", "L",
// "s", "se"): too few yet to say whose report it is.
bool isPrefixStart(const char* text, int length);

// Where the report after the one starting at `start` begins: just after a
// \x02 at `from` or later that a family prefix follows, unless the row says
// that prefix continues the report there; `length` when none does. `from`
// is `start` but where the bytes up to it are known to be the report's.
int nextReportStart(const char* text, int length, int start, int from);

// True when the report at the start of `text` (which begins with its
// family's prefix) is not all there: RO-GPS without its closing \x02, RagPos
// shorter than its length field says (or without the whole length field yet),
// AcoNavi records running to the end of the text without their closing \x02.
// False for a text of no family.
bool reportLacksEnd(const char* text, int length);

// The row's restFrom and ignoredRest for the report at the start of `text`;
// -1 and 0 for a text of no family.
int reportRestFrom(const char* text, int length);
int reportIgnoredRest(const char* text, int length);

// Reads a stored raw report of the family into the record.
void parseReport(int kind, const char* report, CharacterRecord& record, const NameTables& tables);

// Takes whom a stored raw report of the family names into `names`, without
// the name tables and just as its reader would put them in the record: an
// RO-GPS or RagPos report names afresh; an AcoNavi report changes only what
// its keys give.
void readReportNames(int kind, const char* report, ReportedNames& names);
// The same names from a record the family's reader has just read.
void recordNames(int kind, const CharacterRecord& record, ReportedNames& names);

// Appends one entry for a receiver of family `kind`, written from the record,
// to out. Statuses other than 0, 1 and 3 write nothing. Returns the number of
// bytes appended.
int formatEntry(int kind, const CharacterRecord& record, std::string& out);
