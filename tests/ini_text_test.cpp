// Linux only: the INI text as our own settings-file services parse and edit
// it, without any file. The same rules, read through files, are held against
// KERNEL32 in profile_test.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/posix/ini_text.h"
#include "test_files.h"

namespace {

// Checks INI parsing, lookup, value reading and editing on strings held in memory. Text goes
// through splitIniLines first, since the find and value functions work on the lines it fills in,
// while the edit test hands raw text to withIniValue and compares the whole result. Each test
// walks a table of rows and prints the row on failure, so a new rule is usually one more row.
// Names may hold double-byte characters whose second byte looks like ASCII, and several tables
// guard that.
IniText parsed(const std::string& bytes) {
  IniText ini;
  ini.bytes = bytes;
  splitIniLines(ini);
  return ini;
}

// One line as the test writes it down: its kind, name, value and whether it
// holds '='.
std::string describe(const IniLine& line) {
  // hasValue tells "empty=" from "novalue": without it both would be described by the name alone,
  // and a lost '=' would go unnoticed.
  switch (line.kind) {
    case IniLineKind::Blank:
      return "blank";
    case IniLineKind::Section:
      return "[" + std::string(line.name) + "]";
    case IniLineKind::Entry:
      return std::string(line.name) + (line.hasValue ? "=" + std::string(line.value) : "");
  }
  return "?";
}

TEST(IniTextLines, EachLineIsReadForWhatItIs) {
  struct Row {
    const char* name;
    std::string text;
    std::string line;  // the first line, described
  };
  // 0x5D is ']' in ASCII, but after the lead byte 0x83 it is half of a character, so "[\x83\x5D"
  // has no closing bracket and is an entry. Trimming works on single bytes and takes \v, \f and
  // 0x1A as well as space and tab, yet leaves the double-byte space 81 40 alone.
  const Row rows[] = {
      {"a section", "[set]", "[set]"},
      {"blanks inside the brackets go", "[  set \t]", "[set]"},
      {"what follows the bracket is not the name", "[after]junk", "[after]"},
      {"the last bracket closes", "[a]b]", "[a]b]"},
      {"no closing bracket: an entry", "[broken", "[broken"},
      {"a bracket as a second byte does not close", "[\x83\x5D", "[\x83\x5D"},
      {"a bracket after a second-byte bracket closes", "[\x83\x5D]", "[\x83\x5D]"},
      {"an entry", "port=5963", "port=5963"},
      {"blanks around name and value go", " \tport \v=\f 5963 \x1A", "port=5963"},
      {"blanks inside stay", "two words=a  b", "two words=a  b"},
      {"an ideographic space is no blank", "x=\x81\x40v\x81\x40", "x=\x81\x40v\x81\x40"},
      {"the first '=' splits", "a=b=c", "a=b=c"},
      {"an empty value", "empty=", "empty="},
      {"no '='", "novalue", "novalue"},
      {"only blanks", " \t ", "blank"},
      {"a comment is an entry", "; note", "; note"},
  };
  for (const Row& row : rows) {
    IniText ini = parsed(row.text);
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_EQ(1u, ini.lines.size()) << row.name;
    EXPECT_EQ(visible(row.line), visible(describe(ini.lines[0]))) << row.name;
  }
}

TEST(IniTextLines, LinesEndAtCrLfLfOrALoneCr) {
  struct Row {
    const char* name;
    std::string text;
    std::string lines;  // every line, described, with '|' after each
  };
  // A break ends a line and does not open another, so "[a]\r\nx=1\r\n" gives two lines and no
  // blank third. In "[a]\n\rx=1" the LF ends the section line and the CR then ends an empty one.
  const Row rows[] = {
      {"CR LF", "[a]\r\nx=1\r\n", "[a]|x=1|"},
      {"LF", "[a]\nx=1\n", "[a]|x=1|"},
      {"a lone CR", "[a]\rx=1\r", "[a]|x=1|"},
      {"LF CR is two breaks", "[a]\n\rx=1", "[a]|blank|x=1|"},
      {"no final break", "[a]\r\nx=1", "[a]|x=1|"},
      {"empty text", "", ""},
  };
  for (const Row& row : rows) {
    std::string described;
    // The loop's reference to the lines member keeps the whole temporary IniText alive until the
    // loop ends. The '|' after each line makes one comparison cover both their number and their
    // order.
    for (const IniLine& line : parsed(row.text).lines) described += describe(line) + "|";
    EXPECT_EQ(visible(row.lines), visible(described)) << row.name;
  }
}

TEST(IniTextNames, AsciiLettersMatchRegardlessOfCaseAndNothingElse) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // 0x41 and 0x61 differ just as 'A' and 'a' do, so folding byte by byte would wrongly make the
  // two kana equal. Names are compared as given: "port " keeps its blank and does not match.
  const Row rows[] = {
      {"Set", "sET", true},
      {"port", "port ", false},
      {"x1", "X1", true},
      // ア (83 41) and ヂ (83 61): the second bytes are 'A' and 'a'.
      {"\x83\x41", "\x83\x61", false},
      {"\x83\x41", "\x83\x41", true},
      {"a\x83\x41", "A\x83\x41", true},
      {"", "", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.equal, iniNamesEqual(row.a, row.b)) << visible(row.a) << " / " << visible(row.b);
  // Folding lowers SET and X but keeps the 0x41 that follows the lead byte 0x83.
  EXPECT_EQ("set\x83\x41x", foldedIniName("SET\x83\x41X"));
}

TEST(IniTextFind, TheFirstSectionAndTheFirstKeyInItAreFound) {
  const IniText ini = parsed(
      "[set]\r\nport=1\r\nPORT=2\r\n[other]\r\nlater=3\r\n[SET]\r\nsecond=4\r\n");
  // Lines count from 0 and headings count too: [set] is 0, port=1 is 1, [other] is 3, later=3 is 4
  // and the second [SET] is 5.
  struct Row {
    const char* section;
    const char* key;
    int line;  // -1: not found
  };
  const Row rows[] = {
      {"set", "port", 1},   {"Set", "Port", 1},   {"other", "later", 4},
      {"set", "later", -1}, {"set", "second", -1},  // only the first [set] is searched
      {"none", "port", -1},
  };
  for (const Row& row : rows) {
    int section = findIniSection(ini, row.section);
    // The key search starts from the section just found, so a negative result must not be passed
    // on.
    int line = section < 0 ? -1 : findIniKey(ini, section, row.key);
    EXPECT_EQ(row.line, line) << row.section << "/" << row.key;
  }
}

TEST(IniTextValues, OnePairOfQuotesGoesAndAZeroByteEnds) {
  struct Row {
    std::string line;
    std::string value;
  };
  // A lone quote is both first and last byte but no pair, so it stays; four quotes lose just the
  // outer two. The explicit length 5 carries the zero byte into the string, where a plain literal
  // would end at "ab".
  const Row rows[] = {
      {"q=\"a b\"", "a b"},
      {"q='x y'", "x y"},
      {"q=\"", "\""},
      {"q=\"open", "\"open"},
      {"q=\"mixed'", "\"mixed'"},
      {"q=\"\"\"\"", "\"\""},
      {"q=" + std::string("ab\0cd", 5), "ab"},
      {"q", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(visible(row.value), visible(std::string(iniValueOf(parsed(row.line).lines[0]))))
        << visible(row.line);
}

TEST(IniTextIntegers, ReadAsTheWindowsFunctionsReadThem) {
  struct Row {
    const char* text;
    int32_t value;
  };
  // Reading stops at the first character that is no digit of the base: "0b102" reads binary 10,
  // which is 2. Results wrap at 32 bits, so 4294967297 (2^32 + 1) gives 1 and 2147483648 (2^31)
  // gives INT32_MIN. A digit must follow the sign directly, and quotes are not removed here, so
  // "\"9\"" gives 0.
  const Row rows[] = {
      {"42", 42},          {"-5", -5},          {"+5", 5},
      {"12abc", 12},       {"abc", 0},          {"", 0},
      {"  7", 7},          {"- 7", 0},          {"4294967297", 1},
      {"0x10", 16},        {"0XfF", 255},       {"0o17", 15},
      {"0b101", 5},        {"0b102", 2},        {"-0x10", -16},
      {"\"9\"", 0},        {"2147483648", INT32_MIN},
  };
  for (const Row& row : rows) EXPECT_EQ(row.value, iniInteger(row.text)) << row.text;
}

// Every other byte stays; lines added end as the text's own do, so a file
// kept with LF only (as Linux editors keep it) does not come back with mixed
// line ends.
TEST(IniTextEdit, OneValueIsSetAndEveryOtherByteStays) {
  struct Row {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    std::string after;  // with the value "7"
  };
  // The first break in the text sets the ending for added lines, even if later lines end
  // otherwise; text without a break gets CR LF. A last line without a break is given one before
  // anything is appended. A replaced entry is rewritten as name=value, which is why the blanks in
  // "  Port = 1 " vanish. The lengths 12 and 17 count the embedded zero byte, and differ by the 5
  // bytes of "y=7\r\n".
  const Row rows[] = {
      {"LF only, new key", "[set]\nport=5963\n", "set", "maxsocket",
       "[set]\nport=5963\nmaxsocket=7\n"},
      {"LF only, new section", "[set]\nport=5963\n", "detail", "rogps",
       "[set]\nport=5963\n[detail]\nrogps=7\n"},
      {"LF only, no final break", "[set]\nport=5963", "set", "maxsocket",
       "[set]\nport=5963\nmaxsocket=7\n"},
      {"LF only, new section after no final break", "[set]\nport=5963", "detail", "rogps",
       "[set]\nport=5963\n[detail]\nrogps=7\n"},
      {"LF only, value replaced", "[set]\nmaxsocket=5\nport=1\n", "set", "maxsocket",
       "[set]\nmaxsocket=7\nport=1\n"},
      {"CR LF", "[set]\r\nport=5963\r\n", "set", "maxsocket",
       "[set]\r\nport=5963\r\nmaxsocket=7\r\n"},
      {"CR only", "[set]\rport=5963\r", "set", "maxsocket", "[set]\rport=5963\rmaxsocket=7\r"},
      {"no break at all", "[set]", "set", "maxsocket", "[set]\r\nmaxsocket=7\r\n"},
      {"empty text", "", "set", "maxsocket", "[set]\r\nmaxsocket=7\r\n"},
      {"the first break decides", "[set]\nport=1\r\n", "detail", "rogps",
       "[set]\nport=1\r\n[detail]\nrogps=7\n"},
      {"the key keeps its spelling; blanks around it go", "[set]\r\n  Port = 1 \r\n", "SET",
       "port", "[set]\r\nPort=7\r\n"},
      {"only the first of two keys changes", "[set]\r\nx=1\r\nx=2\r\n", "set", "x",
       "[set]\r\nx=7\r\nx=2\r\n"},
      {"only the first of two sections", "[s]\r\na=1\r\n[t]\r\n[s]\r\nb=2\r\n", "s", "b",
       "[s]\r\na=1\r\nb=7\r\n[t]\r\n[s]\r\nb=2\r\n"},
      {"a new key goes before the blank lines that end the section",
       "[a]\r\nx=1\r\n\r\n\r\n[b]\r\n", "a", "y", "[a]\r\nx=1\r\ny=7\r\n\r\n\r\n[b]\r\n"},
      {"a new key in an empty section", "[a]\r\n\r\n[b]\r\n", "a", "y",
       "[a]\r\ny=7\r\n\r\n[b]\r\n"},
      {"a key that is not in its section is added there", "[a]\r\n[b]\r\nk=1\r\n", "a", "k",
       "[a]\r\nk=7\r\n[b]\r\nk=1\r\n"},
      {"a double-byte key with a second byte 'A'", "[s]\r\n\x83\x61=1\r\n", "s", "\x83\x41",
       "[s]\r\n\x83\x61=1\r\n\x83\x41=7\r\n"},
      {"a section with a bracket as a second byte", "[\x83\x5D]\r\nze=1\r\n", "\x83\x5D", "ze",
       "[\x83\x5D]\r\nze=7\r\n"},
      {"a zero byte elsewhere stays", std::string("[s]\r\nz=a\0b\r\n", 12), "s", "y",
       std::string("[s]\r\nz=a\0b\r\ny=7\r\n", 17)},
  };
  // Whole texts are compared, so a change to any byte outside the edited entry fails the row too.
  for (const Row& row : rows)
    EXPECT_EQ(visible(row.after), visible(withIniValue(row.before, row.section, row.key, "7")))
        << row.name;
}

}  // namespace
