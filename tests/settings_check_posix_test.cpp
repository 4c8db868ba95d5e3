// The Linux daemon's one rule for a settings file, at a start, a reload, the
// close and --check: what is no settings file at all, and what only a reload
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "message_box_watch.h"
#include "shell/posix/settings_check.h"
#include "test_files.h"

namespace {

TEST(SettingsCheck, DecimalNumbersAreSpacesAMinusAndDigitsOnly) {
  struct Row {
    const char* text;
    bool decimal;
  };
  const Row rows[] = {
      {"5963", true},  {"  42", true}, {"-7", true},   {"  -7", true}, {"007", true},
      {"", false},     {" ", false},   {"-", false},   {"abc", false}, {"12a", false},
      {"5 ", false},   {"5 9", false}, {"- 7", false}, {"--5", false}, {"+3", false},
      {"0x10", false}, {"1.5", false}, {"\t5", false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.decimal, isDecimalNumberText(row.text)) << row.text;
}

TEST(SettingsCheck, WhatIsNoSettingsFileFailsAStartAndAReload) {
  struct Row {
    const char* name;
    SettingsFileKind kind;
    std::string bytes;
    const char* reason;
  };
  const Row rows[] = {
      {"a folder", kSettingsFileNotRegular, "", kReasonNotRegular},
      {"unreadable", kSettingsFileUnreadable, "", kReasonUnreadable},
      {"over 16 MiB", kSettingsFileTooLarge, "", kReasonTooLarge},
      {"a zero byte", kSettingsFileRead, std::string("[set]\r\nport=5964\r\n\0", 20),
       kReasonZeroByte},
      {"a zero byte first", kSettingsFileRead, std::string("\0[set]", 6), kReasonZeroByte},
  };
  for (const Row& row : rows) {
    SettingsVerdict verdict = judgeSettingsFile(row.kind, row.bytes);
    EXPECT_EQ(kStartFails, verdict.start) << row.name;
    EXPECT_EQ(visible(row.reason), visible(verdict.startReason)) << row.name;
    EXPECT_FALSE(verdict.reloadTakes) << row.name;
    EXPECT_EQ(visible(row.reason), visible(verdict.reloadReason)) << row.name;
  }
}

TEST(SettingsCheck, AStartReadsWhatAReloadRefuses) {
  struct Row {
    const char* name;
    SettingsFileKind kind;
    const char* bytes;
    SettingsStart start;
    std::string reloadReason;  // empty: the reload takes it
  };
  const std::string notDecimal = "%sが10進の数ではありません";
  auto notDecimalFor = [&](const char* key) {
    std::string text = notDecimal;
    return text.replace(text.find("%s"), 2, key);
  };
  const Row rows[] = {
      {"missing", kSettingsFileMissing, "", kStartServesDefaults, kReasonMissing},
      {"empty", kSettingsFileRead, "", kStartServesDefaults, kReasonNoSetSection},
      {"comments only", kSettingsFileRead, "; nothing yet\r\n", kStartServesFile,
       kReasonNoSetSection},
      {"no [set]", kSettingsFileRead, "[detail]\r\nrogps=0\r\n", kStartServesFile,
       kReasonNoSetSection},
      {"[set] in other letters", kSettingsFileRead, "[ SET ]\r\nPort=5964\r\n", kStartServesFile,
       ""},
      {"an empty [set]", kSettingsFileRead, "[set]\n", kStartServesFile, ""},
      {"a full file", kSettingsFileRead, "[set]\r\nport=5964\r\nmaxsocket=-3\r\n[detail]\r\n",
       kStartServesFile, ""},
      {"quoted values", kSettingsFileRead, "[set]\r\nport=\"5964\"\r\nmaxsocket=' 9'\r\n",
       kStartServesFile, ""},
      {"a key without '='", kSettingsFileRead, "[set]\r\nport\r\n", kStartServesFile, ""},
      {"maxsocket=abc", kSettingsFileRead, "[set]\r\nmaxsocket=abc\r\n", kStartServesFile,
       notDecimalFor("maxsocket")},
      {"maxsocket empty", kSettingsFileRead, "[set]\r\nmaxsocket=\r\n", kStartServesFile,
       notDecimalFor("maxsocket")},
      {"port=0x1F", kSettingsFileRead, "[set]\r\nport=0x1F\r\n", kStartServesFile,
       notDecimalFor("port")},
      {"port with a blank inside", kSettingsFileRead, "[set]\r\nport=59 64\r\n", kStartServesFile,
       notDecimalFor("port")},
      {"port=0", kSettingsFileRead, "[set]\r\nport=0\r\n", kStartServesFile, kReasonPortRange},
      {"port=-1", kSettingsFileRead, "[set]\r\nport=-1\r\n", kStartServesFile, kReasonPortRange},
      {"port=65535", kSettingsFileRead, "[set]\r\nport=65535\r\n", kStartServesFile, ""},
      {"port=65536", kSettingsFileRead, "[set]\r\nport=65536\r\n", kStartServesFile,
       kReasonPortRange},
      {"port=70000", kSettingsFileRead, "[set]\r\nport=70000\r\n", kStartServesFile,
       kReasonPortRange},
      {"a port that wraps to 1", kSettingsFileRead, "[set]\r\nport=4294967297\r\n",
       kStartServesFile, kReasonPortRange},
      {"a port past what the integer reading sees", kSettingsFileRead,
       "[set]\r\nport=000000000000000000000000000005964\r\n", kStartServesFile, kReasonPortRange},
      // Only the first [set] counts, as for every reading of the file.
      {"a bad port in a second [set]", kSettingsFileRead,
       "[set]\r\nport=5964\r\n[set]\r\nport=0\r\n", kStartServesFile, ""},
      {"a bad port in another section", kSettingsFileRead, "[set]\r\n[detail]\r\nport=0\r\n",
       kStartServesFile, ""},
  };
  for (const Row& row : rows) {
    SettingsVerdict verdict = judgeSettingsFile(row.kind, row.bytes);
    EXPECT_EQ(row.start, verdict.start) << row.name;
    EXPECT_STREQ("", verdict.startReason) << row.name;
    EXPECT_EQ(row.reloadReason.empty(), verdict.reloadTakes) << row.name;
    EXPECT_EQ(visible(row.reloadReason), visible(verdict.reloadReason)) << row.name;
  }
}

// Names in [CharServers] and [JobClass] are matched byte for byte against
// what the tools send, in Shift-JIS: text of any other encoding never matches.
TEST(SettingsCheck, TableTextIsShiftJisAsCodePage932ReadsIt) {
  struct Row {
    const char* name;
    std::string text;
    bool shiftJis;       // keeps the lead and trail byte rules
    TableTextKind kind;  // what --check makes of it
  };
  const Row rows[] = {
      {"empty", "", true, kTableTextShiftJis},
      {"ASCII", "Chaos=ch", true, kTableTextShiftJis},
      {"control bytes and DEL", "a\tb\x7f", true, kTableTextShiftJis},
      {"half-width katakana", "\xb6\xb5\xbd=ka", true, kTableTextShiftJis},
      {"the edges of half-width katakana", "\xa1\xdf", true, kTableTextShiftJis},
      {"a two-byte job abbreviation", "\x8c\x95=1", true, kTableTextShiftJis},  // 剣
      {"its number first", "1=\x8c\x95", true, kTableTextShiftJis},
      {"the narrowest lead and trail bytes", "\x81\x40\x9f\x7e\xe0\x80\xfc\xfc", true,
       kTableTextShiftJis},
      {"a trail byte that is '\\'", "\x95\x5c", true, kTableTextShiftJis},               // 表
      {"Shift-JIS kana", "\x83\x6d\x81\x5b\x83\x72\x83\x58", true, kTableTextShiftJis},  // ノービス
      {"a lone lead byte at the end", "1=\x8c", false, kTableTextNotShiftJis},
      {"a lead byte before '='", "\x8c=1", false, kTableTextNotShiftJis},
      {"a trail byte below 0x40", "\x8c\x3f", false, kTableTextNotShiftJis},
      {"a trail byte of 0x7F", "\x8c\x7f", false, kTableTextNotShiftJis},
      {"a trail byte above 0xFC", "\x8c\xfd", false, kTableTextNotShiftJis},
      {"0x80 alone", "a\x80", false, kTableTextNotShiftJis},
      {"0xA0 alone", "\xa0", false, kTableTextNotShiftJis},
      {"0xFD to 0xFF", "\xfd\xfe\xff", false, kTableTextNotShiftJis},
      {"EUC-JP", "\xb7\xf5=1\xa4\xa2", false, kTableTextNotShiftJis},
      // UTF-8 Japanese, the usual mistake: some of it breaks the pairs, some
      // happens to pair up as Shift-JIS, and neither is what a tool sends.
      {"UTF-8 Japanese that breaks the pairs", utf8(u8"騎=7"), false, kTableTextUtf8},
      {"UTF-8 Japanese that pairs up", utf8(u8"剣士=1"), true, kTableTextUtf8},
      {"UTF-8 katakana", utf8(u8"カオス=ch"), true, kTableTextUtf8},
      {"UTF-8 of four bytes", utf8(u8"𠮷=1"), true, kTableTextUtf8},
      {"UTF-8 cut in a character", utf8(u8"ーー").substr(0, 4), false, kTableTextNotShiftJis},
      {"UTF-8 accented letters that break the pairs", utf8(u8"voilà"), false, kTableTextUtf8},
      // Two-byte UTF-8 is also half-width katakana as often as not (ﾃｽ is
      // "ý"): only wide characters outweigh the Shift-JIS reading.
      {"half-width kana that is also UTF-8", "\xc3\xbd", true, kTableTextShiftJis},
      {"UTF-8 accented letters that pair up", utf8(u8"Chaosé"), true, kTableTextShiftJis},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.shiftJis, isShiftJisText(row.text)) << row.name;
    EXPECT_EQ(row.kind, judgeTableText(row.text)) << row.name;
  }
  // The rules byte by byte: what may stand alone, and what may follow a lead byte.
  for (int byte = 0; byte < 256; ++byte) {
    bool single = byte <= 0x7f || (byte >= 0xa1 && byte <= 0xdf);
    EXPECT_EQ(single, isShiftJisText(std::string(1, static_cast<char>(byte)))) << byte;
    bool trail = (byte >= 0x40 && byte <= 0x7e) || (byte >= 0x80 && byte <= 0xfc);
    EXPECT_EQ(trail, isShiftJisText(std::string("\x88") + static_cast<char>(byte))) << byte;
  }
}

TEST(SettingsCheck, NameTablesCountTheirEntriesAndNameTheLinesNoToolMatches) {
  const std::string kana = utf8(u8"カオス");
  const std::string file =
      "[set]\r\nport=5963\r\n"
      "[charservers]\r\n"  // 3
      "; a comment=not counted\r\n"
      ";Chaos=ch\r\n"
      "Chaos=ch\r\n"  // 6
      "ch=Chaos\r\n"
      "\r\n"
      "a line without equals\r\n" +
      kana + "=ka\r\n" +       // 10
      "ka=" + kana + "\r\n" +  // 11
      "[JobClass]\n"           // 12
      "\x8c\x95=1\n"
      "1=\x8c\x95\n"
      "2=\x8c\n"         // 15
      "[CharServers]\n"  // a second one: not read
      "x=y\n"
      "\xff=1\n";
  NameTableSummary servers = summarizeNameTable(file, "CharServers");
  EXPECT_TRUE(servers.present);
  EXPECT_EQ(4, servers.entries);
  EXPECT_EQ(2, servers.utf8Lines);
  EXPECT_EQ(10, servers.utf8At[0]);
  EXPECT_EQ(11, servers.utf8At[1]);
  EXPECT_EQ(0, servers.otherLines);

  NameTableSummary jobs = summarizeNameTable(file, "JobClass");
  EXPECT_TRUE(jobs.present);
  EXPECT_EQ(3, jobs.entries);
  EXPECT_EQ(0, jobs.utf8Lines);
  EXPECT_EQ(1, jobs.otherLines);
  EXPECT_EQ(15, jobs.otherAt[0]);

  NameTableSummary none = summarizeNameTable("[set]\r\nport=5963\r\n", "JobClass");
  EXPECT_FALSE(none.present);
  EXPECT_EQ(0, none.entries);
  NameTableSummary empty = summarizeNameTable("[JobClass]\r\n[set]\r\n", "JobClass");
  EXPECT_TRUE(empty.present);
  EXPECT_EQ(0, empty.entries);

  // A whole table in UTF-8: every line counted, the first few named.
  std::string many = "[JobClass]\n";
  for (int i = 0; i < 9; ++i) many += std::to_string(i) + "=" + utf8(u8"騎") + "\n";
  NameTableSummary all = summarizeNameTable(many, "JobClass");
  EXPECT_EQ(9, all.entries);
  EXPECT_EQ(9, all.utf8Lines);
  for (int i = 0; i < kTableLinesNamed; ++i) EXPECT_EQ(i + 2, all.utf8At[i]);
}

// Who may read and save the settings file: the relay runs as the owner of
// its folder, with that owner's group.
TEST(SettingsCheck, TheFolderOwnerMustOwnTheFileAndReadIt) {
  const unsigned relay = 61234, root = 0;
  struct Row {
    const char* name;
    FileOwner file;
    FileOwner folder;
    int flags;
    const char* says;  // part of the warning; nullptr: none
  };
  const Row rows[] = {
      {"the relay's own file",
       {relay, relay, 0100644},
       {relay, relay, 040755},
       kOwnershipFine,
       nullptr},
      {"the relay's own file, 0600",
       {relay, relay, 0100600},
       {relay, relay, 040700},
       kOwnershipFine,
       nullptr},
      {"root's file and folder, before the first start",
       {root, root, 0100600},
       {root, root, 040755},
       kOwnershipFine,
       nullptr},
      {"root's file, readable to all",
       {root, root, 0100644},
       {relay, relay, 040755},
       kOwnerIsNotFolders,
       "is owned by uid 0, its folder by uid 61234: the relay cannot save it"},
      {"root's file, 0600",
       {root, root, 0100600},
       {relay, relay, 040755},
       kOwnerIsNotFolders | kFolderOwnerCannotRead,
       "is owned by uid 0, its folder by uid 61234, and uid 61234 may not read it (mode 0600): "
       "the relay can neither read it nor save it"},
      {"root's file in the relay's group",
       {root, relay, 0100640},
       {relay, relay, 040755},
       kOwnerIsNotFolders,
       "the relay cannot save it"},
      {"root's file in the relay's group, writable",
       {root, relay, 0100660},
       {relay, relay, 040755},
       kOwnerIsNotFolders,
       "its folder by uid 61234; see"},
      {"root's file, writable by the group only",
       {root, relay, 0100460},
       {relay, relay, 040755},
       kOwnerIsNotFolders,
       "the relay cannot save it"},
      {"another group's file, 0640",
       {root, 5, 0100640},
       {relay, relay, 040755},
       kOwnerIsNotFolders | kFolderOwnerCannotRead,
       "the relay can neither read it nor save it"},
      // The kernel takes the owner's bits alone for the owner, even where
      // the group's or the others' would let it read.
      {"the relay's file without its read bit",
       {relay, relay, 0100244},
       {relay, relay, 040755},
       kFolderOwnerCannotRead,
       ": uid 61234 may not read it (mode 0244): the relay cannot read it"},
      {"the relay's file without any bit",
       {relay, relay, 0100000},
       {relay, relay, 040755},
       kFolderOwnerCannotRead,
       "the relay can neither read it nor save it"},
      {"a file of another user in a folder of root's",
       {relay, relay, 0100600},
       {root, root, 040755},
       kOwnerIsNotFolders,
       "is owned by uid 61234, its folder by uid 0"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.flags, judgeOwnership(row.file, row.folder)) << row.name;
    std::string warning = ownershipWarning("/var/lib/kestro/raid/kestro.ini", row.file, row.folder);
    if (row.says == nullptr) {
      EXPECT_EQ("", warning) << row.name;
      continue;
    }
    EXPECT_EQ(0u, warning.find("warning: /var/lib/kestro/raid/kestro.ini")) << row.name << warning;
    EXPECT_NE(std::string::npos, warning.find(row.says)) << row.name << ": " << warning;
    // Where to read how to put it right.
    EXPECT_NE(std::string::npos, warning.find("\"Changing the settings: reload\" in hosts.md"))
        << warning;
  }
}

}  // namespace
