/*
 * Checks the length limits of deriving the settings path and of resolving a path beside it. What
 * does not fit is refused with 1, not cut: the derived path is then empty, the path to resolve
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform_test_support.h"
#include "settings_path_cases.h"
#include "support/settings_path.h"

// Each platform's own paths are in settings_path_posix_test.cpp and
// settings_path_win_test.cpp.

namespace {

TEST(SettingsPath, TooLongAProgramPathIsRefused) {
  std::string program(300, 'a');
  char out[kSettingsPathSize];
  EXPECT_EQ(1, deriveSettingsPath(program.c_str(), out));
  EXPECT_STREQ("", out);
  // The longest that fits still works.
  std::string longest = std::string(259, 'b') + ".exe";
  // ".exe" gives way to ".ini", so the 263 characters stay 263 and leave room for the final null.
  EXPECT_EQ(0, deriveSettingsPath(longest.c_str(), out));
  EXPECT_EQ(263u, std::strlen(out));
}

TEST(ResolveBesideSettings, RefusesAPathThatWouldNotFit) {
  std::string directory = topDirectory(std::string(200, 'd'));
  WithSettingsPath settings((directory + "kestro.ini").c_str());
  char path[kPathFieldSize];
  std::string relative(100, 'r');
  std::strcpy(path, relative.c_str());
  EXPECT_EQ(1, resolveBesideSettings(path));
  EXPECT_EQ(relative, path);
}

}  // namespace
