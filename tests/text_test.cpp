/*
 * Pins down the exact results of the text helpers, mostly with tables of rows that one loop per
 * table runs through. The loops use EXPECT and print the row's name, so one failing row does not
 * hide the others. In the tables with a limit, -1 means up to the terminator and a positive limit
 * counts bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/text.h"

namespace {

struct DecimalCase {
  const char* name;
  const char* text;
  int limit;
  int expected;
};

// A space or minus is accepted while the value is still zero, so "0 5" gives 5 and "0-5" gives -5;
// after a nonzero value it makes the result 0. A second minus or another byte does the same.
// Values wrap at 32 bits: 4294967297 is 2^32 + 1 and gives 1.
const DecimalCase kDecimalCases[] = {
    {"plain", "42", -1, 42},
    {"leading spaces", "  42", -1, 42},
    {"negative", "-7", -1, -7},
    {"minus then space", "- 7", -1, -7},
    {"space after zero value", "0 5", -1, 5},
    {"trailing space", "5 ", -1, 0},
    {"two minus signs", "--5", -1, 0},
    {"trailing letter", "12a", -1, 0},
    {"plus sign", "+3", -1, 0},
    {"empty", "", -1, 0},
    {"limit cuts digits", "123", 2, 12},
    {"limit zero", "123", 0, 0},
    {"negative limit other than -1", "123", -2, 0},
    {"minus after digits", "1-2", -1, 0},
    {"minus after zero digit", "0-5", -1, -5},
    {"wraps past 32 bits", "4294967297", -1, 1},
    {"wraps to negative", "2147483648", -1, INT32_MIN},
    {"largest", "2147483647", -1, 2147483647},
    {"negative largest", "-2147483648", -1, INT32_MIN},
    {"double-byte text", "\x83\x41", -1, 0},
    {"lone minus", "-", -1, 0},
    {"only spaces", "   ", -1, 0},
};

TEST(ParseDecimal, ReadsByTheWalkRules) {
  for (const DecimalCase& row : kDecimalCases)
    EXPECT_EQ(row.expected, parseDecimal(row.text, row.limit)) << row.name;
}

TEST(ParseDecimal, PositiveLimitCountsATerminatorAsAnOtherByte) {
  const char text[] = {'4', '2', '\0', '7'};
  // Three bytes take in the terminator, which spoils the number as the letter in "12a" does; two
  // bytes end just before it.
  EXPECT_EQ(0, parseDecimal(text, 3));
  EXPECT_EQ(42, parseDecimal(text, 2));
}

struct EqualCase {
  const char* name;
  const char* a;
  const char* b;
  int limit;
  int expected;
};

// The limit shortens b only. With limit 3 "abcd" counts as "abc" and equals a; with limit 2 b
// counts as "ab", so a is the longer one and the result is 1.
const EqualCase kEqualCases[] = {
    {"equal, no limit", "abc", "abc", -1, 0},
    {"b longer, no limit", "abc", "abcd", -1, -1},
    {"b longer, limit to a", "abc", "abcd", 3, 0},
    {"empty a, limit 0", "", "anything", 0, 0},
    {"a longer", "abcd", "abc", -1, 1},
    {"a longer than limited b", "abc", "abc", 2, 1},
    {"first difference greater", "abd", "abc", -1, 1},
    {"first difference smaller", "abb", "abc", -1, -1},
    // Bytes compare as signed values: 0x83 is below 'A'.
    {"high byte is negative", "\x83", "A", -1, -1},
    {"ascii above high byte", "A", "\x83", -1, 1},
    {"letter case significant", "C:\\x\\", "c:\\x\\", 5, -1},
    {"limit beyond b", "ab", "ab", 10, 0},
};

TEST(EqualText, ComparesLengthsThenSignedBytes) {
  for (const EqualCase& row : kEqualCases)
    EXPECT_EQ(row.expected, equalText(row.a, row.b, row.limit)) << row.name;
}

struct FindCase {
  const char* name;
  const char* text;
  char c;
  int limit;
  int expected;
};

// The result is an index or -1. In "a,b" the comma is at index 1, so a limit of 1, which covers
// index 0 alone, misses it.
const FindCase kFindCases[] = {
    {"found, no limit", "a,b", ',', -1, 1},
    {"outside the limit", "a,b", ',', 1, -1},
    {"empty text", "", ',', -1, -1},
    {"limit zero", "a,b", 'a', 0, -1},
    {"other negative limit", "a,b", 'a', -5, -1},
    {"first of several", ",,", ',', -1, 0},
    {"absent", "abc", 'z', -1, -1},
    {"the terminator is not found with -1", "abc", '\0', -1, -1},
};

TEST(FindByte, FindsWithinTheLimit) {
  for (const FindCase& row : kFindCases)
    EXPECT_EQ(row.expected, findByte(row.text, row.c, row.limit)) << row.name;
}

TEST(FindByte, PositiveLimitLooksBeyondTheTerminator) {
  // Has no terminator at its end, so the limit of 4 is also the most that may be read.
  const char text[] = {'a', '\0', 'b', 'c'};
  EXPECT_EQ(2, findByte(text, 'b', 4));
  EXPECT_EQ(1, findByte(text, '\0', 4));
  EXPECT_EQ(-1, findByte(text, 'b', -1));
}

// spaces is the return value: the separators outside quotes in the whole line, whichever field is
// asked for.
struct FieldCase {
  const char* name;
  const char* line;
  int index;
  const char* expected;
  int spaces;
};

// Every space separates, so "one  two" has three fields, the middle one empty. Quotes are removed,
// and a space between them belongs to the field.
const FieldCase kFieldCases[] = {
    {"quoted path with a space", "\"C:\\my tools\\kestro.exe\" -x", 0, "C:\\my tools\\kestro.exe", 1},
    {"option after the path", "\"C:\\my tools\\kestro.exe\" -x", 1, "-x", 1},
    {"second name after two spaces", "one  two", 2, "two", 2},
    {"empty field between two spaces", "one  two", 1, "", 2},
    {"bare name", "kestro.exe", 0, "kestro.exe", 0},
    {"index beyond the fields", "a b", 5, "", 1},
    {"quotes in the middle are dropped", "ab\"c d\"e f", 0, "abc de", 1},
    {"empty line", "", 0, "", 0},
    {"leading space gives an empty field 0", " a", 0, "", 1},
};

TEST(CommandLineField, SplitsAtSpacesOutsideQuotes) {
  for (const FieldCase& row : kFieldCases) {
    char out[264];
    // The filling makes a missing terminator show, also where the expected field is empty.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(row.spaces, commandLineField(out, sizeof out, row.line, row.index)) << row.name;
    EXPECT_STREQ(row.expected, out) << row.name;
  }
}

TEST(CommandLineField, CutsALongFieldToTheBuffer) {
  std::string line(400, 'a');
  char out[264];
  commandLineField(out, sizeof out, line.c_str(), 0);
  // One of the 264 bytes is kept for the terminator.
  EXPECT_EQ(263u, std::strlen(out));
}

TEST(CommandLineField, NeverEndsACutFieldInAFirstByte) {
  // 262 ASCII bytes then ア (83 41): the cut at 263 bytes would split it.
  std::string line = std::string(262, 'a') + "\x83\x41" + "b";
  char out[264];
  commandLineField(out, sizeof out, line.c_str(), 0);
  // The character that does not fit is dropped whole, and the "b" after it does not move up into
  // the free byte.
  EXPECT_EQ(std::string(262, 'a'), out);
}

// width counts the terminator, so a width of 4 holds three bytes of text.
struct CutCase {
  const char* name;
  const char* text;
  int width;
  const char* expected;
};

// In "ab" followed by 83 41 the third byte would be half a character, so only "ab" stays; after a
// single "a" both bytes fit.
const CutCase kCutCases[] = {
    {"fits", "abc", 4, "abc"},
    {"cut ascii", "abcdef", 4, "abc"},
    {"cut before a double-byte character", "ab\x83\x41", 4, "ab"},
    {"double-byte character fits whole", "a\x83\x41z", 4, "a\x83\x41"},
    // ソ is 83 5C: its second byte is a backslash, and stays with it.
    {"second byte backslash", "\x83\x5C\x83\x5C", 4, "\x83\x5C"},
    {"width one", "abc", 1, ""},
    // A first byte with nothing after it would swallow what a writer appends.
    {"lone first byte at the end of a text that fits", "ab\x83", 8, "ab"},
};

struct DecimalTextCase {
  const char* name;
  long long value;
  const char* expected;
};

// The smallest values are written as a subtraction because their digits without the sign do not
// fit the type. They also catch a formatter that simply negates, which overflows there.
const DecimalTextCase kDecimalTextCases[] = {
    {"zero", 0, "0"},
    {"no value marker", -1, "-1"},
    {"largest 32-bit", 2147483647, "2147483647"},
    {"smallest 32-bit", -2147483647LL - 1, "-2147483648"},
    {"smallest 64-bit", -9223372036854775807LL - 1, "-9223372036854775808"},
};

TEST(FormatDecimal, WritesASignAndTheDigits) {
  for (const DecimalTextCase& row : kDecimalTextCases) {
    // The longest text, the smallest 64-bit value, takes 20 characters and a terminator.
    char out[24];
    EXPECT_EQ(static_cast<int>(std::strlen(row.expected)), formatDecimal(out, row.value)) << row.name;
    EXPECT_STREQ(row.expected, out) << row.name;
    // Starts with a character in place to show that appending keeps what is there.
    std::string appended = "x";
    appendDecimal(appended, row.value);
    EXPECT_EQ(std::string("x") + row.expected, appended) << row.name;
  }
}

TEST(CopyField, CutsOnACharacterBoundary) {
  for (const CutCase& row : kCutCases) {
    // Must be at least as large as the widest width in the table, which is 8.
    char out[16];
    copyField(out, row.width, row.text);
    EXPECT_STREQ(row.expected, out) << row.name;
  }
}

}  // namespace
