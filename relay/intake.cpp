#include "relay/intake.h"

#include <cstring>

#include "protocols/protocols.h"
#include "support/text.h"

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
  slot.reportWhole = true;
  // Read now, with the options as they are now: a report nobody converts
  // leaves the record as it was. One without its family's framing is always
  // converted, even for its own family, so it is always read.
  bool read = options.mutualConnection || options.forceConversion[kind] || !slot.framedReport;
  if (read) parseReport(kind, slot.report, slot, tables);
  takeReportedNames(slot, kind, read, newFamily);
  return kIntakeStored;
}

namespace {

// The most of one text that is used as a report.
constexpr int kUsedSize = kReceiveSize - 1;

void keepStart(ClientSlot& slot, const char* text, int length) {
  int kept = length < kUsedSize ? length : kUsedSize;
  std::memcpy(slot.keptStart, text, static_cast<size_t>(kept));
  slot.keptLength = kept;
}

// What several takes add up to: a close stands, then a stored report.
IntakeResult together(IntakeResult a, IntakeResult b) {
  if (a == kIntakeClose || b == kIntakeClose) return kIntakeClose;
  return a == kIntakeStored || b == kIntakeStored ? kIntakeStored : kIntakeIgnored;
}

int lastByte(const char* text, char c, int length) {
  for (int i = length - 1; i >= 0; --i)
    if (text[i] == c) return i;
  return -1;
}

// Takes the report at the start of the text. A run of records longer than
// one text can hold (a burst of AcoNavi records) is taken a part of whole
// records at a time, in order, so that each of them is applied; a record
// longer than a text can never be taken and is given up, up to its \x02.
// `rest` is where the part not yet taken begins.
IntakeResult takeRuns(ClientSlot& slot, const char* text, int length, const RelayOptions& options,
                      const NameTables& tables, int& rest) {
  const int kind = classifyReport(text, length);
  const Family* family = familyOf(kind);
  IntakeResult result = kIntakeIgnored;
  int at = 0;
  while (family != nullptr && family->runEnd != nullptr &&
         classifyReport(text + at, length - at) == kind &&
         family->runEnd(text + at, length - at) > kUsedSize) {
    // Every \x02 inside the run closes a record.
    int part = lastByte(text + at, '\x02', kUsedSize) + 1;
    if (part > 0) {
      result = together(result, takeReport(slot, text + at, part, options, tables));
      if (result == kIntakeClose) return result;
      at += part;
      continue;
    }
    int close = findByte(text + at + kUsedSize, '\x02', length - at - kUsedSize);
    if (close < 0) {
      // Still coming: its first bytes are kept, so its rest is known as such.
      rest = at;
      return result;
    }
    at += kUsedSize + close + 1;
  }
  rest = at;
  if (at == 0) return takeReport(slot, text, length, options, tables);
  // After whole parts, what is left is taken only for a whole record of its own.
  int left = length - at;
  if (classifyReport(text + at, left) == kind &&
      findByte(text + at, '\x02', left < kUsedSize ? left : kUsedSize) >= 0)
    result = together(result, takeReport(slot, text + at, left, options, tables));
  return result;
}

// Several reports in one text, and its start kept when it ends inside one.
// The first report's end is searched from `from` (see Family::restFrom).
IntakeResult takeText(ClientSlot& slot, const char* text, int length, int from,
                      const RelayOptions& options, const NameTables& tables) {
  if (isPrefixStart(text, length)) {
    keepStart(slot, text, length);
    return kIntakeIgnored;
  }
  // Whose report it is shows in the first bytes, whatever follows them.
  if (classifyReport(text, length) == KindNone) return kIntakeClose;
  int newest = 0;
  int previous = -1;
  for (int next = nextReportStart(text, length, 0, from); next < length;
       next = nextReportStart(text, length, next, next)) {
    previous = newest;
    newest = next;
  }
  bool lacksEnd = reportLacksEnd(text + newest, length - newest);
  const Family* family = familyOf(classifyReport(text + newest, length - newest));
  // A run of records too long to keep has whole records of its own.
  bool runsLong = lacksEnd && family->runEnd != nullptr &&
                  family->runEnd(text + newest, length - newest) > kUsedSize;
  int start = newest;
  int end = length;
  // A half report is taken only when there is no whole one before it.
  if (lacksEnd && previous >= 0 && !runsLong) {
    start = previous;
    end = newest;
  }
  int rest = 0;
  IntakeResult result = takeRuns(slot, text + start, end - start, options, tables, rest);
  if (result == kIntakeClose) return result;
  if (result == kIntakeStored) slot.reportWhole = !(lacksEnd && start == newest && !runsLong);
  if (lacksEnd) {
    int ignored = reportIgnoredRest(text + newest, length - newest);
    int keptFrom = start == newest ? newest + rest : newest;
    if (ignored > 0)
      slot.ignoredRest = ignored;
    else
      keepStart(slot, text + keptFrom, length - keptFrom);
    return result;
  }
  // After a whole report's closing byte, the first bytes of the next one's
  // prefix: a receive that ended one byte into a queued report.
  int closing = lastByte(text + newest, '\x02', length - newest);
  int after = newest + closing + 1;
  if (closing >= 0 && newest + closing >= from && isPrefixStart(text + after, length - after))
    keepStart(slot, text + after, length - after);
  return result;
}

}  // namespace

IntakeResult takeReceived(ClientSlot& slot, const char* received, int length,
                          const RelayOptions& options, const NameTables& tables) {
  int kept = slot.keptLength;
  int ignored = slot.ignoredRest;
  slot.keptLength = 0;
  slot.ignoredRest = 0;
  // A peer that has closed gives an empty text, which no family claims.
  if (length <= 0) return takeReport(slot, received, length, options, tables);
  if (length > kReceiveSize) length = kReceiveSize;
  if (ignored > 0) {
    // The rest of a report ignored whole is dropped; what follows it is read
    // as a receive of its own.
    if (ignored >= length) {
      slot.ignoredRest = ignored - length;
      return kIntakeIgnored;
    }
    received += ignored;
    length -= ignored;
  }
  if (kept == 0) return takeText(slot, received, length, 0, options, tables);
  // The first bytes of a prefix are nobody's yet: joined, they are classified
  // as any receive is, and closed when they make no family's prefix.
  bool prefixStart = isPrefixStart(slot.keptStart, kept);
  int from = prefixStart ? 0 : reportRestFrom(slot.keptStart, kept);
  if (from < 0 && classifyReport(received, length) != KindNone)
    return takeText(slot, received, length, 0, options, tables);
  char joined[kReportSize + kReceiveSize];
  std::memcpy(joined, slot.keptStart, static_cast<size_t>(kept));
  std::memcpy(joined + kept, received, static_cast<size_t>(length));
  IntakeResult result = takeText(slot, joined, kept + length, from < 0 ? 0 : from, options, tables);
  // A start taken from a served family: a family switched off since is no
  // reason to close here; the next report of its own will be.
  return result == kIntakeClose && !prefixStart ? kIntakeIgnored : result;
}
