// The Linux daemon's one rule for a settings file, at a start, a reload, the
// close and --check: what is no settings file at all, and what only a reload
// refuses.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
