#include "portmap/address.h"

#include <cstring>
#include <initializer_list>

#include "support/result.h"

int parseIpv4Literal(const char* text, int length, uint32_t& address) {
  uint32_t value = 0;
  int parts = 0;
  int i = 0;
  while (parts < 4) {
    if (parts > 0) {
      if (i >= length || text[i] != '.') return kErr;
      ++i;
    }
    int start = i;
    int part = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      part = part * 10 + (text[i] - '0');
      ++i;
    }
    const int digits = i - start;
    if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0')) return kErr;
    if (i < length && text[i] >= '0' && text[i] <= '9') return kErr;
    value = (value << 8) | static_cast<uint32_t>(part);
    ++parts;
  }
  if (i != length) return kErr;
  address = value;
  return kOk;
}

int formatIpv4(uint32_t address, char* out) {
  int n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    int part = static_cast<int>((address >> shift) & 0xFF);
    if (part >= 100) out[n++] = static_cast<char>('0' + part / 100);
    if (part >= 10) out[n++] = static_cast<char>('0' + part / 10 % 10);
    out[n++] = static_cast<char>('0' + part % 10);
    if (shift > 0) out[n++] = '.';
  }
  out[n] = '\0';
  return n;
}

namespace {

bool inRange(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace

ExternalAddressKind classifyExternalAddress(uint32_t address) {
  if (inRange(address, 0x00000000, 8) || inRange(address, 0x7F000000, 8) ||
      inRange(address, 0xA9FE0000, 16) || address >= 0xE0000000)
    return kAddressUnusable;
  if (inRange(address, 0x0A000000, 8) || inRange(address, 0xAC100000, 12) ||
      inRange(address, 0xC0A80000, 16))
    return kAddressPrivate;
  if (inRange(address, 0x64400000, 10)) return kAddressShared;
  return kAddressPublic;
}

namespace {

// One line of the route table, cut into its blank-separated fields.
constexpr int kRouteFields = 11;

struct Span {
  const char* start;
  int length;
};

int splitFields(const char* line, int length, Span* fields, int most) {
  int count = 0;
  int i = 0;
  while (i < length) {
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == length) break;
    if (count == most) return most + 1;
    int start = i;
    while (i < length && line[i] != ' ' && line[i] != '\t') ++i;
    fields[count++] = {line + start, i - start};
  }
  return count;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int readHex(const Span& field, int minDigits, uint32_t& value) {
  if (field.length < minDigits || field.length > 8) return kErr;
  uint32_t v = 0;
  for (int i = 0; i < field.length; ++i) {
    int digit = hexValue(field.start[i]);
    if (digit < 0) return kErr;
    v = (v << 4) | static_cast<uint32_t>(digit);
  }
  value = v;
  return kOk;
}

int readDecimal(const Span& field, uint32_t& value) {
  if (field.length < 1 || field.length > 9) return kErr;
  uint32_t v = 0;
  for (int i = 0; i < field.length; ++i) {
    if (field.start[i] < '0' || field.start[i] > '9') return kErr;
    v = v * 10 + static_cast<uint32_t>(field.start[i] - '0');
  }
  value = v;
  return kOk;
}

// The raw 32-bit value as the kernel printed it, back to an address.
uint32_t kernelAddress(uint32_t raw, bool littleEndian) {
  if (!littleEndian) return raw;
  return ((raw & 0xFF) << 24) | ((raw & 0xFF00) << 8) | ((raw >> 8) & 0xFF00) | (raw >> 24);
}

constexpr uint32_t kRouteUp = 0x0001;
constexpr uint32_t kRouteGateway = 0x0002;
constexpr int kInterfaceNameMost = 15;

}  // namespace

int parseDefaultGateway(const char* text, int length, bool kernelLittleEndian, uint32_t& gateway) {
  if (length < 0 || length > kRouteTextLimit) return kErr;
  bool found = false;
  uint32_t bestMetric = 0;
  uint32_t best = 0;
  int lineNumber = 0;
  int pos = 0;
  while (pos < length) {
    const char* line = text + pos;
    const void* newline = std::memchr(line, '\n', static_cast<size_t>(length - pos));
    // The kernel ends every line, the last too: a text cut in a line is no table.
    if (newline == nullptr) return kErr;
    const int lineLength = static_cast<int>(static_cast<const char*>(newline) - line);
    pos += lineLength + 1;
    Span fields[kRouteFields];
    const int count = splitFields(line, lineLength, fields, kRouteFields);
    if (lineNumber++ == 0) {
      if (count < 1 || fields[0].length != 5 || std::memcmp(fields[0].start, "Iface", 5) != 0)
        return kErr;
      continue;
    }
    if (count != kRouteFields) return kErr;
    if (fields[0].length > kInterfaceNameMost) return kErr;
    uint32_t destination, via, flags, mask, metric, unused;
    if (readHex(fields[1], 8, destination) != kOk || readHex(fields[2], 8, via) != kOk ||
        readHex(fields[3], 1, flags) != kOk || readHex(fields[7], 8, mask) != kOk ||
        readDecimal(fields[6], metric) != kOk)
      return kErr;
    for (int f : {4, 5, 8, 9, 10})
      if (readDecimal(fields[f], unused) != kOk) return kErr;
    if (destination != 0 || mask != 0 || via == 0) continue;
    if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    if (found && metric >= bestMetric) continue;
    found = true;
    bestMetric = metric;
    best = kernelAddress(via, kernelLittleEndian);
  }
  if (!found) return kErr;
  gateway = best;
  return kOk;
}
