/*
 * Checks the lookups that read server names, map names and job numbers from ini tables, using real
 * files in a temporary directory. The fixture points the process-wide settingsPath and
 * relayOptions at those files and restores both afterwards. Names and keys are fetched through
 * lookUp(), which also checks that a lookup stays inside its field and terminates it. Some tests
 * then change a file, a path or a section and expect the next lookup to follow. The last two hold
 * settingsNameTables against unlistedNameTables and against the listed values.
 */
#include "config/name_tables.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "relay/client.h"
#include "support/settings_path.h"
#include "support/text.h"
#include "test_files.h"

namespace {

// [CharServers] and [JobClass] each hold both directions, name to key and key to name, in one
// section. The long values are sized around the cuts: FullKey has exactly 14 letters, while CutKey
// has 13 and a two-byte character, 15 bytes, so a plain cut at 14 would split 剣. CutName does the
// same at 23 bytes with 22 letters before 剣.
const char kSettings[] =
    "[set]\r\n"
    "port=5963\r\n"
    "[CharServers]\r\n"
    "Chaos=cha\r\n"
    "cha=Chaos\r\n"
    "カオス=kao\r\n"
    "FullKey=abcdefghijklmn\r\n"
    "LongKey=abcdefghijklmnopqrstuvwxyz\r\n"
    "CutKey=abcdefghijklm剣\r\n"
    "LongName=abcdefghijklmnopqrstuvwxyz\r\n"
    "CutName=abcdefghijklmnopqrstuv剣\r\n"
    // A value that ends in half a character of its own.
    "HalfKey=abc\x83\r\n"
    "[JobClass]\r\n"
    "剣=1\r\n"
    "騎=7\r\n"
    "弓=-3\r\n"
    "謎=abc\r\n"
    "1=剣\r\n"
    "7=騎士\r\n"
    "8=a剣\r\n"
    "-1=無\r\n"
    "-2147483648=極\r\n"
    "2147483647=頂\r\n";

// [other] gives prontera a different value and leaves geffen out, so a result tells which section
// was read.
const char kMapToLocal[] =
    "[main]\r\n"
    "prontera=プロンテラ\r\n"
    "geffen=ゲフェン\r\n"
    "long=abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghij剣\r\n"
    "[other]\r\n"
    "prontera=首都\r\n";

// 長い has 36 letters and is cut to 31. 切れる has 30 letters and then 剣, 32 bytes, so a cut at 31
// would fall inside the character and only the 30 letters may remain.
const char kLocalToMap[] =
    "[sec]\r\n"
    "プロンテラ=prontera\r\n"
    "ゲフェン=geffen\r\n"
    "長い=abcdefghijklmnopqrstuvwxyz0123456789\r\n"
    "切れる=abcdefghijklmnopqrstuvwxyz0123剣\r\n"
    "[alt]\r\n"
    "プロンテラ=prt_fild01\r\n";

// Real tables in a directory of their own; the process-wide settings path and
// relay options point at them for the test and are put back afterwards.
class NameTableLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both copies are taken before anything is changed, since TearDown puts back whatever they
    // hold.
    std::memcpy(savedSettingsPath_, settingsPath, sizeof settingsPath);
    savedOptions_ = relayOptions;
    writeFile(dir_.path("kestro.ini"), kSettings);
    writeFile(dir_.path("map2local.ini"), kMapToLocal);
    writeFile(dir_.path("local2map.ini"), kLocalToMap);
    setText(settingsPath, sizeof settingsPath, dir_.path("kestro.ini"));
    setText(relayOptions.mapToLocalPath, kMapPathSize, dir_.path("map2local.ini"));
    setText(relayOptions.mapToLocalSection, kMapSectionSize, "main");
    setText(relayOptions.localToMapPath, kMapPathSize, dir_.path("local2map.ini"));
    setText(relayOptions.localToMapSection, kMapSectionSize, "sec");
  }
  // Google Test calls this even after a fatal failure in SetUp or in the test, so the changed
  // globals do not reach the next test.
  void TearDown() override {
    std::memcpy(settingsPath, savedSettingsPath_, sizeof settingsPath);
    relayOptions = savedOptions_;
  }

  static void setText(char* field, size_t width, const std::string& text) {
    // Strictly less, because the copy below takes the terminating zero too. A failed ASSERT leaves
    // only this helper: the field keeps its old text and the caller goes on.
    ASSERT_LT(text.size(), width) << text;
    std::memcpy(field, text.c_str(), text.size() + 1);
  }

  TempDir dir_;

 private:
  char savedSettingsPath_[kSettingsPathSize];
  RelayOptions savedOptions_;
};

