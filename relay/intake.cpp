#include "relay/intake.h"

#include <cstring>

#include "protocols/protocols.h"

// Every kept part fits, with its terminator, in the slot's report.
static_assert(kReportSize >= kReceiveSize);

namespace {

// Whom the stored report names. A report that was read has put it in the
// record already; one stored unread is looked at for that alone, so that the
// record stays as it was. A report of another family than the last names
// afresh, and only the report itself tells what: the record still holds
// what the other family left where this report gives nothing.
void takeReportedNames(ClientSlot& slot, int kind, bool read, bool newFamily) {
  if (newFamily) slot.names = ReportedNames{};
  if (read && !newFamily)
    recordNames(kind, slot, slot.names);
  else
    readReportNames(kind, slot.report, slot.names);
}

}  // namespace

IntakeResult takeReport(ClientSlot& slot, const char* received, int length,
                        const RelayOptions& options, const NameTables& tables) {
  // The received bytes become a terminated text of at most 1023 bytes; a zero
  // byte among them ends the text early.
  char text[kReceiveSize];
  int used = length < 0 ? 0 : length;
  if (used > kReceiveSize - 1) used = kReceiveSize - 1;
  if (used > 0) std::memcpy(text, received, static_cast<size_t>(used));
  text[used] = '\0';
  int textLength = static_cast<int>(strnlen(text, static_cast<size_t>(used)));

  int kind = classifyReport(text, textLength);
  if (kind == KindNone || !options.kindEnabled[kind]) return kIntakeClose;

  KeptPart part = cutReport(kind, text, textLength);
  if (!part.keep) return kIntakeIgnored;

  std::memcpy(slot.report, text + part.start, static_cast<size_t>(part.length));
  slot.report[part.length] = '\0';
  const bool newFamily = slot.kind != kind;
  slot.kind = kind;
  // Checked once here, not at every broadcast that relays it.
  slot.framedReport = reportFramed(kind, slot.report);
  // Read now, with the options as they are now: a report nobody converts
  // leaves the record as it was. One without its family's framing is always
  // converted, even for its own family, so it is always read.
  bool read = options.mutualConnection || options.forceConversion[kind] || !slot.framedReport;
  if (read) parseReport(kind, slot.report, slot, tables);
  takeReportedNames(slot, kind, read, newFamily);
  return kIntakeStored;
}

namespace {

// Several reports in one text, and its start kept when it ends inside one.
IntakeResult takeText(ClientSlot& slot, const char* text, int length, const RelayOptions& options,
                      const NameTables& tables) {
  int newest = 0;
  int previous = -1;
  for (int next = nextReportStart(text, length, 0); next < length;
       next = nextReportStart(text, length, next)) {
    previous = newest;
    newest = next;
  }
  bool lacksEnd = reportLacksEnd(text + newest, length - newest);
  int start = newest;
  int end = length;
  // A half report is taken only when there is no whole one before it.
  if (lacksEnd && previous >= 0) {
    start = previous;
    end = newest;
  }
  IntakeResult result = takeReport(slot, text + start, end - start, options, tables);
  if (lacksEnd && result != kIntakeClose) {
    int kept = length - newest;
    if (kept > kReceiveSize - 1) kept = kReceiveSize - 1;
    std::memcpy(slot.keptStart, text + newest, static_cast<size_t>(kept));
    slot.keptLength = kept;
  }
  return result;
}

}  // namespace

IntakeResult takeReceived(ClientSlot& slot, const char* received, int length,
                          const RelayOptions& options, const NameTables& tables) {
  int kept = slot.keptLength;
  slot.keptLength = 0;
  // A peer that has closed gives an empty text, which no family claims.
  if (length <= 0) return takeReport(slot, received, length, options, tables);
  if (kept == 0 || classifyReport(received, length) != KindNone)
    return takeText(slot, received, length, options, tables);
  // The rest of the report the last receive ended in.
  char joined[kReportSize + kReceiveSize];
  int used = length < kReceiveSize ? length : kReceiveSize;
  std::memcpy(joined, slot.keptStart, static_cast<size_t>(kept));
  std::memcpy(joined + kept, received, static_cast<size_t>(used));
  IntakeResult result = takeText(slot, joined, kept + used, options, tables);
  // Its start was taken from a served family: a family switched off since is
  // no reason to close here; the next report of its own will be.
  return result == kIntakeClose ? kIntakeIgnored : result;
}
