#include "kit/message_check.h"

#include <cstdlib>

#include <cstdio>
#include <cstring>

namespace {

// Longer than any message the relay can build for the largest table.
constexpr size_t kLongestMessage = 64u << 20;

size_t countByte(const char* data, size_t size, char byte) {
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += data[i] == byte;
  return count;
}

// A Shift-JIS reader takes the byte after a lead byte as the second half of
// one character, so a lead byte right before a separator hides that
// separator from it (and from every field count it makes).
bool hidesSeparator(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    if (!((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC))) continue;
    if (i + 1 == size) return true;
    const unsigned char second = static_cast<unsigned char>(data[i + 1]);
    if (second >= 0x01 && second <= 0x04) return true;
    ++i;
  }
  return false;
}

// Decimal digits at data[*position..]; -1 when there are none.
long readDigits(const char* data, size_t size, size_t* position) {
  long value = 0;
  size_t start = *position;
  while (*position < size && data[*position] >= '0' && data[*position] <= '9' &&
         *position - start < 9) {
    value = value * 10 + (data[*position] - '0');
    ++*position;
  }
  return *position == start ? -1 : value;
}

// A prefix the data must start with; false when the bytes so far differ.
bool prefixMatches(const char* data, size_t size, const char* prefix, size_t prefixLength) {
  size_t n = size < prefixLength ? size : prefixLength;
  return std::memcmp(data, prefix, n) == 0;
}

TakeResult takeRoGps(const char* data, size_t size, bool strict, MessageFacts& facts) {
  static const char kPrefix[] = "RO-GPS/S04\x01";
  const size_t prefixLength = sizeof kPrefix - 1;
  if (!prefixMatches(data, size, kPrefix, prefixLength)) return kTakeMalformed;
  const void* end = std::memchr(data, '\x02', size);
  if (end == nullptr) return size > kLongestMessage ? kTakeMalformed : kTakeIncomplete;
  size_t length = static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
  if (length < prefixLength + 2) return kTakeMalformed;
  size_t position = prefixLength;
  long count = readDigits(data, length, &position);
  facts = MessageFacts{};
  facts.length = length;
  facts.countField = static_cast<int>(count);
  // After the count: entries, each beginning with \x01, then the \x02.
  bool framed = count >= 0 && (data[position] == '\x01' || data[position] == '\x02');
  facts.entries = static_cast<int>(count);
  if (framed && strict) {
    size_t ones = countByte(data, length, '\x01');
    framed = (ones - 1) % 11 == 0 && static_cast<long>((ones - 1) / 11) == count &&
             !hidesSeparator(data, length);
  }
  facts.wellFormed = framed;
  return kTakeMessage;
}

TakeResult takeRagPos(const char* data, size_t size, bool strict, MessageFacts& facts) {
  if (!prefixMatches(data, size, "L=", 2)) return kTakeMalformed;
  size_t position = 2;
  long bodyLength = readDigits(data, size, &position);
  if (position >= size) return position > 12 ? kTakeMalformed : kTakeIncomplete;
  if (bodyLength < 0 || data[position] != '\x01') return kTakeMalformed;
  size_t bodyStart = position + 1;
  if (size < bodyStart + static_cast<size_t>(bodyLength)) return kTakeIncomplete;
  const char* body = data + bodyStart;
  size_t bodySize = static_cast<size_t>(bodyLength);
  facts = MessageFacts{};
  facts.length = bodyStart + bodySize;
  static const char kBody[] = "P=200\x01V=2.21\x01" "C=";
  const size_t bodyPrefix = sizeof kBody - 1;
  bool framed = bodySize > bodyPrefix && std::memcmp(body, kBody, bodyPrefix) == 0 &&
                body[bodySize - 1] == '\x02';
  long count = -1;
  if (framed) {
    size_t at = bodyPrefix;
    count = readDigits(body, bodySize, &at);
    framed = count >= 0 && at < bodySize && body[at] == '\x01';
  }
  facts.countField = static_cast<int>(count);
  facts.entries = static_cast<int>(count);
  if (framed && strict) {
    // After the three header fields, every entry is 21 fields each closed by
    // \x01, then \x02 (or the 3 fields of a character without data, "R=0");
    // the message's closing \x02 comes last.
    size_t at = bodyPrefix;
    while (at < bodySize && body[at] != '\x01') ++at;
    ++at;
    long entries = 0;
    while (framed && at < bodySize - 1) {
      const void* close = std::memchr(body + at, '\x02', bodySize - 1 - at);
      if (close == nullptr) {
        framed = false;
        break;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(close) - body);
      size_t fields = countByte(body + at, end - at, '\x01');
      bool noData = end - at >= 4 && std::memcmp(body + at, "R=0\x01", 4) == 0;
      framed = end > at && body[end - 1] == '\x01' && (fields == 21 || (fields == 3 && noData));
      ++entries;
      at = end + 1;
    }
    framed = framed && at == bodySize - 1 && entries == count && !hidesSeparator(body, bodySize);
  }
  facts.wellFormed = framed;
  return kTakeMessage;
}

