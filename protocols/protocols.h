// The three client families' readers and entry writers, dispatched by family
// number. Readers and writers are pure functions of their inputs: a reader of
// (report bytes, name-table lookups) into the record, a writer of the record
// into entry bytes.
#pragma once

#include <string>

#include "config/name_tables.h"
#include "relay/client.h"

// Reads a stored raw report of the family into the slot's character record.
void parseReport(int kind, const char* report, ClientSlot& slot, const NameTables& tables);

// Appends one entry for a receiver of family `kind`, written from the slot's
// record, to out. Statuses other than 0, 1 and 3 write nothing. Returns the
// number of bytes appended.
int formatEntry(int kind, const ClientSlot& slot, std::string& out);
