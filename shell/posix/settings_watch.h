// The settings and table files' change notifications, wired into the event
// loop: the daemon trusts a parsed copy of a file until a notification says
// it changed, instead of asking the file system on every lookup.
#pragma once

// Turns the notifications on and hands their descriptors and the call before
// each read to the event loop (after initEventLoop). kErr, with the
// notifications off, when they cannot be had: every lookup then asks the file
// system, as it must.
int watchSettingsFiles();
