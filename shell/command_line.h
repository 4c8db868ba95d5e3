// The Linux daemon's command line. Without options the daemon behaves as the
// Windows program does: its settings file sits beside it under its name. A
// service manager names the settings file instead, one per relay.
#pragma once

#include "support/settings_path.h"

enum CommandAction {
  kActionRun,        // run the relay
  kActionHelp,       // print the usage on stdout, exit 0
  kActionVersion,    // print the version on stdout, exit 0
  kActionCheck,      // read and check the settings, print what would be served
  kActionInit,       // write a first settings file for a port
  kActionStatus,     // print the running relay's state
  kActionUsageError  // print the error and the usage on stderr, exit 2
};

// The Linux daemon's exit statuses. (The Windows program ends with 0 on every
// path.)
constexpr int kExitClean = 0;       // a clean stop; a command done
constexpr int kExitFailed = 1;      // a start that failed, an error that ended it
constexpr int kExitUsageError = 2;  // the command line could not be used

struct CommandLine {
  CommandAction action;
  char settingsPath[kSettingsPathSize];  // empty: beside the program
  int initPort;                          // kActionInit: 1..65535
  bool logToStderr;                      // --log-stderr
  bool json;                             // --json, with --status
  char error[128];                       // what was wrong, for kActionUsageError
};

inline constexpr char kUsageText[] =
    "Usage: kestro [--settings PATH] [--log-stderr]\n"
    "       kestro --check [--settings PATH]\n"
    "       kestro --init PORT [--settings PATH]\n"
    "       kestro --status [--json] [--settings PATH]\n"
    "       kestro --help | --version\n"
    "\n"
    "Runs the KESTRO relay in the foreground until SIGTERM or SIGINT (Ctrl-C).\n"
    "SIGHUP reads the settings file again and applies it without a restart; a\n"
    "file that cannot be used is refused and the relay goes on as it was.\n"
    "\n"
    "  -c, --settings PATH  the settings file to use (created at the first close);\n"
    "                       the log is written beside it: PATH with a final \".ini\"\n"
    "                       replaced by \".log\", or with \".log\" appended.\n"
    "                       Default: the program's path with \".ini\" appended.\n"
    "      --log-stderr     write the log's lines to stderr as well, in UTF-8,\n"
    "                       each with a syslog level (<3> errors, <6> the rest);\n"
    "                       on by itself when JOURNAL_STREAM is set\n"
    "      --check          read and check the settings as a start would, print\n"
    "                       what would be served and exit; opens no log, binds\n"
    "                       nothing, writes nothing\n"
    "      --init PORT      write a first settings file serving on PORT (every\n"
    "                       key with its default) and exit; refused when the\n"
    "                       file exists already\n"
    "      --status         print the running relay's port and its clients (slot,\n"
    "                       address:port, family, character, map, connected\n"
    "                       since, last heard) from its status file, PATH with a\n"
    "                       final \".ini\" replaced by \".status\"\n"
    "      --json           with --status: the same as JSON, in UTF-8\n"
    "  -h, --help           print this text and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  a clean stop (SIGTERM, SIGINT); --check found nothing wrong; --init,\n"
    "     --help or --version done; --status found the relay running\n"
    "  1  the relay could not start, or an error ended it; --check found a\n"
    "     fault; --init wrote no file; --status found no relay running on\n"
    "     that settings file\n"
    "  2  a usage error\n";

// Reads argv[1..argc-1]. Returns kOk with the action (and the settings path
// when one was given), or kErr with action kActionUsageError and the error
// text. Any error wins over everything else; then --help, then --version;
// --check, --init and --status exclude each other; --json needs --status.
// The last --settings wins over earlier ones, as with getopt.
int parseCommandLine(int argc, const char* const* argv, CommandLine* out);
