// The service manager's readiness and status protocol: one datagram a state
// change to the socket named by NOTIFY_SOCKET. Without that variable nothing
// is sent, so a relay run by hand behaves as it always did.
//
// A service manager that does not read its socket must not stop the relay:
// nothing here waits. The states it must see (READY=1, RELOADING=1,
// STOPPING=1) are kept when the socket cannot take them now and sent, in
// their order, at a later tick; a reload begun while an earlier one is still
// kept replaces that one and its READY. A status line is only the latest
// state: one that cannot go waits for the next tick, and a newer one
// replaces it. Whatever is still kept when the program ends is lost.
#pragma once

// A start's READY, the latest reload's RELOADING and READY, and STOPPING: no
// more are ever kept at once.
constexpr int kKeptStates = 4;

struct KeptStates {
  char states[kKeptStates][64];  // not sent yet, oldest first
  int count;
  char status[512];  // the latest status not sent yet; empty: none
};

// Sends one datagram without waiting; false when it did not go.
using DatagramSend = bool (*)(const char* text);

// The rules above, over the kept states, through `send`.
void sendState(KeptStates& kept, const char* state, DatagramSend send);
void sendStatus(KeptStates& kept, const char* status, DatagramSend send);
// True when nothing is kept any more.
bool sendKeptStates(KeptStates& kept, DatagramSend send);

// The process's notify socket. The texts are lines of NAME=VALUE, UTF-8.
void notifyReady();
// `monotonicUsec`: when the reload began, on CLOCK_MONOTONIC.
void notifyReloading(long long monotonicUsec);
void notifyStopping();
// "STATUS=..." as a whole.
void notifyStatusText(const char* status);
// Every tick and once at the end: sends what was kept, as far as it goes.
void notifyKeptStates();