using TextLookup = void (*)(const char*, char*, int);

// The result of one text lookup into a field of `width` bytes. Bytes after
// the field are watched: a lookup must never write there.
std::string lookUp(TextLookup lookup, const char* input, int width) {
  // width must not be above 128, the size of this buffer. The '#' filling shows afterwards which
  // bytes were left alone. Faults come back as marker texts rather than failing here, so the
  // caller's comparison reports them together with the name of its row.
  char out[128];
  std::memset(out, '#', sizeof out);
  lookup(input, out, width);
  for (size_t i = static_cast<size_t>(width); i < sizeof out; ++i)
    if (out[i] != '#') return "<wrote past the field>";
  // Has to come before the return, which reads out up to its first zero.
  if (std::memchr(out, '\0', static_cast<size_t>(width)) == nullptr) return "<not terminated>";
  return out;
}

struct TextCase {
  const char* name;
  TextLookup lookup;
  std::string input;
  int width;
  std::string expected;
};

// What an unlisted input gives depends on the lookup: a server key and an official map name come
// back empty, a server name as "?server?", and a local map name as the input itself. That last
// default is cut like a listed value: 62 letters and 剣 come back as the 62 letters. Widths count
// the terminating zero, so the server key's 14 bytes of text need a field of 15.
const TextCase kTextCases[] = {
    {"server key", lookupServerKey, "Chaos", kServerKeySize, "cha"},
    {"server key of a Japanese name", lookupServerKey, "カオス", kServerKeySize, "kao"},
    {"server key, any letter case", lookupServerKey, "CHAOS", kServerKeySize, "cha"},
    {"unlisted server name gives no key", lookupServerKey, "Nowhere", kServerKeySize, ""},
    {"empty server name gives no key", lookupServerKey, "", kServerKeySize, ""},
    {"server key filling its field", lookupServerKey, "FullKey", kServerKeySize, "abcdefghijklmn"},
    {"long server key cut to 14 bytes", lookupServerKey, "LongKey", kServerKeySize,
     "abcdefghijklmn"},
    {"server key cut before a lead byte", lookupServerKey, "CutKey", kServerKeySize,
     "abcdefghijklm"},
    {"server name", lookupServerName, "cha", kServerNameSize, "Chaos"},
    {"unlisted server key", lookupServerName, "xyz", kServerNameSize, "?server?"},
    {"empty server key", lookupServerName, "", kServerNameSize, "?server?"},
    {"long server name cut to 23 bytes", lookupServerName, "LongName", kServerNameSize,
     "abcdefghijklmnopqrstuvw"},
    {"server name cut before a lead byte", lookupServerName, "CutName", kServerNameSize,
     "abcdefghijklmnopqrstuv"},
    {"local map name", lookupMapLocalName, "prontera", kMapLocalNameSize, "プロンテラ"},
    {"local map name, any letter case", lookupMapLocalName, "PronTera", kMapLocalNameSize,
     "プロンテラ"},
    {"unlisted official name is its own local name", lookupMapLocalName, "payon", kMapLocalNameSize,
     "payon"},
    {"empty official name", lookupMapLocalName, "", kMapLocalNameSize, ""},
    {"local map name cut before a lead byte", lookupMapLocalName, "long", kMapLocalNameSize,
     "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghij"},
    {"unlisted long official name cut as default", lookupMapLocalName, std::string(62, 'p') + "剣",
     kMapLocalNameSize, std::string(62, 'p')},
    {"official map name", lookupMapName, "ゲフェン", kMapNameSize, "geffen"},
    {"unlisted local name gives no official name", lookupMapName, "謎の町", kMapNameSize, ""},
    {"long official name cut to 31 bytes", lookupMapName, "長い", kMapNameSize,
     "abcdefghijklmnopqrstuvwxyz01234"},
    {"official name cut before a lead byte", lookupMapName, "切れる", kMapNameSize,
     "abcdefghijklmnopqrstuvwxyz0123"},
};

