// The settings-file services. The same cases run against our Linux
// implementation and, under Wine, against the KERNEL32 profile functions; a
// case marked as one platform's says why.
#include <gtest/gtest.h>

#include <string>

#include "platform/profile.h"
#include "platform_test_support.h"
#include "test_files.h"

namespace {

// A file with the shapes the Windows functions treat in their own way.
const char kFixture[] =
    "; a comment line\r\n"
    "[set]\r\n"
    "  port =  5963  \r\n"
    "quoted=\"a b\"\r\n"
    "single='x y'\r\n"
    "lonequote=\"\r\n"
    "halfquoted=\"open\r\n"
    "novalue\r\n"
    "dup=first\r\n"
    "dup=second\r\n"
    "empty=\r\n"
    "ideographic=\x81\x40x\x81\x40\r\n"
    "tabbed=\tvalue\t\r\n"
    "two words=spaced key\r\n"
    "\r\n"
    "[ padded ]\r\n"
    "a=1\r\n"
    "[after]junk\r\n"
    "b=2\r\n"
    "[broken\r\n"
    "c=3\r\n"
    "[set]\r\n"
    "onlyinsecond=yes\r\n"
    "[Kana]\r\n"
    // ア is 83 41 and ヂ is 83 61: the second bytes are 'A' and 'a'.
    "\x83\x41=katakana a\r\n"
    "x=\x83\x41\r\n"
    // ソ is 83 5C, and ] is 5D as a second byte in 83 5D (ゼ).
    "[\x83\x5D]\r\n"
    "ze=section with a bracket byte\r\n"
    "[ints]\r\n"
    "plain=42\r\n"
    "negative=-5\r\n"
    "plus=+5\r\n"
    "trailing=12abc\r\n"
    "letters=abc\r\n"
    "empty=\r\n"
    "spaced=  7  \r\n"
    "signspace=- 7\r\n"
    "wraps=4294967297\r\n"
    "huge=99999999999999999999\r\n"
    "hex=0x10\r\n"
    "quoted=\"9\"\r\n";

struct TextCase {
  const char* name;
  const char* section;
  const char* key;
  const char* defaultText;
  int size;
  const char* expected;
};

const TextCase kTextCases[] = {
    {"blanks around key and value", "set", "port", "d", 64, "5963"},
    {"section and key in any letter case", "SET", "PORT", "d", 64, "5963"},
    {"blanks around the requested names", " set ", "  port ", "d", 64, "5963"},
    {"double quotes removed", "set", "quoted", "d", 64, "a b"},
    {"single quotes removed", "set", "single", "d", 64, "x y"},
    {"a lone quote stays", "set", "lonequote", "d", 64, "\""},
    {"an unclosed quote stays", "set", "halfquoted", "d", 64, "\"open"},
    {"a line without '=' is no value", "set", "novalue", "d", 64, "d"},
    {"the first of duplicate keys", "set", "dup", "d", 64, "first"},
    {"an empty value is empty, not the default", "set", "empty", "d", 64, ""},
    {"ideographic spaces are not blanks", "set", "ideographic", "d", 64, "\x81\x40x\x81\x40"},
    {"tabs are blanks", "set", "tabbed", "d", 64, "value"},
    {"a key with an inner space", "set", "two words", "d", 64, "spaced key"},
    {"missing key", "set", "nosuchkey", "fallback", 64, "fallback"},
    {"missing section", "nosuchsection", "port", "fallback", 64, "fallback"},
    {"default loses trailing blanks", "set", "nosuchkey", "  lead trail  ", 64, "  lead trail"},
    {"empty key name", "set", "", "d", 64, "d"},
    {"blanks inside brackets removed", "padded", "a", "d", 64, "1"},
    {"text after the bracket ignored", "after", "b", "d", 64, "2"},
    {"an unclosed bracket is no section", "broken", "c", "d", 64, "d"},
    {"only the first section of a name is searched", "set", "onlyinsecond", "d", 64, "d"},
    {"double-byte key", "kana", "\x83\x41", "d", 64, "katakana a"},
    {"second byte is never case-folded", "kana", "\x83\x61", "d", 64, "d"},
    {"second byte ] is not the closing bracket", "\x83\x5D", "ze", "d", 64,
     "section with a bracket byte"},
    {"cut to size - 1", "set", "port", "d", 3, "59"},
    {"size 1 gives empty", "set", "port", "d", 1, ""},
    {"default cut too", "set", "nosuchkey", "abcdef", 4, "abc"},
};

class ProfileRead : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(path_, kFixture); }
  TempDir dir_;
  std::string path_ = dir_.path("fixture.ini");
};

