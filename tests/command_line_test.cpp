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
  int initPort = 0;
  bool logToStderr = false;
  bool json = false;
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
    // The log has a name of its own: a settings name ending in "log" is no danger.
    {"a name ending in log", {"-c", "/tmp/kestro.log"}, kActionRun, "/tmp/kestro.log"},
    {"check", {"--check"}, kActionCheck, ""},
    {"check a named file", {"--check", "-c", "/etc/k/a.ini"}, kActionCheck, "/etc/k/a.ini"},
    {"init", {"--init", "5964", "--settings", "b.ini"}, kActionInit, "b.ini", 5964},
    {"init with an equals sign", {"--init=65535"}, kActionInit, "", 65535},
    {"init on port 1", {"--init", "1"}, kActionInit, "", 1},
    {"help wins over check", {"--check", "--help"}, kActionHelp, ""},
    {"log to stderr", {"--log-stderr"}, kActionRun, "", 0, true},
    {"log to stderr with a path", {"-c", "p.ini", "--log-stderr"}, kActionRun, "p.ini", 0, true},
    {"status", {"--status", "-c", "/var/lib/kestro/raid/kestro.ini"}, kActionStatus,
     "/var/lib/kestro/raid/kestro.ini"},
    {"status as JSON", {"--json", "--status"}, kActionStatus, "", 0, false, true},
    {"help wins over status", {"--status", "--help"}, kActionHelp, ""},
};

TEST(CommandLine, AcceptsTheOptions) {
  for (const AcceptedCase& row : kAccepted) {
    int result = -1;
    CommandLine line = parse(row.words, &result);
    EXPECT_EQ(kOk, result) << row.name;
    EXPECT_EQ(row.action, line.action) << row.name;
    EXPECT_STREQ(row.settingsPath, line.settingsPath) << row.name;
    EXPECT_EQ(row.initPort, line.initPort) << row.name;
    EXPECT_EQ(row.logToStderr, line.logToStderr) << row.name;
    EXPECT_EQ(row.json, line.json) << row.name;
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
    {"init without a port", {"--init"}, "--init needs a port"},
    {"init on port 0", {"--init", "0"}, "not a port"},
    {"init above the ports", {"--init", "65536"}, "not a port"},
    {"init on a word", {"--init", "http"}, "not a port"},
    {"init on a signed port", {"--init", "+80"}, "not a port"},
    {"init on an empty port", {"--init="}, "not a port"},
    {"init on many digits", {"--init", "0000080"}, "not a port"},
    {"check and init together", {"--check", "--init", "5964"}, "together"},
    {"status and check", {"--status", "--check"}, "--status cannot be given with --check"},
    {"status and init", {"--init", "5964", "--status"}, "--status cannot be given with --init"},
    {"JSON without status", {"--json"}, "--json is for --status"},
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
