// The service manager's readiness and status protocol: one datagram a state
// change to the socket named by NOTIFY_SOCKET. Without that variable nothing
// is sent, so a relay run by hand behaves as it always did.
#pragma once

// Sends the text (lines of NAME=VALUE, UTF-8) as one datagram. Failures are
// ignored: the service manager then only misses a state, as without it.
void notifyServiceManager(const char* state);
