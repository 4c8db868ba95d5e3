/*
 * Cuts a report into fields that point into its own bytes, in one forward pass.
 */
#include "protocols/wire.h"

#include <cstring>

#include "support/text.h"

void splitWireFields(const char* start, char otherEnd, int taggedFields, WireField* fields,
                     int count) {
  const char* p = start;
  bool more = true;
  for (int i = 0; i < count; ++i) {
    if (!more) {
      fields[i] = WireField{p, 0, false};
      continue;
    }
    int end = findByte(p, '\x01', -1);
    if (end < 0 && otherEnd != '\0') end = findByte(p, otherEnd, -1);
    if (end < 0) {
      int length = static_cast<int>(std::strlen(p));
      fields[i] = WireField{p, length, true};
      p += length;
      more = false;
      continue;
    }
    fields[i] = WireField{p, end, true};
    p += end + 1;
    // A tag cut short stops at the terminator, so the next field comes out empty but still
    // present.
    if (i < taggedFields) p = skipBytes(p, 2);
  }
}
