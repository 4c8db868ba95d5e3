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

// A settings path the relay can use: a directory is not one.
int checkSettingsPath(const char* path, CommandLine* out) {
  size_t length = std::strlen(path);
  if (length == 0) return fail(out, "the settings path is empty%s", "");
  if (length > kSettingsPathSize - 1) return fail(out, "the settings path is too long: %.40s...", path);
  if (path[length - 1] == '/') return fail(out, "the settings path names a directory: %.80s", path);
  std::memcpy(out->settingsPath, path, length + 1);
  return kOk;
}

// A port for --init: 1 to 65535 in decimal digits, nothing else.
int readInitPort(const char* text, CommandLine* out) {
  long value = 0;
  int digits = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 5) return fail(out, "not a port (1-65535): %.40s", text);
    value = value * 10 + (*p - '0');
  }
  if (digits == 0 || value < 1 || value > 65535)
    return fail(out, "not a port (1-65535): %.40s", text);
  out->initPort = static_cast<int>(value);
  return kOk;
}

}  // namespace

int parseCommandLine(int argc, const char* const* argv, CommandLine* out) {
  out->action = kActionRun;
  out->settingsPath[0] = '\0';
  out->error[0] = '\0';
  out->initPort = 0;
  out->logToStderr = false;
  out->json = false;
  bool status = false;
  bool help = false;
  bool version = false;
  bool check = false;
  bool init = false;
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
    } else if (std::strcmp(arg, "--log-stderr") == 0) {
      out->logToStderr = true;
    } else if (std::strcmp(arg, "--status") == 0) {
      status = true;
    } else if (std::strcmp(arg, "--json") == 0) {
      out->json = true;
    } else if (std::strcmp(arg, "--check") == 0) {
      check = true;
    } else if (std::strcmp(arg, "--init") == 0) {
      if (i + 1 >= argc) return fail(out, "%s needs a port", arg);
      if (readInitPort(argv[++i], out) != kOk) return kErr;
      init = true;
    } else if (std::strncmp(arg, "--init=", 7) == 0) {
      if (readInitPort(arg + 7, out) != kOk) return kErr;
      init = true;
    } else if (arg[0] == '-') {
      return fail(out, "unknown option: %.80s", arg);
    } else {
      return fail(out, "unexpected argument: %.80s", arg);
    }
  }
  if (check && init) return fail(out, "--check and --init cannot be given together%s", "");
  if (status && (check || init))
    return fail(out, "--status cannot be given with %s", check ? "--check" : "--init");
  if (out->json && !status) return fail(out, "--json is for --status%s", "");
  if (help)
    out->action = kActionHelp;
  else if (version)
    out->action = kActionVersion;
  else if (check)
    out->action = kActionCheck;
  else if (init)
    out->action = kActionInit;
  else if (status)
    out->action = kActionStatus;
  return kOk;
}
