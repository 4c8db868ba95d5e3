// Sending a tick's messages: one message per family and tick, shared by every
// client of the family that is sent it. Each client keeps only its position
// in the message it is being sent; a socket that takes part of it gets the
// rest when it has room again, announced by a write event. A client holds at
// most one message at a time: one still taking the previous message when a
// tick comes is not handed that tick's, and gets the next whole one. So every
// message a client receives is whole, and the memory held is a few messages a
// family, never one a client.
#pragma once

#include <string>

#include "relay/client.h"

// One tick's message of a family.
struct OutgoingMessage {
  int holders;        // clients still taking it, and the cycle while it hands it out
  std::string bytes;  // the whole message, without a terminator
};

// How long a socket may take no byte of a message waiting for it before its
// client is closed as a failed send. Counted from the last byte it took, so a
// slow reader on a slow link is served at its pace, and one that never reads
// frees its slot (and the messages it holds) after this long.
constexpr long long kSendStallMs = 10000;

// The clock the stall is measured with: monotonicMilliseconds, or a test's.
extern long long (*sendClock)();

// A message holding `message`'s bytes (the text is left empty), with one
// holder: the caller, who releases it when it has handed it out.
OutgoingMessage* newOutgoing(std::string& message);
// One holder less; the message goes with its last.
void releaseOutgoing(OutgoingMessage* message);

// Hands the message to a client that holds none and sends it what its socket
// takes now (the tick's time, read once for all its clients). kErr when the
// send failed: the client is then closed, with the send failure's log line.
int startSending(ClientSlot& slot, OutgoingMessage* message, long long now);
// Sends the client what its socket takes of the rest of its message (its
// write event, and every tick). kErr as for startSending.
int continueSending(ClientSlot& slot);
// Every tick, before the new messages are handed out: each client in the
// middle of a message is sent what its socket takes now (so one that reads as
// fast as the relay sends is free for the new message), and one whose socket
// has taken nothing for kSendStallMs by `now` is closed as a failed send.
void sendOnOrCloseStalled(long long now);
// The client's message is no longer its (the client is being closed).
void dropOutgoing(ClientSlot& slot);
