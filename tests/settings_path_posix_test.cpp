#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix.h"
#include "settings_path_cases.h"

namespace {

// Programs have no extension, so ".ini" is appended unless the name ends in
// a dot and three characters.
const PathCase kPathCases[] = {
    {"plain program", "/opt/k/kestro", "/opt/k/kestro.ini"},
    {"relative program", "./build/posix/kestro", "./build/posix/kestro.ini"},
    {"dot and three characters", "kestro.exe", "kestro.ini"},
    {"dot in a directory only", "/opt/a.bcd/kestro", "/opt/a.bcd/kestro.ini"},
    {"dot and two characters", "/opt/k/kestro.ab", "/opt/k/kestro.ab.ini"},
    {"empty", "", ".ini"},
};

TEST(SettingsPath, ComesFromTheProgramPath) { expectSettingsPaths(kPathCases); }

// The program path is handed over whole or not at all: a cut one would name
// another settings file.
TEST(ProgramPath, ALongerPathThanTheSettingsPathHoldsIsRefusedUncut) {
  struct Row {
    size_t length;
    int result;
  };
  const Row rows[] = {{10, 0}, {263, 0}, {264, 1}, {400, 1}};
  for (const Row& row : rows) {
    std::string program = "/" + std::string(row.length - 1, 'p');
    char* argv[] = {program.data(), nullptr};
    setProgramArguments(1, argv);
    char out[kSettingsPathSize];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(row.result, programPath(out, sizeof out)) << row.length;
    EXPECT_EQ(row.result == 0 ? program : std::string(), std::string(out)) << row.length;
  }
  // Back to a name that outlives the test.
  static char empty[] = "";
  char* restored[] = {empty, nullptr};
  setProgramArguments(1, restored);
}

// A final ".ini" becomes ".log"; any other name has ".log" appended.
const LogPathCase kLogPathCases[] = {
    {"x.ini", "/opt/k/kestro.ini", "/opt/k/kestro.log"},
    {"another extension", "/etc/kestro/relay.conf", "/etc/kestro/relay.conf.log"},
    {"no extension", "/srv/kestro", "/srv/kestro.log"},
    {"ini without the dot", "/srv/kestroini", "/srv/kestroini.log"},
    {"upper-case INI", "/srv/relay.INI", "/srv/relay.INI.log"},
    {"a name ending in log", "/srv/relay.log", "/srv/relay.log.log"},
    {"only .ini", ".ini", ".log"},
};

TEST(LogPath, ComesFromTheSettingsPath) { expectLogPaths(kLogPathCases); }

TEST(LogPath, TheLongestSettingsPathStillHasItsLogName) {
  std::string longest(kSettingsPathSize - 1, 'q');
  char out[kLogPathSize];
  deriveLogPath(longest.c_str(), out);
  EXPECT_EQ(longest + ".log", out);
}

const ResolveCase kResolveCases[] = {
    {"relative", "/opt/k/kestro.ini", "tables/a.ini", "/opt/k/tables/a.ini"},
    {"absolute", "/opt/k/kestro.ini", "/t/a.ini", "/t/a.ini"},
    {"empty stays empty", "/opt/k/kestro.ini", "", ""},
    {"bare program name", "kestro.ini", "tables/a.ini", "tables/a.ini"},
    {"backslash is not a separator here", "/opt/k/kestro.ini", "\\t\\a.ini",
     "/opt/k/\\t\\a.ini"},
};

TEST(ResolveBesideSettings, TakesRelativePathsAgainstTheSettingsDirectory) {
  expectResolvedPaths(kResolveCases);
}

}  // namespace
