#include "relay/allow_list.h"

#include <cstdio>
#include <cstring>

#include "support/result.h"
#include "support/text.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to 3 digits at text[*at], not above `largest`.
bool readSmallNumber(const char* text, int length, int* at, uint32_t largest, uint32_t* value) {
  int start = *at;
  uint32_t number = 0;
  // Stopping after three digits keeps the number at 999 or less, so it cannot overflow; a fourth
  // digit is refused below.
  while (*at < length && isDigit(text[*at]) && *at - start < 3) {
    number = number * 10 + static_cast<uint32_t>(text[*at] - '0');
    ++*at;
  }
  if (*at == start || (*at < length && isDigit(text[*at])) || number > largest) return false;
  *value = number;
  return true;
}

void nameEntry(const char* entry, int length, char* badEntry) {
  copyField(badEntry, kAllowBadEntrySize, entry, length);
}

// One entry, blanks already removed.
int parseRange(const char* entry, int length, AllowRange* range) {
  int slash = findByte(entry, '/', length);
  uint32_t address = 0;
  if (parseIPv4(entry, slash < 0 ? length : slash, &address) != kOk) return kErr;
  uint32_t prefix = 32;
  if (slash >= 0) {
    int at = slash + 1;
    if (!readSmallNumber(entry, length, &at, 32, &prefix) || at != length) return kErr;
  }
  range->mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  range->network = address & range->mask;
  return kOk;
}

}  // namespace

int parseIPv4(const char* text, int length, uint32_t* address) {
  uint32_t result = 0;
  int at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return kErr;
      ++at;
    }
    uint32_t value = 0;
    if (!readSmallNumber(text, length, &at, 255, &value)) return kErr;
    result = result << 8 | value;
  }
  if (at != length) return kErr;
  *address = result;
  return kOk;
}

int parseAllowList(const char* text, AllowList& list, char* badEntry, int textLimit) {
  list.ranges.clear();
  badEntry[0] = '\0';
  int total = static_cast<int>(std::strlen(text));
  if (total >= textLimit - 1) {
    // Cut where the read stopped: its last entry is not the one written, nor
    // is whatever followed it, so the list as a whole is refused.
    int last = total;
    while (last > 0 && (isBlank(text[last - 1]) || text[last - 1] == ',')) --last;
    int first = last;
    while (first > 0 && text[first - 1] != ',') --first;
    while (first < last && isBlank(text[first])) ++first;
    nameEntry(text + first, last - first, badEntry);
    return kErr;
  }
  bool anyText = false;
  int start = 0;
  // Start equals total after a trailing comma or for an empty text; that last, empty entry is
  // skipped.
  while (start <= total) {
    int end = start;
    while (end < total && text[end] != ',') ++end;
    int first = start, last = end;
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    if (last > first) {
      anyText = true;
      AllowRange range{};
      if (parseRange(text + first, last - first, &range) != kOk) {
        nameEntry(text + first, last - first, badEntry);
        list.ranges.clear();
        return kErr;
      }
      list.ranges.push_back(range);
    }
    start = end + 1;
  }
  if (!anyText) {
    // Commas and no address: not the empty list that lets everyone in.
    int first = 0;
    while (first < total && isBlank(text[first])) ++first;
    // Blanks alone bring first to total and stay kOk; a lone comma stops it at 0 and is refused.
    if (first < total) {
      nameEntry(text + first, total - first, badEntry);
      return kErr;
    }
  }
  return kOk;
}

bool allowListAdmits(const AllowList& list, const char* peerAddress) {
  if (list.ranges.empty()) return true;
  uint32_t address = 0;
  if (parseIPv4(peerAddress, static_cast<int>(std::strlen(peerAddress)), &address) != kOk)
    return false;
  // The network was masked when it was read, so only the peer needs masking here. Prefix 0 makes
  // both sides 0 and matches every readable address.
  for (const AllowRange& range : list.ranges)
    if ((address & range.mask) == range.network) return true;
  return false;
}

int readAllowList(const char* text, AllowList& list, char* fault) {
  char badEntry[kAllowBadEntrySize];
  if (parseAllowList(text, list, badEntry) == kOk) return kOk;
  std::snprintf(fault, kAllowFaultSize, kBoxAllowEntryMalformed, badEntry);
  return kErr;
}
