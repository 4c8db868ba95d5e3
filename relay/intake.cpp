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

namespace {

// The part of the received text a family keeps as its raw report. Always a
// range inside the received text, so nothing is ever read or kept from beyond it.
struct KeptPart {
  bool keep;  // false: the report is ignored and the slot stays as it was
  int start;
  int length;
};

constexpr KeptPart kIgnore = {false, 0, 0};

bool startsWith(const char* text, int textLength, int position, const char* prefix) {
  int prefixLength = static_cast<int>(std::strlen(prefix));
  return position >= 0 && position + prefixLength <= textLength &&
         std::memcmp(text + position, prefix, static_cast<size_t>(prefixLength)) == 0;
}

// "L=", a two- or three-digit length, \x01, six unexamined bytes, the record.
// The length points at the record's end; the end is the last \x01\x02 at or
// before it. The search never starts past the copied record and never goes
// below its start.
KeptPart cutRagPos(const char* text, int textLength) {
  int fieldLength;
  int recordStart;
  if (textLength > 4 && text[4] == '\x01') {
    fieldLength = 2;
    recordStart = 11;
  } else if (textLength > 5 && text[5] == '\x01') {
    fieldLength = 3;
    recordStart = 12;
  } else {
    return kIgnore;
  }
  // At most three bytes: the value stays within -99..999, so this cannot overflow.
  int end = parseDecimal(text + 2, fieldLength) - 6;

  int copiedLength = textLength > recordStart ? textLength - recordStart : 0;
  const char* record = text + recordStart;
  if (end > copiedLength) end = copiedLength;
  while (end >= 2 && !(record[end - 2] == '\x01' && record[end - 1] == '\x02')) --end;
  // No closing pair: relaying the bytes would break every receiver's message
  // framing, so the report is not taken at all.
  if (end < 2) return kIgnore;
  return {true, recordStart, end};
}

// "RO", header bytes, then the record from the first \x01 up to the first \x02.
KeptPart cutRoGps(const char* text, int textLength) {
  int end = findByte(text, '\x02', textLength);
  if (end < 0) end = textLength;
  int first = findByte(text, '\x01', end);
  // No record at all: an empty raw report would still be counted as an entry
  // and leave the receivers' message one entry short, so nothing is taken.
  if (first < 0) return kIgnore;
  return {true, first, end - first};
}

// One or more "set" records; the report runs up to the closing \x02 of the
// first record not followed by another "set".
KeptPart cutAcoNavi(const char* text, int textLength) {
  if (startsWith(text, textLength, 4, "ver")) return kIgnore;
  int cut = 0;
  for (int i = 0; i < textLength; ++i) {
    if (text[i] != '\x02') continue;
    cut = i;
    if (!startsWith(text, textLength, i + 1, "set")) break;
  }
  return {true, 0, cut + 1};
}

// The family the first bytes announce, or KindNone for traffic of none.
int classify(const char* text, int textLength) {
  if (startsWith(text, textLength, 0, "L=")) return KindRagPos;
  if (startsWith(text, textLength, 0, "RO")) return KindRoGps;
  if (startsWith(text, textLength, 0, "set")) return KindAcoNavi;
  return KindNone;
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

  int kind = classify(text, textLength);
  if (kind == KindNone || !options.kindEnabled[kind]) return kIntakeClose;

  KeptPart part;
  switch (kind) {
    case KindRagPos:
      part = cutRagPos(text, textLength);
      break;
    case KindRoGps:
      part = cutRoGps(text, textLength);
      break;
    default:
      part = cutAcoNavi(text, textLength);
      break;
  }
  if (!part.keep) return kIntakeIgnored;

  std::memcpy(slot.report, text + part.start, static_cast<size_t>(part.length));
  slot.report[part.length] = '\0';
  slot.kind = kind;
  // Read now, with the options as they are now: a report nobody converts
  // leaves the record as it was.
  if (options.mutualConnection || options.forceConversion[kind])
    parseReport(kind, slot.report, slot, tables);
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
