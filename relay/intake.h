// Report intake: one receive per read event, classified by its first bytes,
// the family-specific part kept as the slot's raw report.
#pragma once

#include "config/name_tables.h"
#include "relay/client.h"

constexpr int kReceiveSize = 1024;

enum IntakeResult {
  kIntakeStored,   // the report replaced the slot's raw report
  kIntakeIgnored,  // a version announcement or a report that does not fit: nothing changed
  kIntakeClose,    // unrecognised or disabled family: the client is to be closed
};

// Classifies and stores `length` received bytes (at most kReceiveSize; at most
// 1023 are used) into the slot, and reads the report into the record when it
// will have to be converted. Touches nothing but the slot.
IntakeResult takeReport(ClientSlot& slot, const char* received, int length,
                        const RelayOptions& options, const NameTables& tables);

// Receives from the slot's socket and takes the report; closes the client when
// its family is not served. Logs a failed receive.
void readReport(ClientSlot& slot);
