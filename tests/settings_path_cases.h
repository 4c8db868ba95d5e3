// The settings and log paths each platform derives, and how a path is taken
// beside the settings file: the checks are shared, the rows are each
// platform's own (settings_path_posix_test.cpp, settings_path_win_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "config/settings.h"
#include "support/settings_path.h"

struct PathCase {
  const char* name;
  const char* program;
  const char* settings;
};

inline void expectSettingsPaths(std::span<const PathCase> rows) {
  for (const PathCase& row : rows) {
    char out[kSettingsPathSize];
    EXPECT_EQ(0, deriveSettingsPath(row.program, out)) << row.name;
    EXPECT_STREQ(row.settings, out) << row.name;
  }
}

struct LogPathCase {
  const char* name;
  const char* settings;
  const char* log;
};

inline void expectLogPaths(std::span<const LogPathCase> rows) {
  for (const LogPathCase& row : rows) {
    char out[kLogPathSize];
    deriveLogPath(row.settings, out);
    EXPECT_STREQ(row.log, out) << row.name;
  }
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

inline void expectResolvedPaths(std::span<const ResolveCase> rows) {
  for (const ResolveCase& row : rows) {
    WithSettingsPath settings(row.settings);
    char path[kPathFieldSize];
    std::strcpy(path, row.path);
    EXPECT_EQ(0, resolveBesideSettings(path)) << row.name;
    EXPECT_STREQ(row.resolved, path) << row.name;
  }
}
