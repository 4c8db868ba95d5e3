// The service manager's readiness and status protocol: one datagram a state
// change to the socket named by NOTIFY_SOCKET. Without that variable nothing
// is sent, so a relay run by hand behaves as it always did.
//
// A service manager that does not read its socket must not stop the relay:
// nothing here waits. The states it must see (READY=1, RELOADING=1,
// STOPPING=1) are kept when the socket cannot take them now and sent, in
// their order, at a later tick; a reload answered while an earlier one is
// still kept replaces that one. A status line is only the latest state: one
// that cannot go waits for the next tick, and a newer one replaces it.
#pragma once

// The texts are lines of NAME=VALUE, UTF-8.
void notifyReady();
// `monotonicUsec`: when the reload began, on CLOCK_MONOTONIC.
void notifyReloading(long long monotonicUsec);
void notifyStopping();
// "STATUS=..." as a whole.
void notifyStatusText(const char* status);
// Every tick and once at the end: sends what was kept, as far as it goes.
void notifyKeptStates();