TEST_F(ProfileRead, TextFollowsTheWindowsRules) {
  for (const TextCase& row : kTextCases) {
    char out[64];
    int length =
        readProfileText(row.section, row.key, row.defaultText, out, row.size, path_.c_str());
    EXPECT_EQ(visible(row.expected), visible(out)) << row.name;
    EXPECT_EQ(static_cast<int>(std::string(row.expected).size()), length) << row.name;
  }
}

struct IntCase {
  const char* name;
  const char* key;
  int expected;
};

const IntCase kIntCases[] = {
    {"plain", "plain", 42},
    {"negative", "negative", -5},
    {"plus sign", "plus", 5},
    {"digits up to the first other byte", "trailing", 12},
    {"no digits reads 0", "letters", 0},
    {"empty value gives the default", "empty", -77},
    {"missing key gives the default", "missing", -77},
    {"blanks around the value", "spaced", 7},
    {"a blank after the sign ends the number", "signspace", 0},
    {"wraps at 32 bits", "wraps", 1},
    {"wraps repeatedly", "huge", 1661992959},
    {"hexadecimal with 0x", "hex", 16},
    {"quotes removed first", "quoted", 9},
};

TEST_F(ProfileRead, IntegerFollowsTheWindowsRules) {
  for (const IntCase& row : kIntCases)
    EXPECT_EQ(row.expected, readProfileInt("ints", row.key, -77, path_.c_str())) << row.name;
}

TEST(ProfileMissing, MissingFileGivesTheDefault) {
  TempDir dir;
  std::string path = dir.path("absent.ini");
  char out[16];
  EXPECT_EQ(3, readProfileText("set", "port", "abc", out, sizeof out, path.c_str()));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(5963, readProfileInt("set", "port", 5963, path.c_str()));
  EXPECT_FALSE(fileExists(path));
}

TEST(ProfileMissing, EmptyPathGivesTheDefault) {
  char out[16];
  readProfileText("set", "port", "abc", out, sizeof out, "");
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(12, readProfileInt("set", "port", 12, ""));
}

// Reads and writes through the services, compared by what they read back:
// Wine keeps the values but rewrites the whole file, so the layout is checked
// in the Linux-only cases further down.
class ProfileWrite : public ::testing::Test {
 protected:
  std::string read(const char* section, const char* key) {
    char out[256];
    readProfileText(section, key, "<missing>", out, sizeof out, path_.c_str());
    return out;
  }
  void write(const char* section, const char* key, const char* value) {
    writeProfileText(section, key, value, path_.c_str());
  }
  TempDir dir_;
  std::string path_ = dir_.path("settings.ini");
};

TEST_F(ProfileWrite, CreatesTheFileSectionAndKey) {
  write("set", "port", "5963");
  EXPECT_TRUE(fileExists(path_));
  EXPECT_EQ("5963", read("set", "port"));
  EXPECT_EQ(visible("[set]\r\nport=5963\r\n"), visible(readFile(path_)));
}

TEST_F(ProfileWrite, ReplacesAValueAndKeepsTheRest) {
  writeFile(path_, "[set]\r\nport=1\r\nmaxsocket=5\r\n[detail]\r\nrogps=1\r\n");
  write("set", "port", "2");
  EXPECT_EQ("2", read("set", "port"));
  EXPECT_EQ("5", read("set", "maxsocket"));
  EXPECT_EQ("1", read("detail", "rogps"));
}

TEST_F(ProfileWrite, AddsAKeyToAnExistingSection) {
  writeFile(path_, "[set]\r\nport=1\r\n[detail]\r\nrogps=1\r\n");
  write("set", "maxsocket", "9");
  EXPECT_EQ("9", read("set", "maxsocket"));
  EXPECT_EQ("1", read("set", "port"));
  EXPECT_EQ("<missing>", read("detail", "maxsocket"));
}

TEST_F(ProfileWrite, KeyNamesDifferingInCaseAreOneKey) {
  writeFile(path_, "[detail]\r\nMutualConect=0\r\n");
  write("DETAIL", "mutualconect", "1");
  EXPECT_EQ("1", read("detail", "MutualConect"));
  // One line, still under the spelling the file had.
  EXPECT_EQ(visible("[detail]\r\nMutualConect=1\r\n"), visible(readFile(path_)));
}

TEST_F(ProfileWrite, DoubleByteKeysAreNotCaseFolded) {
  write("kana", "\x83\x41", "a");
  write("kana", "\x83\x61", "di");
  EXPECT_EQ("a", read("kana", "\x83\x41"));
  EXPECT_EQ("di", read("kana", "\x83\x61"));
}

