// The once-a-second broadcast: one message per enabled family, listing every
// client the family's receivers may see, sent to every client of the family.
#pragma once

#include <string>

#include "relay/client.h"

struct ServerState;

constexpr int kDebugCopySize = 10240;

// Builds family `kind`'s whole message from the slots into message, using
// entries as the work text for the entry list. Returns the entry count.
int buildFamilyMessage(int kind, const ClientSlot* slots, int slotCount,
                       const RelayOptions& options, std::string& entries, std::string& message);

// The work-text size of one cycle, in KiB: 6 with a debug copy; otherwise 5
// while fewer than 16 clients are connected, and from 16 on the socket
// layer's maximum socket count divided by 1024. A layer that reports fewer
// than 5120 sockets (or none) gives 5 there too: the texts grow as needed,
// the size only saves them growing.
int broadcastSizeKiB(bool debugCopy, int connectedCount, int maxSockets);

// Builds every enabled family's message from the table of `state` (the
// server's) and starts sending it to each client of the family that is not
// still taking an earlier one (relay/outgoing.h), at the time of the state's
// clock. With wantCopy, copy (of kDebugCopySize bytes) receives every message
// built, each followed by "\r\n---- ---- ----\r\n". Nothing to report: the
// server closes a client whose send fails, or whose socket still refuses part
// of a stale message, with a log line.
void broadcastCycle(ServerState& state, int sizeKiB, bool wantCopy, char* copy);
