// Report intake: what one receive brought, classified by its first bytes,
// the family-specific part kept as the slot's raw report. Intake touches only
// the slot; its result is the verdict the server acts on (a close, or the
// client heard from).
#pragma once

#include "protocols/name_tables.h"
#include "protocols/protocols.h"
#include "relay/client.h"

constexpr int kReceiveSize = 1024;

enum IntakeResult {
  kIntakeStored,   // the report replaced the slot's raw report
  kIntakeIgnored,  // a version announcement or a report that does not fit: nothing changed
  kIntakeClose,    // unrecognised or disabled family: the client is to be closed
};

// Classifies and stores `length` received bytes (at most kReceiveSize; at most
// 1023 are used) into the slot, copies whom a stored report names into the
// slot's names, and reads the report into the record when it will have to be
// converted. Touches nothing but the slot.
IntakeResult takeReport(ClientSlot& slot, const char* received, int length,
                        const RelayOptions& options, const NameTables& tables);

// Takes what one receive brought, which may hold several reports when they
// queued up, or end inside one. The newest whole report is taken and the
// older ones dropped; a report the receive ends inside is taken only when it
// is the receive's only one. Its start (up to kReceiveSize - 1 bytes) is
// kept, and its family's row says how the next receive continues it: as the
// report's rest whatever the bytes begin with, or, where the start does not
// say, when they begin with no family's prefix. Start and rest are taken
// together as one receive would be, never closing the client. The first
// bytes of a prefix alone ("R", "se") are kept as well, and close the client
// only when the next bytes make no family's prefix of them. A run of records
// longer than one text is taken a part of whole records at a time, and the
// rest of a report ignored whole is dropped as it comes.
IntakeResult takeReceived(ClientSlot& slot, const char* received, int length,
                          const RelayOptions& options, const NameTables& tables);
