#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform/platform.h"
#include "support/settings_path.h"
#ifndef _WIN32
#include "platform/posix/posix.h"
#endif

namespace {

struct PathCase {
  const char* name;
  const char* program;
  const char* settings;
};

#ifdef _WIN32
// Windows: the last three characters always give way to "ini".
const PathCase kPathCases[] = {
    {"full path", "C:\\tools\\relay.exe", "C:\\tools\\relay.ini"},
    {"bare name", "kestro.exe", "kestro.ini"},
    {"any three characters", "C:\\k\\KESTRO.EXE", "C:\\k\\KESTRO.ini"},
    {"too short for an extension", "ab", "ab.ini"},
};
#else
// Linux: programs have no extension, so ".ini" is appended unless the name
// ends in a dot and three characters.
const PathCase kPathCases[] = {
    {"plain program", "/opt/k/kestro", "/opt/k/kestro.ini"},
    {"relative program", "./build/posix/kestro", "./build/posix/kestro.ini"},
    {"dot and three characters", "kestro.exe", "kestro.ini"},
    {"dot in a directory only", "/opt/a.bcd/kestro", "/opt/a.bcd/kestro.ini"},
    {"dot and two characters", "/opt/k/kestro.ab", "/opt/k/kestro.ab.ini"},
    {"empty", "", ".ini"},
};
#endif

TEST(SettingsPath, ComesFromTheProgramPath) {
  for (const PathCase& row : kPathCases) {
    char out[kSettingsPathSize];
    EXPECT_EQ(0, deriveSettingsPath(row.program, out)) << row.name;
    EXPECT_STREQ(row.settings, out) << row.name;
  }
}

TEST(SettingsPath, TooLongAProgramPathIsRefused) {
  std::string program(300, 'a');
  char out[kSettingsPathSize];
  EXPECT_EQ(1, deriveSettingsPath(program.c_str(), out));
  EXPECT_STREQ("", out);
  // The longest that fits still works.
  std::string longest = std::string(259, 'b') + ".exe";
  EXPECT_EQ(0, deriveSettingsPath(longest.c_str(), out));
  EXPECT_EQ(263u, std::strlen(out));
}

#ifndef _WIN32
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
#endif

struct LogPathCase {
  const char* name;
  const char* settings;
  const char* log;
};

#ifdef _WIN32
// Windows: the settings path's last three characters give way to "log".
const LogPathCase kLogPathCases[] = {
    {"x.ini", "C:\\x\\relay.ini", "C:\\x\\relay.log"},
    {"any three characters", "C:\\x\\relay.INI", "C:\\x\\relay.log"},
    {"short", "ab", "log"},
};
#else
// Linux: a final ".ini" becomes ".log"; any other name has ".log" appended.
const LogPathCase kLogPathCases[] = {
    {"x.ini", "/opt/k/kestro.ini", "/opt/k/kestro.log"},
    {"another extension", "/etc/kestro/relay.conf", "/etc/kestro/relay.conf.log"},
    {"no extension", "/srv/kestro", "/srv/kestro.log"},
    {"ini without the dot", "/srv/kestroini", "/srv/kestroini.log"},
    {"upper-case INI", "/srv/relay.INI", "/srv/relay.INI.log"},
    {"a name ending in log", "/srv/relay.log", "/srv/relay.log.log"},
    {"only .ini", ".ini", ".log"},
};
#endif

TEST(LogPath, ComesFromTheSettingsPath) {
  for (const LogPathCase& row : kLogPathCases) {
    char out[kLogPathSize];
    deriveLogPath(row.settings, out);
    EXPECT_STREQ(row.log, out) << row.name;
  }
}

TEST(LogPath, TheLongestSettingsPathStillHasItsLogName) {
  std::string longest(kSettingsPathSize - 1, 'q');
  char out[kLogPathSize];
  deriveLogPath(longest.c_str(), out);
#ifdef _WIN32
  EXPECT_EQ(longest.substr(0, longest.size() - 3) + "log", out);
#else
  EXPECT_EQ(longest + ".log", out);
#endif
}

// Keeps the process-wide settings path for one test and restores it.
class WithSettingsPath {
 public:
  explicit WithSettingsPath(const char* path) {
    std::strcpy(saved_, settingsPath);
    std::strcpy(settingsPath, path);
  }
  ~WithSettingsPath() { std::strcpy(settingsPath, saved_); }

 private:
  char saved_[kSettingsPathSize];
};

struct ResolveCase {
  const char* name;
  const char* settings;
  const char* path;
  const char* resolved;
};

#ifdef _WIN32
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
#else
const ResolveCase kResolveCases[] = {
    {"relative", "/opt/k/kestro.ini", "tables/a.ini", "/opt/k/tables/a.ini"},
    {"absolute", "/opt/k/kestro.ini", "/t/a.ini", "/t/a.ini"},
    {"empty stays empty", "/opt/k/kestro.ini", "", ""},
    {"bare program name", "kestro.ini", "tables/a.ini", "tables/a.ini"},
    {"backslash is not a separator here", "/opt/k/kestro.ini", "\\t\\a.ini",
     "/opt/k/\\t\\a.ini"},
};
#endif

TEST(ResolveBesideSettings, TakesRelativePathsAgainstTheSettingsDirectory) {
  for (const ResolveCase& row : kResolveCases) {
    WithSettingsPath settings(row.settings);
    char path[kPathFieldSize];
    std::strcpy(path, row.path);
    EXPECT_EQ(0, resolveBesideSettings(path)) << row.name;
    EXPECT_STREQ(row.resolved, path) << row.name;
  }
}

TEST(ResolveBesideSettings, RefusesAPathThatWouldNotFit) {
  std::string directory = "/" + std::string(200, 'd') + "/";
#ifdef _WIN32
  for (char& c : directory)
    if (c == '/') c = '\\';
  directory = "C:" + directory;
#endif
  WithSettingsPath settings((directory + "kestro.ini").c_str());
  char path[kPathFieldSize];
  std::string relative(100, 'r');
  std::strcpy(path, relative.c_str());
  EXPECT_EQ(1, resolveBesideSettings(path));
  EXPECT_EQ(relative, path);
}

}  // namespace
