#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/command_line.h"
#include "support/result.h"

namespace {

// Parses the words after the program's name.
CommandLine parse(const std::vector<std::string>& words, int* result) {
  std::vector<const char*> argv = {"kestro"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  CommandLine out;
  *result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), &out);
  return out;
}

struct AcceptedCase {
  const char* name;
  std::vector<std::string> words;
  CommandAction action;
  const char* settingsPath;
};

const AcceptedCase kAccepted[] = {
    {"no options", {}, kActionRun, ""},
    {"long form", {"--settings", "/var/lib/kestro/guild/kestro.ini"}, kActionRun,
     "/var/lib/kestro/guild/kestro.ini"},
    {"short form", {"-c", "party.ini"}, kActionRun, "party.ini"},
    {"with an equals sign", {"--settings=/srv/k.ini"}, kActionRun, "/srv/k.ini"},
    {"the last one wins", {"-c", "a.ini", "--settings", "b.ini"}, kActionRun, "b.ini"},
    {"a path that starts with a dash", {"-c", "-odd.ini"}, kActionRun, "-odd.ini"},
    {"help", {"--help"}, kActionHelp, ""},
    {"short help", {"-h"}, kActionHelp, ""},
    {"version", {"--version"}, kActionVersion, ""},
    {"help wins over version", {"--version", "--help"}, kActionHelp, ""},
    {"help beside a path", {"-c", "x.ini", "--help"}, kActionHelp, "x.ini"},
};

TEST(CommandLine, AcceptsTheOptions) {
  for (const AcceptedCase& row : kAccepted) {
    int result = -1;
    CommandLine line = parse(row.words, &result);
    EXPECT_EQ(kOk, result) << row.name;
    EXPECT_EQ(row.action, line.action) << row.name;
    EXPECT_STREQ(row.settingsPath, line.settingsPath) << row.name;
    EXPECT_STREQ("", line.error) << row.name;
  }
}

struct RejectedCase {
  const char* name;
  std::vector<std::string> words;
  const char* errorPart;  // a piece of the error text that names the fault
};

const RejectedCase kRejected[] = {
    {"unknown long option", {"--port", "5963"}, "unknown option: --port"},
    {"unknown short option", {"-x"}, "unknown option: -x"},
    {"an operand", {"kestro.ini"}, "unexpected argument: kestro.ini"},
    {"settings without a path", {"--settings"}, "--settings needs a path"},
    {"short form without a path", {"-c"}, "-c needs a path"},
    {"an empty path", {"--settings="}, "empty"},
    {"an empty path word", {"-c", ""}, "empty"},
    {"a directory", {"-c", "/var/lib/kestro/"}, "directory"},
    {"a name the log would overwrite", {"-c", "/tmp/kestro.log"}, "overwrite"},
    {"an error beats help", {"--help", "--bogus"}, "unknown option: --bogus"},
    {"too long a path", {"-c", std::string(264, 'a')}, "too long"},
};

TEST(CommandLine, RejectsWhatItCannotUse) {
  for (const RejectedCase& row : kRejected) {
    int result = -1;
    CommandLine line = parse(row.words, &result);
    EXPECT_EQ(kErr, result) << row.name;
    EXPECT_EQ(kActionUsageError, line.action) << row.name;
    EXPECT_NE(std::string::npos, std::string(line.error).find(row.errorPart))
        << row.name << ": " << line.error;
    EXPECT_STREQ("", line.settingsPath) << row.name;
  }
}

TEST(CommandLine, TheLongestPathThatFitsIsKept) {
  std::string longest(kSettingsPathSize - 1, 'p');
  longest.replace(longest.size() - 4, 4, ".ini");
  int result = -1;
  CommandLine line = parse({"-c", longest}, &result);
  EXPECT_EQ(kOk, result);
  EXPECT_EQ(longest, line.settingsPath);
}

}  // namespace
