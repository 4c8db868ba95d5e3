// Windows-only entry points of the platform layer, called by the Windows
// shell and by the platform's own files.
#pragma once

#include "platform/platform.h"

// The program's private window messages, all here so that no two share a
// number: socket events (the main window hands them to the server), the
// tray icon's mouse events, and the word that the events queued for a
// closed socket have all been handled.
constexpr unsigned kSocketEventMessage = 2025;
constexpr unsigned kTrayMessage = 2026;
constexpr unsigned kSocketsDrainedMessage = 2027;

// Before a socket is closed: no event is posted for it from now on, and until
// the events already queued for it have been handled (the message above comes
// back), no connection is accepted, so no new socket can be given its handle
// value while one of them is still waiting.
void retireSocketEvents(SocketHandle socket);
// True while such events are still queued: the accept is held back, and an
// accept event of our own follows once they are through.
bool acceptsHeldBack();
// For each kSocketsDrainedMessage the main window receives.
void socketEventsDrained();

// The private window message that carries the home router's socket events
// (watchRouterSocket), apart from the clients' so that neither is taken for
// the other.
constexpr unsigned kRouterEventMessage = 2028;
// For each kRouterEventMessage the main window receives.
void routerSocketMessage(uintptr_t socket, long selectEvent, int error);
// True while events of a closed socket are still queued: no router socket is
// opened until they are through.
bool socketEventsOutstanding();
