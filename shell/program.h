// The program's own sequence, the same on both platforms: start-up, what the
// main window's creation does, the close and exit sequences, and the timer
// step. Each shell adds only what its operating system does: the window or
// event loop that calls these, the tray icon, signals, stderr.
#pragma once

#include "platform/platform.h"

// Supplied by each shell: the tray icon (on Linux its stand-in on stderr).
void updateTrayIcon();
void removeTrayIcon();

// Sets the settings path: the one given, or, when none is given, the one
// made from the program's path. kErr when it does not fit.
int setSettingsPath(const char* givenSettingsPath);

// The client limit brought into range as boundedClientLimit does. When it
// had to change, one log line (and, where the program has a console, one
// line there) says so.
int boundClientLimit(int limit);

// Start-up up to the main window: the socket layer, the settings path (the
// one given, or from the program's path when none is given), the debug
// switch, the log and its start line. kErr ends the program at once, without
// the exit sequence (any message box has been shown).
int startUpSequence(const char* givenSettingsPath);

// The start-up sequence's opening of the log: the log mode and its bound read
// from the settings file, handed to the log, then "#LB". This is the one
// moment the mode is read for the log. kErr when the log could not be opened
// (its message box has been shown).
int openProgramLog();

// What creating the main window does: load the settings, add the tray icon,
// start the server with the window as the event window. kErr when the server
// could not start: the program then ends through the exit sequence, and the
// settings are not written back.
int windowCreationSteps(WindowHandle window);

// The close request: stop the server if it runs, save the settings. The
// shell then destroys its window or ends its loop.
void closeSequence();
// The close sequence's save: saveSettings, unless a shell puts its own in its
// place (the Linux daemon first checks a file edited while the relay ran, so
// that a host's edit is neither lost nor taken when it cannot be used).
extern void (*closeSettingsSave)();

// After the loop: the tray icon removed, the socket layer released, the end
// lines written and the log closed.
void exitSequence();

// One timer tick: connections that never reported are closed once their time
// is up, then the broadcast cycle. In debug mode, while the debug view is
// open (shown or hidden), everything sent is copied into debugText
// (kDebugCopySize bytes); true when it was, so the shell shows it.
bool timerStep(bool debugViewOpen, char* debugText);
