// Byte-string helpers used by the report readers, the settings code and
// start-up in place of general library routines. Their exact rules (how a
// length limit works, what a number may look like) decide how wire fields are
// read. All of them work on bytes: a Shift-JIS double-byte character is two
// bytes to them.
#pragma once

#include <string>

// 0 when a equals b as limited, otherwise 1 or -1. The length taken for b is
// its length, but at most `limit` (a negative limit means no limit); the length
// of a is always its full length. Longer a gives 1, shorter a gives -1; equal
// lengths compare the bytes as signed values. With limit = strlen(a) the test
// reads "b begins with a".
int equalText(const char* a, const char* b, int limit);

// Position of the first byte equal to c among the first `limit` bytes of s, or
// -1. A limit of -1 means up to the terminator; any other limit <= 0 gives -1;
// a positive limit examines exactly that many bytes, also beyond a terminator.
int findByte(const char* s, char c, int limit);

// Signed 32-bit number read from the first `limit` bytes of s (-1: up to the
// terminator; other limits <= 0 give 0). Spaces are skipped and one minus sign
// is taken while the value is still 0; any byte other than a digit then ends
// the walk with the result 0. The arithmetic wraps; there is no overflow test.
int parseDecimal(const char* s, int limit);

// Copies field `index` (from 0) of a command line into out and returns the
// number of field-ending spaces in the whole line. A space outside double
// quotes ends a field; a double quote toggles the quoted state and is never
// copied. The field is cut to outSize - 1 bytes and always terminated.
int commandLineField(char* out, int outSize, const char* line, int index);

// Shift-JIS (code page 932) character structure, for cutting texts and for
// walking paths and INI lines without mistaking a second byte for syntax.
inline bool isShiftJisLeadByte(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
inline bool isShiftJisTrailByte(unsigned char b) {
  return b >= 0x40 && b <= 0xFC && b != 0x7F;
}
// Length in bytes of the character starting at s: 2 for a lead byte followed
// by a valid second byte, otherwise 1 (0 at the terminator).
inline int shiftJisCharLength(const char* s) {
  if (s[0] == '\0') return 0;
  if (isShiftJisLeadByte(static_cast<unsigned char>(s[0])) &&
      isShiftJisTrailByte(static_cast<unsigned char>(s[1])))
    return 2;
  return 1;
}

// The largest length <= min(length, maxLength) at which text can end without
// its last byte being the first byte of a double-byte character (one that was
// cut, or one that had no second byte to begin with).
int shiftJisCutLength(const char* text, int length, int maxLength);

// Writes value in decimal (a leading minus when negative) into out, which
// holds at least 21 bytes, and terminates it. Returns the number of digits
// and sign written.
int formatDecimal(char* out, long long value);

// Copies at most `length` bytes of src (stopping at its terminator) into a
// field of `width` bytes, terminator included, cutting on a character
// boundary. Returns the number of bytes copied.
int copyField(char* dst, int width, const char* src, int length = -1);

// Appends value in decimal (a leading minus when negative) to out.
void appendDecimal(std::string& out, long long value);