TEST_F(NameTableLookups, TextLookupsGiveTheListedValueOrTheDefault) {
  for (const TextCase& row : kTextCases)
    EXPECT_EQ(visible(row.expected), visible(lookUp(row.lookup, row.input.c_str(), row.width)))
        << row.name;
}

// A table value that itself ends in a lone first byte. How the platform's
// profile functions decode such a byte is theirs (Wine puts a middle dot in
// its place); a lookup result never keeps it as the last byte.
TEST_F(NameTableLookups, ResultNeverEndsInHalfACharacter) {
  std::string result = lookUp(lookupServerKey, "HalfKey", kServerKeySize);
  // Only the first three bytes are fixed; what follows them depends on the platform.
  EXPECT_EQ("abc", result.substr(0, 3)) << visible(result);
  ASSERT_FALSE(result.empty());
  int position = 0;
  bool halfAtEnd = false;
  // Walks from the start, character by character, because the second byte of a Shift-JIS character
  // can have a value that is also a lead byte; the last byte alone would not tell. For "abc" the
  // position goes 0, 1, 2, 3 and no lead byte is met. For "abc\x83" the byte at 3 is a lead byte
  // with nothing after it, which sets halfAtEnd.
  while (position < static_cast<int>(result.size())) {
    bool lead = isShiftJisLeadByte(static_cast<unsigned char>(result[position]));
    if (lead && position + 1 == static_cast<int>(result.size())) halfAtEnd = true;
    position += lead ? 2 : 1;
  }
  EXPECT_FALSE(halfAtEnd) << visible(result);
}

struct JobIdCase {
  const char* name;
  const char* jobShort;
  int expected;
};

// 謎謎 is not listed although 謎 is, so the whole text has to match a key. An unlisted key and a
// value without a number both give 0.
const JobIdCase kJobIdCases[] = {
    {"listed", "剣", 1},     {"other listed", "騎", 7}, {"negative", "弓", -3},
    {"unlisted", "謎謎", 0}, {"empty", "", 0},          {"value that is not a number", "謎", 0},
};

TEST_F(NameTableLookups, JobIdIsTheListedNumberOrZero) {
  for (const JobIdCase& row : kJobIdCases)
    EXPECT_EQ(row.expected, lookupJobId(row.jobShort)) << row.name;
}

struct JobShortCase {
  const char* name;
  int jobId;
  const char* expected;
};

// The lookup gets three bytes, so two remain for text. 騎士 takes four and keeps 騎; "a剣" takes
// three, and since its second byte would be half of 剣, only "a" is left. INT_MIN gives the longest
// key, 11 characters with the minus. Numbers that are not listed give 職.
const JobShortCase kJobShortCases[] = {
    {"listed", 1, "剣"},
    {"two characters keep the first", 7, "騎"},
    {"never half a character", 8, "a"},
    {"negative number with its minus", -1, "無"},
    {"most negative number", INT_MIN, "極"},
    {"largest number", INT_MAX, "頂"},
    {"unlisted", 99, "職"},
    {"zero unlisted", 0, "職"},
};

