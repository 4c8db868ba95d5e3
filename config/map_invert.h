// Builds a local-to-official map table from an official-to-local one: every
// entry line has its key and value swapped, section lines are copied, and
// everything else (comments, lines without "=", blank lines) is dropped.
#pragma once

#include "support/result.h"

// The failure's message box (no icon, no owner).
inline constexpr char kInvertFailedText[] = "失敗しました";
inline constexpr char kInvertFailedCaption[] = "エラー";

// Lines are handled in two 256-byte working texts (the line, and the line to
// write with CR LF and its terminator), so a line of up to this many bytes
// can be written. A section or entry line that is longer fails the whole
// conversion: a cut name would be a different name, and a dropped section
// line would move its entries into the section before it. Lines that are
// dropped anyway may be of any length.
constexpr int kLongestInvertedLine = 253;

// Reads the source whole (creating it empty when missing) and writes the
// destination with CR LF line ends. Lines end at a CR; the byte after it is
// skipped whatever it is, so LF-only files are one line. The text ends at its
// first zero byte. The destination is written beside itself and then put in
// place in one step, so on any failure the old destination is left as it was;
// only where no file can be made beside it (a folder that cannot be written)
// is an existing destination rewritten in place.
// Returns kOk, or kErr after the message box: the same file as source and
// destination, a source that cannot be opened or read, a destination that
// cannot be written or replaced, or a line too long to be converted.
int invertMapTable(const char* destination, const char* source);
