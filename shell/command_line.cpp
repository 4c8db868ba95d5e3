#include "shell/command_line.h"

#include <cstdio>
#include <cstring>

#include "support/result.h"

namespace {

int fail(CommandLine* out, const char* format, const char* argument) {
  out->action = kActionUsageError;
  out->settingsPath[0] = '\0';
  std::snprintf(out->error, sizeof out->error, format, argument);
  return kErr;
}

// A settings path the relay can use: the log path is derived from it by
// replacing its last three characters, so a name ending in "log" would have
// the log written over the settings, and a directory has no such name.
int checkSettingsPath(const char* path, CommandLine* out) {
  size_t length = std::strlen(path);
  if (length == 0) return fail(out, "the settings path is empty%s", "");
  if (length > kSettingsPathSize - 1) return fail(out, "the settings path is too long: %.40s...", path);
  if (path[length - 1] == '/') return fail(out, "the settings path names a directory: %.80s", path);
  if (length >= 3 && std::strcmp(path + length - 3, "log") == 0)
    return fail(out, "the settings path ends in \"log\", the log would overwrite it: %.60s", path);
  std::memcpy(out->settingsPath, path, length + 1);
  return kOk;
}

}  // namespace

int parseCommandLine(int argc, const char* const* argv, CommandLine* out) {
  out->action = kActionRun;
  out->settingsPath[0] = '\0';
  out->error[0] = '\0';
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      version = true;
    } else if (std::strcmp(arg, "--settings") == 0 || std::strcmp(arg, "-c") == 0) {
      if (i + 1 >= argc) return fail(out, "%s needs a path", arg);
      if (checkSettingsPath(argv[++i], out) != kOk) return kErr;
    } else if (std::strncmp(arg, "--settings=", 11) == 0) {
      if (checkSettingsPath(arg + 11, out) != kOk) return kErr;
    } else if (arg[0] == '-') {
      return fail(out, "unknown option: %.80s", arg);
    } else {
      return fail(out, "unexpected argument: %.80s", arg);
    }
  }
  if (help)
    out->action = kActionHelp;
  else if (version)
    out->action = kActionVersion;
  return kOk;
}
