// The Linux daemon's command line. Without options the daemon behaves as the
// Windows program does: its settings file sits beside it under its name. A
// service manager names the settings file instead, one per relay.
#pragma once

#include "support/settings_path.h"

enum CommandAction {
  kActionRun,      // run the relay
  kActionHelp,     // print the usage on stdout, exit 0
  kActionVersion,  // print the version on stdout, exit 0
  kActionUsageError  // print the error and the usage on stderr, exit 2
};

constexpr int kExitUsageError = 2;

struct CommandLine {
  CommandAction action;
  char settingsPath[kSettingsPathSize];  // empty: beside the program
  char error[128];                       // what was wrong, for kActionUsageError
};

inline constexpr char kUsageText[] =
    "Usage: kestro [--settings PATH]\n"
    "       kestro --help | --version\n"
    "\n"
    "Runs the KESTRO relay in the foreground until SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "  -c, --settings PATH  the settings file to use (created at the first close);\n"
    "                       the log is written beside it, its name ending in \"log\"\n"
    "                       instead of \"ini\". Default: the program's path with\n"
    "                       \".ini\" appended.\n"
    "  -h, --help           print this text and exit\n"
    "      --version        print the version and exit\n";

// Reads argv[1..argc-1]. Returns kOk with the action (and the settings path
// when one was given), or kErr with action kActionUsageError and the error
// text. Any error wins over everything else; then --help, then --version.
// The last --settings wins over earlier ones, as with getopt.
int parseCommandLine(int argc, const char* const* argv, CommandLine* out);
