// The relay's state records: one client slot per connection, the table of
// slots, and the process-wide relay options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "protocols/character.h"

constexpr int kPeerAddressSize = 16;

struct OutgoingMessage;

// One connected client: its connection, its last raw report and family, and
// the character record (the base) that only a family reader changes. Texts
// are zero-terminated Shift-JIS.
struct ClientSlot : CharacterRecord {
  SocketHandle socket;                 // 0 marks a free slot
  char peerAddress[kPeerAddressSize];  // dotted decimal IPv4 address
  uint16_t peerPort;                   // the peer's port, 0 when unknown
  char report[kReportSize];            // last raw report, family-specific
  int kind;                            // ClientKind of the last accepted report
  bool framedReport;                   // the report has its family's exact framing
  // Whom the stored reports name, copied from them at intake whether the
  // record is read or not.
  ReportedNames names;
  // The start of a report that the last receive ended in, kept until the
  // next receive brings its rest (a report TCP delivered in pieces).
  char keptStart[kReportSize];
  int keptLength;  // 0: none
  // Bytes still to come of a report that is ignored whole (a RagPos length
  // field the relay cannot read still says how long it is): dropped as they
  // arrive, never read as a report of their own.
  int ignoredRest;
  // The stored report came with its end. A start still waiting for its rest
  // is kept as the raw report meanwhile, but names nobody for the eviction's
  // quiet: a holder that never finishes a report would otherwise build one
  // out of its repeated first bytes.
  bool reportWhole;
  // The server core's own bookkeeping, not part of the record.
  int silentTicks;      // ticks since the accept while no report has been taken
  bool heard;           // a receive of a served family came since the accept
  // When the last receive came that stored a report naming a character (the
  // accept's time until then), in monotonicMilliseconds: how long the slot has
  // been quiet counts from here.
  long long lastNamed;
  // Another slot of the same family and peer names the same character and
  // has not been quiet long enough to be taken for this one's ghost yet, so
  // the reports to come look again.
  bool ghostWatched;
  // For a host asking who is connected, in the server core's clock
  // (ServerState::clock): the accept, and the last receive of a served family (-1:
  // none yet).
  long long connectedAt;
  long long lastHeard;
  // The message the client is being sent, shared with the family's other
  // receivers (relay/outgoing.h), and how far it has gone.
  OutgoingMessage* outgoing;  // nullptr: nothing in flight
  size_t outgoingSent;        // bytes of it the socket has taken
  int sendBuffer;             // the send buffer its socket was last given (0: the system's)
  bool watchingWritable;      // write events asked for, while the socket is full
};

// Puts every field of a newly accepted client to its accept value: kind 0,
// status 0, every text empty, every number -1, no message on its way to it. The socket and the address are
// the caller's.
void resetClientRecord(ClientSlot& slot);

constexpr int kMapPathSize = 256;
constexpr int kMapSectionSize = 16;

// The process-wide switches that decide which families are served and how
// reports are converted. Both flag arrays are indexed by ClientKind; index 0
// exists and is always 0.
struct RelayOptions {
  uint16_t port;
  int maxClients;  // number of slots, also the listen backlog
  int mutualConnection;
  int kindEnabled[kKindCount];
  int forceConversion[kKindCount];
  char mapToLocalPath[kMapPathSize];  // official-to-local map table
  char localToMapPath[kMapPathSize];  // local-to-official map table
  char mapToLocalSection[kMapSectionSize];
  char localToMapSection[kMapSectionSize];
  int debugMode;
  int upnp;           // ask the home router for a mapping of the port
  bool upnpInFile;    // the settings file held `upnp` when it was loaded
  std::string allow;  // who may connect, as written, however long; read, never written back
};

// The options in use: all zero until the program loads the settings, which
// give every field its value or its default.
extern RelayOptions relayOptions;

// The most slots a table may have: far above any party, and small enough that
// the table (about 3 KiB a slot) is always allocated.
constexpr int kMaxClientLimit = 10000;

// The client limit brought into 0..kMaxClientLimit. A negative limit always
// served like 0; a larger one would leave the program unable to start and
// its settings file never saved again.
int boundedClientLimit(int limit);