TEST_F(NameTableLookups, JobShortIsLookedUpUnderTheDecimalNumber) {
  for (const JobShortCase& row : kJobShortCases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    // The field is four bytes; the lookup is given three of them.
    lookupJobShort(row.jobId, out, kJobShortSize - 1);
    // The byte just past the three given must still be the filling, and the terminating zero must
    // lie within those three.
    EXPECT_EQ('#', out[3]) << row.name;
    EXPECT_NE(nullptr, std::memchr(out, '\0', 3)) << row.name;
    EXPECT_EQ(visible(row.expected), visible(out)) << row.name;
  }
}

TEST_F(NameTableLookups, MapTablesAreReadFromTheChosenSection) {
  setText(relayOptions.mapToLocalSection, kMapSectionSize, "other");
  EXPECT_EQ(visible("首都"), visible(lookUp(lookupMapLocalName, "prontera", kMapLocalNameSize)));
  // [other] has no geffen, so the name comes back unchanged; ゲフェン here would mean [main] was still
  // being read.
  EXPECT_EQ("geffen", lookUp(lookupMapLocalName, "geffen", kMapLocalNameSize));
  // The table spells this section [alt], so the row also shows that letter case does not matter in
  // section names.
  setText(relayOptions.localToMapSection, kMapSectionSize, "ALT");
  EXPECT_EQ("prt_fild01", lookUp(lookupMapName, "プロンテラ", kMapNameSize));
  // A section that does not exist acts like an unlisted name and does not fall back to another
  // section.
  setText(relayOptions.localToMapSection, kMapSectionSize, "none");
  EXPECT_EQ("", lookUp(lookupMapName, "プロンテラ", kMapNameSize));
}

// Nothing is cached: a table changed between two lookups, or a path or a
// section changed in the options, is seen by the next lookup.
TEST_F(NameTableLookups, EveryLookupReadsTheTablesAsTheyAreNow) {
  // These first lookups matter: a cache could only give a stale answer below if the same inputs
  // had been looked up before the files change.
  EXPECT_EQ("prontera", lookUp(lookupMapName, "プロンテラ", kMapNameSize));
  EXPECT_EQ("cha", lookUp(lookupServerKey, "Chaos", kServerKeySize));
  EXPECT_EQ(1, lookupJobId("剣"));

  writeFile(dir_.path("local2map.ini"), "[sec]\r\nプロンテラ=prontera_new\r\n");
  writeFile(dir_.path("kestro.ini"), "[CharServers]\r\nChaos=chs\r\n[JobClass]\r\n剣=11\r\n");
  EXPECT_EQ("prontera_new", lookUp(lookupMapName, "プロンテラ", kMapNameSize));
  EXPECT_EQ("chs", lookUp(lookupServerKey, "Chaos", kServerKeySize));
  EXPECT_EQ(11, lookupJobId("剣"));

  writeFile(dir_.path("other.ini"), "[x]\r\nprontera=別の名前\r\n");
  // Path and section change together, since the new file has only [x]. 別の名前 stands in no other
  // table, so it can come only from this file.
  setText(relayOptions.mapToLocalPath, kMapPathSize, dir_.path("other.ini"));
  setText(relayOptions.mapToLocalSection, kMapSectionSize, "x");
  EXPECT_EQ(visible("別の名前"),
            visible(lookUp(lookupMapLocalName, "prontera", kMapLocalNameSize)));
}

TEST_F(NameTableLookups, MissingTablesGiveTheDefaults) {
  setText(settingsPath, sizeof settingsPath, dir_.path("absent.ini"));
  // Two ways of having no table are covered: an empty path here, and paths to files that do not
  // exist for the settings and the other map table.
  relayOptions.mapToLocalPath[0] = '\0';
  setText(relayOptions.localToMapPath, kMapPathSize, dir_.path("absent-map.ini"));
  EXPECT_EQ("", lookUp(lookupServerKey, "Chaos", kServerKeySize));
  EXPECT_EQ("?server?", lookUp(lookupServerName, "cha", kServerNameSize));
  EXPECT_EQ(0, lookupJobId("剣"));
  // The whole field has four bytes, but the lookup is told three, as in the job abbreviation test
  // above.
  char jobShort[kJobShortSize];
  lookupJobShort(1, jobShort, kJobShortSize - 1);
  EXPECT_EQ(visible("職"), visible(jobShort));
  EXPECT_EQ("prontera", lookUp(lookupMapLocalName, "prontera", kMapLocalNameSize));
  EXPECT_EQ("", lookUp(lookupMapName, "プロンテラ", kMapNameSize));
}

