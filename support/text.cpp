#include "support/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

int equalText(const char* a, const char* b, int limit) {
  size_t lengthA = std::strlen(a);
  size_t lengthB = limit < 0 ? std::strlen(b) : strnlen(b, static_cast<size_t>(limit));
  if (lengthA > lengthB) return 1;
  if (lengthA < lengthB) return -1;
  for (size_t i = 0; i < lengthA; ++i) {
    signed char x = static_cast<signed char>(a[i]);
    signed char y = static_cast<signed char>(b[i]);
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

int findByte(const char* s, char c, int limit) {
  if (limit == -1) {
    for (int i = 0; s[i] != '\0'; ++i)
      if (s[i] == c) return i;
    return -1;
  }
  for (int i = 0; i < limit; ++i)
    if (s[i] == c) return i;
  return -1;
}

int parseDecimal(const char* s, int limit) {
  int count;
  if (limit == -1)
    count = static_cast<int>(std::strlen(s));
  else if (limit <= 0)
    return 0;
  else
    count = limit;

  // Unsigned arithmetic gives the 32-bit wrap without undefined behaviour.
  uint32_t value = 0;
  int sign = 1;
  for (int i = 0; i < count; ++i) {
    char b = s[i];
    if (b == ' ' && value == 0) continue;
    if (b == '-' && value == 0 && sign == 1) {
      sign = -1;
      continue;
    }
    if (b >= '0' && b <= '9') {
      value = value * 10u + static_cast<uint32_t>(b - '0');
      continue;
    }
    return 0;
  }
  uint32_t result = sign < 0 ? 0u - value : value;
  return static_cast<int32_t>(result);
}

int commandLineField(char* out, int outSize, const char* line, int index) {
  int spaces = 0;
  int written = 0;
  bool cut = false;
  bool quoted = false;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (*p == ' ' && !quoted) {
      ++spaces;
      continue;
    }
    if (spaces != index) continue;
    if (written < outSize - 1)
      out[written++] = *p;
    else
      cut = true;
  }
  if (outSize > 0) {
    // A cut field never ends in half a double-byte character.
    if (cut) written = shiftJisCutLength(out, written + 1, written);
    out[written] = '\0';
  }
  return spaces;
}

int shiftJisCutLength(const char* text, int length, int maxLength) {
  int limit = length < maxLength ? length : maxLength;
  int position = 0;
  while (position < limit) {
    // Walk as the code page does: a lead byte always takes the next byte with it.
    int step = isShiftJisLeadByte(static_cast<unsigned char>(text[position])) ? 2 : 1;
    if (position + step > limit) break;
    position += step;
  }
  return position;
}

int copyField(char* dst, int width, const char* src, int length) {
  if (width <= 0) return 0;
  int available = length < 0 ? static_cast<int>(std::strlen(src))
                             : static_cast<int>(strnlen(src, static_cast<size_t>(length)));
  int n = shiftJisCutLength(src, available, width - 1);
  std::memmove(dst, src, static_cast<size_t>(n));
  dst[n] = '\0';
  return n;
}

int formatDecimal(char* out, long long value) {
  // Two digits a step: the broadcast writes a dozen numbers an entry.
  char* end = std::to_chars(out, out + 21, value).ptr;
  *end = '\0';
  return static_cast<int>(end - out);
}

void appendDecimal(std::string& out, long long value) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, static_cast<size_t>(end - text));
}