TEST_F(ProfileWrite, ValuesAreStoredByteForByte) {
  const char value[] = "\x83\x5C\x83\x50\x83\x62\x83\x67 [x] \\";
  write("set", "text", value);
  EXPECT_EQ(visible(value), visible(read("set", "text")));
}

TEST_F(ProfileWrite, AnEmptyValueIsWrittenAsEmpty) {
  write("detail", "MapToMapjpIni", "");
  EXPECT_EQ("", read("detail", "MapToMapjpIni"));
}

TEST_F(ProfileWrite, ReadsSeeChangesMadeFromOutside) {
  write("set", "port", "1");
  EXPECT_EQ("1", read("set", "port"));
  writeFile(path_, "[set]\r\nport=22\r\n");
  EXPECT_EQ("22", read("set", "port"));
  writeFile(path_, "[set]\r\nport=333\r\n");
  EXPECT_EQ(333, readProfileInt("set", "port", 0, path_.c_str()));
}

// Linux only: Wine's profile functions rewrite the whole file from what they
// parsed (blank lines and blanks around '=' are lost), while Windows itself
// and our implementation change only the line concerned.
const char kWineRewritesTheFile[] =
    "Linux only: under Wine the KERNEL32 profile functions rewrite the whole file";
TEST_F(ProfileWrite, LeavesEveryOtherLineAsItWas) {
  if (!ownProfileWriter()) GTEST_SKIP() << kWineRewritesTheFile;
  const std::string before =
      "; settings\r\n"
      "[set]\r\n"
      "port = 5963\r\n"
      "\r\n"
      "; detail below\r\n"
      "[detail]\r\n"
      "  rogps =1\r\n"
      "odd line without equals\r\n"
      "\r\n"
      "[CharServers]\r\n"
      "Loki=lo\r\n";
  writeFile(path_, before);
  write("detail", "rogps", "0");
  std::string expected = before;
  expected.replace(expected.find("  rogps =1"), 10, "rogps=0");
  EXPECT_EQ(visible(expected), visible(readFile(path_)));
}

TEST_F(ProfileWrite, PutsANewKeyAfterTheSectionsLastLine) {
  if (!ownProfileWriter()) GTEST_SKIP() << kWineRewritesTheFile;
  writeFile(path_, "[set]\r\nport=1\r\n\r\n[detail]\r\nrogps=1");
  write("set", "maxsocket", "5");
  write("detail", "ragpos", "1");
  EXPECT_EQ(visible("[set]\r\nport=1\r\nmaxsocket=5\r\n\r\n[detail]\r\nrogps=1\r\nragpos=1\r\n"),
            visible(readFile(path_)));
}

TEST_F(ProfileWrite, AppendsANewSectionAtTheEnd) {
  if (!ownProfileWriter()) GTEST_SKIP() << kWineRewritesTheFile;
  writeFile(path_, "[set]\nport=1");
  write("detail", "rogps", "1");
  // Added lines end as the file's own do.
  EXPECT_EQ(visible("[set]\nport=1\n[detail]\nrogps=1\n"), visible(readFile(path_)));
}

TEST_F(ProfileWrite, TreatsLoneCarriageReturnsAndLineFeedsAsLineEnds) {
  if (!ownProfileWriter()) GTEST_SKIP() << kWineRewritesTheFile;
  writeFile(path_, "[set]\rport=1\n[detail]\r\nrogps=2\r\n");
  EXPECT_EQ("1", read("set", "port"));
  EXPECT_EQ("2", read("detail", "rogps"));
}

TEST_F(ProfileWrite, AZeroByteEndsAValue) {
  if (!ownProfileWriter()) GTEST_SKIP() << kWineRewritesTheFile;
  writeFile(path_, std::string("[t]\r\nk=ab\0cd\r\n", 14));
  char out[16];
  EXPECT_EQ(2, readProfileText("t", "k", "", out, sizeof out, path_.c_str()));
  EXPECT_STREQ("ab", out);
}

TEST_F(ProfileWrite, NeverCutsAResultInsideADoubleByteCharacter) {
  if (!ownProfileWriter()) GTEST_SKIP() << kWineRewritesTheFile;
  writeFile(path_, "[t]\r\nk=a\x83\x41z\r\n");
  char out[3];
  readProfileText("t", "k", "", out, sizeof out, path_.c_str());
  EXPECT_STREQ("a", out);
}

}  // namespace