TakeResult takeAcoNavi(const char* data, size_t size, bool strict, MessageFacts& facts) {
  // Every entry begins with "Unknown"; an empty message is \x02 alone.
  static const char kEntry[] = "Unknown\x03";
  if (size > 0 && data[0] != '\x02' && !prefixMatches(data, size, kEntry, sizeof kEntry - 1))
    return kTakeMalformed;
  const void* end = std::memchr(data, '\x02', size);
  if (end == nullptr) return size > kLongestMessage ? kTakeMalformed : kTakeIncomplete;
  size_t length = static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
  facts = MessageFacts{};
  facts.length = length;
  size_t fours = countByte(data, length, '\x04');
  facts.entries = static_cast<int>(fours);
  bool framed = length == 1 || data[length - 2] == '\x04';
  if (framed && strict)
    framed = countByte(data, length, '\x03') == 20 * fours && !hidesSeparator(data, length);
  facts.wellFormed = framed;
  return kTakeMessage;
}

TakeResult takeBaseline(const char* data, size_t size, MessageFacts& facts) {
  if (!prefixMatches(data, size, "KBL", 3)) return kTakeMalformed;
  if (size < kBaselineHeaderSize) return kTakeIncomplete;
  size_t position = 3;
  long bodyLength = readDigits(data, 11, &position);
  long count = readDigits(data, kBaselineHeaderSize, &position);
  if (bodyLength < 0 || count < 0 || position != kBaselineHeaderSize) return kTakeMalformed;
  if (size < kBaselineHeaderSize + static_cast<size_t>(bodyLength)) return kTakeIncomplete;
  facts = MessageFacts{};
  facts.length = kBaselineHeaderSize + static_cast<size_t>(bodyLength);
  facts.countField = static_cast<int>(count);
  facts.entries = static_cast<int>(count);
  facts.wellFormed = true;
  return kTakeMessage;
}

}  // namespace

TakeResult takeMessage(MessageForm form, const char* data, size_t size, bool strict,
                       MessageFacts& facts) {
  if (size == 0) return kTakeIncomplete;
  switch (form) {
    case kFormRoGps:
      return takeRoGps(data, size, strict, facts);
    case kFormRagPos:
      return takeRagPos(data, size, strict, facts);
    case kFormAcoNavi:
      return takeAcoNavi(data, size, strict, facts);
    default:
      return takeBaseline(data, size, facts);
  }
}

size_t framedLength(MessageForm form, const char* data, size_t size) {
  if (form == kFormRagPos) {
    const void* separator = std::memchr(data, '\x01', size);
    if (size < 2 || separator == nullptr) return 0;
    size_t header = static_cast<size_t>(static_cast<const char*>(separator) - data) + 1;
    std::string digits = header > 2 ? std::string(data + 2, header - 2) : std::string();
    size_t length = header + std::strtoul(digits.c_str(), nullptr, 10);
    return size >= length ? length : 0;
  }
  const void* end = std::memchr(data, '\x02', size);
  return end == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
}

std::string baselineHeader(size_t bodyLength, int count) {
  char header[kBaselineHeaderSize + 1];
  std::snprintf(header, sizeof header, "KBL%08zu%06d", bodyLength, count);
  return std::string(header, kBaselineHeaderSize);
}

std::string listedId(MessageForm form, const std::string& id) {
  switch (form) {
    case kFormRoGps:
      return "\"" + id + "\"";
    case kFormRagPos:
      return "I=" + id + "\x01";
    default:
      return "Unknown\x03" + id + "\x03";
  }
}
