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

// Before a start reads the settings: kErr, once a box has said why, when the
// path holds no settings file at all (a folder, a file that cannot be read,
// one over 16 MiB or holding a zero byte); otherwise the file is taken as it
// is now, before it is read, so that an edit made meanwhile counts as a change.
int checkSettingsBeforeStart();

// The close's save. A file unchanged since it was taken is saved as
// saveSettings saves it; one deleted meanwhile is made again from the values
// in use (allow included); one edited meanwhile is read again first when a
// reload would take it, so the edit stands, and is otherwise neither read
// nor written, with an Error line saying why.
void saveSettingsAtClose();

// What the reload left behind for the status line.
struct ReloadOutcome {
  uint16_t servedPort;  // the port listened on
  char refusal[200];    // UTF-8: why the last reload was refused; empty when it was not
};

// Reads the settings file again and applies it to the running relay. A file
// that is missing, no settings file at all, or one a reload refuses (see
// settings_check.h; an allow list that cannot be read) is refused as a whole:
// everything stays as it was, and stderr, the log and `outcome` say why.
void reloadSettings(ReloadOutcome& outcome);
