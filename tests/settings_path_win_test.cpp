/*
 * Runs the shared path checks on tables of backslash paths, and adds one length check of its own.
 * The tables are plain data; the helpers in settings_path_cases.h derive or resolve each row and
 * compare the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings_path_cases.h"

namespace {

// The last three characters always give way to "ini".
const PathCase kPathCases[] = {
    {"full path", "C:\\tools\\relay.exe", "C:\\tools\\relay.ini"},
    {"bare name", "kestro.exe", "kestro.ini"},
    {"any three characters", "C:\\k\\KESTRO.EXE", "C:\\k\\KESTRO.ini"},
    {"too short for an extension", "ab", "ab.ini"},
};

TEST(SettingsPath, ComesFromTheProgramPath) { expectSettingsPaths(kPathCases); }

// The settings path's last three characters give way to "log".
const LogPathCase kLogPathCases[] = {
    {"x.ini", "C:\\x\\relay.ini", "C:\\x\\relay.log"},
    {"any three characters", "C:\\x\\relay.INI", "C:\\x\\relay.log"},
    {"short", "ab", "log"},
};

TEST(LogPath, ComesFromTheSettingsPath) { expectLogPaths(kLogPathCases); }

TEST(LogPath, TheLongestSettingsPathStillHasItsLogName) {
  std::string longest(kSettingsPathSize - 1, 'q');
  char out[kLogPathSize];
  deriveLogPath(longest.c_str(), out);
  // Three characters are replaced and none added, so the log name is as long as the settings path.
  EXPECT_EQ(longest.substr(0, longest.size() - 3) + "log", out);
}

// A relative path gets the settings path up to its last backslash put in front. In the row with
// the two-byte character, a plain search for the last 5C byte would cut inside that character and
// leave a stray 83 in the directory.
const ResolveCase kResolveCases[] = {
    {"relative", "C:\\x\\relay.ini", "tables\\a.ini", "C:\\x\\tables\\a.ini"},
    {"drive", "C:\\x\\relay.ini", "D:\\t\\a.ini", "D:\\t\\a.ini"},
    {"rooted", "C:\\x\\relay.ini", "\\t\\a.ini", "\\t\\a.ini"},
    {"empty stays empty", "C:\\x\\relay.ini", "", ""},
    {"bare program name", "relay.ini", "tables\\a.ini", "tables\\a.ini"},
    // ソ is 83 5C: its second byte is not a directory separator.
    {"second byte backslash", "C:\\x\\\x83\x5C.ini", "a.ini", "C:\\x\\a.ini"},
    {"slash is not a separator here", "C:/x/relay.ini", "a.ini", "a.ini"},
};

TEST(ResolveBesideSettings, TakesRelativePathsAgainstTheSettingsDirectory) {
  expectResolvedPaths(kResolveCases);
}

}  // namespace
