// What a host does with a settings file besides running a relay on it: check
// it, make a first one for a new party, have the running relay read it again
// (SIGHUP), and have an edit made while the relay ran survive the close.
#pragma once

#include <cstdint>

// --check: reads and checks the settings as a start would and prints what
// would be served. Opens no log, binds nothing, writes nothing. The exit status.
int checkSettingsCommand(const char* givenSettingsPath);

// --init PORT: writes a first-run settings file (every key the first close
// writes, with its default, and the port) where none exists yet. The exit status.
int initSettingsCommand(const char* givenSettingsPath, int port);

// Remembers the settings file as it is now. Called before it is read, so an
// edit made while it is read counts as a change.
void rememberSettingsFile();
// True when the settings file changed since it was remembered (it appeared,
// went away, or is another file or other content).
bool settingsFileChanged();

// What the reload left behind for the status line.
struct ReloadOutcome {
  uint16_t servedPort;  // the port listened on
  char refusal[200];    // UTF-8: why the last reload was refused; empty when it was not
};

// Reads the settings file again and applies it to the running relay. A file
// that is missing, not a regular file, unreadable or invalid is refused as a
// whole: everything stays as it was, and stderr, the log and `outcome` say why.
void reloadSettings(ReloadOutcome& outcome);
