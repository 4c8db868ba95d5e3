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
  // Read now, with the options as they are now: a report nobody converts
  // leaves the record as it was. One without its family's framing is always
  // converted, even for its own family, so it is always read.
  if (options.mutualConnection || options.forceConversion[kind] ||
      !family->framed(slot.report))
    family->parse(slot.report, slot, tables);
  return kIntakeStored;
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
  // A peer that has closed gives an empty text, which no family claims.
  if (takeReport(slot, buffer, received, relayOptions, settingsNameTables) == kIntakeClose)
    closeClient(slot);
}
