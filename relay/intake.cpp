#include "relay/intake.h"

#include <cstring>

#include "platform/platform.h"
#include "protocols/protocols.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "support/log.h"
#include "support/text.h"

// Every kept part fits, with its terminator, in the slot's report.
static_assert(kReportSize >= kReceiveSize);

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

  const Family* family = familyOf(kind);
  KeptPart part = family->cut(text, textLength);
  if (!part.keep) return kIntakeIgnored;

  std::memcpy(slot.report, text + part.start, static_cast<size_t>(part.length));
  slot.report[part.length] = '\0';
  slot.kind = kind;
  // Checked once here, not at every broadcast that relays it.
  slot.framedReport = family->framed(slot.report);
  // Read now, with the options as they are now: a report nobody converts
  // leaves the record as it was. One without its family's framing is always
  // converted, even for its own family, so it is always read.
  if (options.mutualConnection || options.forceConversion[kind] || !slot.framedReport)
    family->parse(slot.report, slot, tables);
  return kIntakeStored;
}

namespace {

// Where the report after the one starting at `start` begins: just after a
// \x02 that a family prefix follows, or `length` when none does. A "set"
// after an AcoNavi record continues the same report, as its cut has it.
int nextReportStart(const char* text, int length, int start) {
  bool acoNavi = classifyReport(text + start, length - start) == KindAcoNavi;
  for (int i = start; i + 1 < length; ++i) {
    if (text[i] != '\x02') continue;
    int next = classifyReport(text + i + 1, length - i - 1);
    if (next != KindNone && !(acoNavi && next == KindAcoNavi)) return i + 1;
  }
  return length;
}

}  // namespace

IntakeResult takeReceived(ClientSlot& slot, const char* received, int length,
                          const RelayOptions& options, const NameTables& tables) {
  // A peer that has closed gives an empty text, which no family claims.
  if (length <= 0) return takeReport(slot, received, length, options, tables);
  int start = 0;
  if (slot.insideReport) {
    // Bytes that begin like a report are a new one; others are the rest of
    // the report the last receive ended in, up to its closing byte.
    if (classifyReport(received, length) == KindNone) {
      int end = findByte(received, '\x02', length);
      if (end < 0) return kIntakeIgnored;
      start = end + 1;
    }
    slot.insideReport = false;
    if (start == length) return kIntakeIgnored;
  }

  int newest = start;
  int previous = -1;
  for (int next = nextReportStart(received, length, start); next < length;
       next = nextReportStart(received, length, next)) {
    previous = newest;
    newest = next;
  }
  // A full receive that does not end in a closing byte stops inside a report:
  // the next receive begins with its rest. The report before it is whole.
  int end = length;
  if (length == kReceiveSize && received[length - 1] != '\x02') {
    slot.insideReport = true;
    if (previous >= 0) {
      end = newest;
      newest = previous;
    }
  }
  return takeReport(slot, received + newest, end - newest, options, tables);
}

void readReport(ClientSlot& slot) {
  char buffer[kReceiveSize];
  int received = receiveBytes(slot.socket, buffer, kReceiveSize);
  // A notification without data is no failure: there is simply nothing yet.
  if (received == kNothingWaiting) return;
  if (received < 0) {
    writeLog(kLogReceiveFailed);
    return;
  }
  if (takeReceived(slot, buffer, received, relayOptions, settingsNameTables) == kIntakeClose)
    closeClient(slot);
  else
    noteHeard(slot);
}
