// Sending a tick's messages: one message per family and tick, shared by every
// client of the family that is sent it. Each client keeps only its position
// in the message it is being sent; a socket that takes part of it gets the
// rest when it has room again, announced by a write event. A client holds at
// most one message at a time: one still taking the previous message when a
// tick comes is not handed that tick's, and gets the next whole one. So every
// message a client receives is whole, and the memory held is a few messages a
// family, never one a client.
#pragma once

#include <cstddef>
#include <string>

#include "relay/client.h"

// One tick's message of a family.
struct OutgoingMessage {
  int holders;           // clients still taking it, and the cycle while it hands it out
  std::string bytes;     // the whole message, without a terminator
  long long builtMs;     // its tick's time, by the server's clock
  long long builtRound;  // the send round it was made in (see startSendRound)
  int sendBuffer;        // the send buffer it wants its clients' sockets to have
};

// What a send gave. Like intake's verdict, it is for the server to act on:
// the send path closes nothing and logs nothing.
enum SendOutcome {
  kSendDone,     // the client holds no message (any more): all of it has gone
  kSendWaiting,  // the socket took part; the rest waits for room (a write event)
  kSendFailed,   // the send failed: the client is to be closed
};

// A message is stale once it was built more than kStaleMessageMs ago and the
// relay has run at least kStaleMessageRounds ticks since: time in which the
// relay itself was late (a long tick, a socket layer that holds it up; the
// timer coalesces what it missed into one tick) adds one round only, so it
// never makes a message stale by itself. A client whose socket refuses the
// rest of a stale message at a tick is closed as a failed send: nobody is
// shown positions older than that by the relay, and one that never reads
// frees its slot. Its message lives at most this long, so a family holds at
// most about kStaleMessageRounds + 1 messages however many clients lag.
constexpr long long kStaleMessageMs = 10000;
constexpr long long kStaleMessageRounds = 10;

// The send buffer a client socket is given: twice its family's last message,
// so the socket holds the message it is taking and the next, within bounds
// that keep a tiny message's socket usable and a huge one's memory in hand.
constexpr int kLeastSendBuffer = 16384;
constexpr int kMostSendBuffer = 2097152;
int wantedSendBuffer(size_t messageBytes);
// True when a socket given `current` bytes (0: never given any) is to be given
// `wanted`: it never was, or wanted differs from it by more than a quarter, so
// a family whose message changes by a few entries costs no call a tick.
bool sendBufferNeedsSetting(int current, int wanted);

// A message holding `message`'s bytes (the text is left empty), built at
// `now` (its tick's time) in the current send round, with one holder: the
// caller, who releases it when it has handed it out.
OutgoingMessage* newOutgoing(std::string& message, long long now);
// One holder less; the message goes with its last.
void releaseOutgoing(OutgoingMessage* message);

// Hands the message to a client that holds none, first sizing its socket's
// send buffer by the message (when that changes it by more than a quarter),
// and sends it what its socket takes now. A failed send's reason goes to
// `error` (a platform error buffer; null: not wanted).
SendOutcome startSending(ClientSlot& slot, OutgoingMessage* message, char* error = nullptr);
// Sends the client what its socket takes of the rest of its message (its
// write event). kSendDone for a client that holds none.
SendOutcome continueSending(ClientSlot& slot, char* error = nullptr);
// Every tick, before the clients in the middle of a message are sent on and
// the new messages are handed out: a new send round.
void startSendRound();
// True when the message is stale at `now` (see kStaleMessageMs): a client
// whose socket still refuses part of it at a tick is to be closed.
bool messageStale(const OutgoingMessage& message, long long now);
// The client's message is no longer its (the client is being closed).
void dropOutgoing(ClientSlot& slot);
