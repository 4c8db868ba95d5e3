// Report intake and the three readers and writers on arbitrary received bytes.
//
// One input: option switches, the kind of answers the name tables give, then
// up to four receives into one slot and up to two into a second. Afterwards
// every family writes an entry from both records, and every family's message
// is built from the two slots. Checked, besides what the sanitizers see:
// every text of the records is terminated inside its field; what waits for
// the next receive is sound; an entry holds no zero byte, stays within what
// the field widths allow and is written only for a status that has a form;
// each message is framed as its family's form says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "config/name_tables.h"
#include "fuzz_support.h"
#include "protocols/protocols.h"
#include "relay/broadcast.h"
#include "relay/client.h"
#include "relay/intake.h"
#include "support/text.h"

namespace {

// How the tables answer: 0 nothing listed, 1 a long value for everything,
// 2 values made of the wire formats' separators, 3 the input echoed.
int tableMode = 0;

void answer(const char* input, const char* fallback, char* out, int size) {
  static const char kLong[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                              "職職職職職職職職職職職職職職職職職職職職職職職職職職職職職職職職";
  static const char kSeparators[] = "\x01\x02\x03\x04\"/\t=";
  const char* value = fallback;
  if (tableMode == 1) value = kLong;
  if (tableMode == 2) value = kSeparators;
  if (tableMode == 3) value = input;
  copyField(out, size, value);
}

void serverKey(const char* name, char* out, int size) { answer(name, "", out, size); }
void serverName(const char* key, char* out, int size) { answer(key, "?server?", out, size); }
int jobId(const char* jobShort) {
  return tableMode == 1 ? 2147483647 : tableMode == 2 ? -2147483647 - 1 : tableMode == 3 ? static_cast<int>(std::strlen(jobShort)) : 0;
}
void jobShort(int, char* out, int size) { answer("職職", "職", out, size); }
void mapLocalName(const char* mapName, char* out, int size) { answer(mapName, mapName, out, size); }
void mapName(const char* localName, char* out, int size) { answer(localName, "", out, size); }

const NameTables kTables = {serverKey, serverName, jobId, jobShort, mapLocalName, mapName};

template <size_t N>
void requireTerminated(const char (&field)[N], const char* name) {
  if (std::memchr(field, '\0', N) == nullptr) fuzzFailure(name);
}

void checkRecord(const ClientSlot& slot) {
  requireTerminated(slot.report, "report not terminated");
  requireTerminated(slot.charId, "charId not terminated");
  requireTerminated(slot.text, "text not terminated");
  requireTerminated(slot.charName, "charName not terminated");
  requireTerminated(slot.jobShort, "jobShort not terminated");
  requireTerminated(slot.serverName, "serverName not terminated");
  requireTerminated(slot.serverKey, "serverKey not terminated");
  requireTerminated(slot.mapName, "mapName not terminated");
  requireTerminated(slot.mapLocalName, "mapLocalName not terminated");
  requireTerminated(slot.mapFile, "mapFile not terminated");
  if (slot.kind < KindNone || slot.kind > KindAcoNavi) fuzzFailure("kind out of range");
  // What waits for the next receive: a start of at most one text, which
  // begins with a family's prefix or its first bytes, or the count of bytes
  // still to come of a report ignored whole (a four-digit length at most),
  // never both.
  if (slot.keptLength < 0 || slot.keptLength > kReceiveSize - 1)
    fuzzFailure("kept start out of range");
  if (slot.keptLength > 0 && classifyReport(slot.keptStart, slot.keptLength) == KindNone &&
      !isPrefixStart(slot.keptStart, slot.keptLength))
    fuzzFailure("kept start of no family");
  if (slot.ignoredRest < 0 || slot.ignoredRest > 7 + 9999) fuzzFailure("rest to drop out of range");
  if (slot.keptLength > 0 && slot.ignoredRest > 0) fuzzFailure("a kept start and a rest to drop");
}

// Every text of the record once, 20 numbers of at most 11 characters, and the
// fixed parts of the longest form.
constexpr size_t kLongestEntry = kCharIdSize + kTextSize + kCharNameSize + kJobShortSize +
                                 kServerNameSize + kServerKeySize + kMapNameSize +
                                 kMapLocalNameSize + kMapFileSize + 20 * 11 + 200;

void checkEntry(int kind, const ClientSlot& slot) {
  std::string out = "prefix";
  int written = formatEntry(kind, slot, out);
  if (written < 0 || static_cast<size_t>(written) != out.size() - 6) fuzzFailure("entry length misreported");
  if (out.compare(0, 6, "prefix") != 0) fuzzFailure("entry writer changed what was there");
  const bool hasForm = slot.status == StatusNoData || slot.status == StatusActive ||
                       slot.status == StatusLoggingIn;
  if (!hasForm && written != 0) fuzzFailure("entry written for a status without a form");
  if (hasForm && written == 0) fuzzFailure("no entry for a status with a form");
  if (static_cast<size_t>(written) > kLongestEntry) fuzzFailure("entry longer than its fields allow");
  if (std::memchr(out.data() + 6, '\0', static_cast<size_t>(written)) != nullptr)
    fuzzFailure("entry holds a zero byte");
}

void checkMessage(int kind, const std::string& message, int count) {
  if (message.empty() || message.back() != '\x02') fuzzFailure("message does not end in \\x02");
  if (count < 0 || count > 2) fuzzFailure("entry count out of range");
  if (kind == KindRoGps) {
    const std::string head = "RO-GPS/S04\x01" + std::to_string(count);
    if (message.compare(0, head.size(), head) != 0) fuzzFailure("RO-GPS header");
  } else if (kind == KindRagPos) {
    size_t separator = message.find('\x01');
    if (message.compare(0, 2, "L=") != 0 || separator == std::string::npos)
      fuzzFailure("RagPos header");
    const std::string length = message.substr(2, separator - 2);
    if (length != std::to_string(message.size() - separator - 1)) fuzzFailure("RagPos length field");
    const std::string body = "P=200\x01V=2.21\x01" "C=" + std::to_string(count) + "\x01";
    if (message.compare(separator + 1, body.size(), body) != 0) fuzzFailure("RagPos body header");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t switches = input.ConsumeIntegral<uint8_t>();
  tableMode = input.ConsumeIntegralInRange<int>(0, 3);
  RelayOptions options = defaultRelayOptions();
  options.mutualConnection = switches & 1;
  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    options.forceConversion[kind] = (switches >> kind) & 1;
    options.kindEnabled[kind] = ((switches >> (kind + 3)) & 1) == 0;
  }

  static ClientSlot slots[2];
  for (ClientSlot& slot : slots) {
    std::memset(&slot, 0x55, sizeof slot);  // no zero byte left over by chance
    slot.socket = 7;
    slot.peerAddress[0] = '\0';
    resetClientRecord(slot);
  }
  const int receives[2] = {input.ConsumeIntegralInRange<int>(1, 4), input.ConsumeIntegralInRange<int>(0, 2)};
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < receives[s] && input.remaining_bytes() > 0; ++i) {
      // As many bytes as one receive can bring, and a little more.
      std::string bytes = input.ConsumeRandomLengthString(kReceiveSize + 16);
      int length = static_cast<int>(bytes.size() > kReceiveSize ? kReceiveSize : bytes.size());
      IntakeResult result = takeReceived(slots[s], bytes.data(), length, options, kTables);
      if (result != kIntakeStored && result != kIntakeIgnored && result != kIntakeClose)
        fuzzFailure("intake result out of range");
      checkRecord(slots[s]);
    }
  }
  for (const ClientSlot& slot : slots)
    for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) checkEntry(kind, slot);

  std::string entries, message;
  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    int count = buildFamilyMessage(kind, slots, 2, options, entries, message);
    checkMessage(kind, message, count);
  }
  return 0;
}
