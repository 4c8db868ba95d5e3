// Reading the relay's messages off a client's stream with each family's
// framing, and checking that each one is whole: RO-GPS and AcoNavi messages
// end in \x02, a RagPos message carries its length, and the baseline server's
// messages carry a header of their own.
#pragma once

#include <cstddef>
#include <string>

enum MessageForm {
  kFormRoGps = 1,
  kFormRagPos = 2,
  kFormAcoNavi = 3,
  kFormBaseline = 4,
};

// The baseline server's message: "KBL", the body length in 8 digits, the
// entry count in 6 digits, then the body (the clients' reports, one fixed
// slot each).
constexpr size_t kBaselineHeaderSize = 17;

struct MessageFacts {
  size_t length = 0;     // bytes of the whole message
  int entries = 0;       // entries found in it
  int countField = -1;   // the count the message states (-1: its form has none)
  bool wellFormed = false;
};

enum TakeResult {
  kTakeIncomplete,  // more bytes are needed
  kTakeMessage,     // one message at the start of the data; facts filled in
  kTakeMalformed,   // the data cannot be the start of a message of that form
};

// Looks for one whole message at the start of data. With `strict`, the
// entries are also counted from the separators of every field (valid only
// when every report carries the full field set, as the load tool's do) and
// must agree with the count the message states, and no lead byte of a
// double-byte character may stand right before a separator.
TakeResult takeMessage(MessageForm form, const char* data, size_t size, bool strict,
                       MessageFacts& facts);

// The bytes of the whole message at the start of data by the form's framing
// alone, whatever its fields say: a RagPos message's length, up to the first
// \x02 for the others (RO-GPS, and AcoNavi, whose raw reports end in it
// too); 0 while the message has not all come. Every byte after "L=" up to
// the \x01 is taken for the length, as far as it reads as a number.
size_t framedLength(MessageForm form, const char* data, size_t size);

// A character id as a message of that form lists it: quoted in RO-GPS, as
// its I= field in RagPos, after the unknown server's name in AcoNavi.
std::string listedId(MessageForm form, const std::string& id);

// The whole message as the baseline server lays it out.
std::string baselineHeader(size_t bodyLength, int count);