// Until the program hands the relay the settings' tables it reads with the
// unlisted ones, which must give what tables that list nothing give, cut the
// same way.
TEST_F(NameTableLookups, UnlistedTablesGiveWhatMissingTablesGive) {
  setText(settingsPath, sizeof settingsPath, dir_.path("absent.ini"));
  relayOptions.mapToLocalPath[0] = '\0';
  setText(relayOptions.localToMapPath, kMapPathSize, dir_.path("absent-map.ini"));
  const NameTables& real = settingsNameTables;
  const NameTables& none = unlistedNameTables;
  struct Case {
    const char* name;
    const char* input;
    int size;
  };
  // プロンテラ is 10 bytes in Shift-JIS. A field of 7 leaves 6 for text, which is three whole
  // characters; a field of 6 leaves 5, which ends inside the third, so only two fit. The sizes go
  // to all four text lookups, so "?server?" is cut by them as well.
  const Case cases[] = {
      {"ascii", "prontera", kMapLocalNameSize},
      {"double-byte", "プロンテラ", kMapLocalNameSize},
      {"cut between characters", "プロンテラ", 7},
      {"cut inside a character", "プロンテラ", 6},
      {"empty", "", kMapLocalNameSize},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(visible(lookUp(real.serverKey, row.input, row.size)),
              visible(lookUp(none.serverKey, row.input, row.size))) << row.name;
    EXPECT_EQ(visible(lookUp(real.serverName, row.input, row.size)),
              visible(lookUp(none.serverName, row.input, row.size))) << row.name;
    EXPECT_EQ(visible(lookUp(real.mapLocalName, row.input, row.size)),
              visible(lookUp(none.mapLocalName, row.input, row.size))) << row.name;
    EXPECT_EQ(visible(lookUp(real.mapName, row.input, row.size)),
              visible(lookUp(none.mapName, row.input, row.size))) << row.name;
    EXPECT_EQ(real.jobId(row.input), none.jobId(row.input)) << row.name;
  }
  // 職 takes two bytes: a field of 3 holds it whole, 2 would leave room for only half of it, and 1
  // has room for the terminating zero alone.
  for (int size : {kJobShortSize - 1, 2, 1}) {
    // The two fields start with different texts, so if neither function wrote anything the
    // comparison would fail instead of passing.
    char expected[kJobShortSize] = "x";
    char actual[kJobShortSize] = "y";
    real.jobShort(1, expected, size);
    none.jobShort(1, actual, size);
    EXPECT_EQ(visible(expected), visible(actual)) << "job abbreviation in " << size << " bytes";
  }
}

TEST_F(NameTableLookups, SettingsTablesAreTheSixLookups) {
  // The two map lookups have the same signature, so the compiler would accept them swapped.
  // "geffen" would then be searched for in the local-to-official table, which has no such key, and
  // come back empty instead of as ゲフェン.
  const NameTables& t = settingsNameTables;
  EXPECT_EQ("cha", lookUp(t.serverKey, "Chaos", kServerKeySize));
  EXPECT_EQ("Chaos", lookUp(t.serverName, "cha", kServerNameSize));
  EXPECT_EQ(7, t.jobId("騎"));
  char jobShort[kJobShortSize];
  t.jobShort(-1, jobShort, kJobShortSize - 1);
  EXPECT_EQ(visible("無"), visible(jobShort));
  EXPECT_EQ(visible("ゲフェン"), visible(lookUp(t.mapLocalName, "geffen", kMapLocalNameSize)));
  EXPECT_EQ("geffen", lookUp(t.mapName, "ゲフェン", kMapNameSize));
}

}  // namespace
