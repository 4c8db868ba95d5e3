// The server core: the listening socket, the client table, the one-second
// timer, and the socket events that drive them.
#pragma once

#include "platform/platform.h"
#include "protocols/name_tables.h"
#include "relay/allow_list.h"
#include "relay/client.h"
#include "relay/outgoing.h"
#include "relay/slot_index.h"
#include "support/result.h"

// The server's state from start to stop.
struct ServerState {
  SocketHandle listener;  // kNoSocket while stopped
  ClientSlot* slots;      // the client table (nullptr while stopped)
  int slotCount;          // its size, maxClients at start
  int connectedCount;     // accepted, not yet closed clients
  bool timerRunning;      // timer 1 on the main window
  AllowList allowList;    // who may connect, read from relayOptions.allow at start
  WindowHandle window;    // where its socket events and ticks go, from startServer
  // The lookups the readers fill in names with; the program hands over the
  // settings' tables before the start.
  const NameTables* nameTables;
  // Set while the server closes clients in a row (a stop, a smaller table),
  // so that no slot it frees is offered to a waiting connection.
  bool stopping;
  SocketIndex socketIndex;  // where each socket sits in the table
  FreeSlots freeSlots;      // which slots are free
  // The one clock of the server and its sends (a slot's quiet, a message's
  // age): monotonicMilliseconds, unless a test puts its own in its place.
  long long (*clock)();
};

extern ServerState server;

// Why a client is closed. The log file's close line is the same whatever the
// reason; the log's mirror (the Linux journal) is told it, with the port.
enum CloseReason : int {
  kCloseUnsaid = 0,        // a close that gave none
  kClosePeerClosed,        // the peer closed or reset the connection
  kCloseNeverReported,     // no report within kFirstReportTicks
  kCloseForNewcomer,       // quiet, and a waiting connection took its slot
  kCloseSendFailed,        // a send failed
  kCloseSendStalled,       // its socket took nothing for too long
  kCloseRefused,           // the access list (read again) no longer admits it
  kCloseReplacedByReturn,  // its tool came back on a new connection (a ghost)
  kCloseTableShrunk,       // a reload left no slot for it
  kCloseFamilyNotServed,   // it spoke a family that is not served
  kCloseServerStopped,     // the server stopped
};
// The words the mirror's line gives a reason in (English, for the host).
const char* closeReasonText(int reason);

// The tray icon's update, set by the shell; the server core calls it after
// every change of the running state or of the connected count.
extern void (*trayIconUpdate)();

// The listening socket, registered for events, or kNoSocket on failure (after
// its message box).
SocketHandle openListener(WindowHandle window, uint16_t port, int backlog);

// kOk once the listener, the table and the timer exist; kErr otherwise: a
// listener failure, a timer that would not start (after its message box), or
// an access list (relayOptions.allow) that cannot be read, whose message box
// names the entry at fault. The client limit is bounded as boundedClientLimit
// does, silently: callers that keep the limit bound it first so that what
// they store is what is served.
int startServer(WindowHandle window, uint16_t port, int clientLimit);

// The window startServer was given is the server's from then on
// (server.window): every call below that needs one takes that.
//
// kErr when closing the listening socket failed.
int stopServer();
// stopServer, after which the server counts as stopped even where its
// listening socket would not close: the user asked for a stop.
void stopServerAnyway();

// Accepts the pending connection into the free slot. kOk also when nothing
// was waiting (the slot then stays free); kErr when a connection waiting could
// not be taken (after its log line).
int acceptClient(SocketHandle listener, ClientSlot& slot);

// Receives from the slot's socket and hands what came to intake, then acts
// on its verdict: a family not served closes the client, anything else
// counts as hearing from it. Logs a failed receive.
void readReport(ClientSlot& slot);

// Acts on what a send to the slot's client gave (relay/outgoing.h): a failed
// send is logged, with `reason` (the failed call's error buffer, or empty)
// for the log's mirror, and closes the client; anything else leaves it be.
void actOnSend(ClientSlot& slot, SendOutcome outcome, const char* reason);

// kErr when closing failed. Where the platform keeps a socket whose close
// failed (Windows), the slot then stays occupied; where the handle is gone
// all the same (Linux), the slot is freed as after a successful close, with
// its close line after the error line.
int closeClient(ClientSlot& slot);
// closeClient, with the reason its close line gives the log's mirror.
int closeClientFor(ClientSlot& slot, CloseReason reason);

// How many ticks a new connection has to send its first report. A connection
// that has not reported is sent nothing and holds a slot the party may need.
constexpr int kFirstReportTicks = 30;

// Run on every tick before the broadcast: closes each connection that has
// not been heard from (see noteHeard) in the kFirstReportTicks ticks since
// its accept (so after at least 30 seconds). A client heard from once stays
// however quiet it goes, until someone needs its slot (admitIntoQuietSlot).
void closeSilentClients();

// Run by every tick's broadcast at the tick's time `now`, before it hands
// out the tick's messages: a new send round, in which each client in the
// middle of a message is sent what its socket takes now (so one that reads
// as fast as the relay sends is free for the new message), and one whose
// socket still refuses part of a stale message is closed as a failed send.
void sendOnOrCloseStalled(long long now);

// A slot is quiet for the time since its last receive that stored a report
// naming a character (namesCharacter): reports that name nobody, ignored
// ones and announcements hold a slot without keeping it from being quiet.
// How long a slot must have been quiet before a connection waiting for a full
// table may take it over:
constexpr long long kQuietSlotMilliseconds = 30000;

// The most waiting connections one accept event takes (refused ones
// included); any left over raise the next event.
constexpr int kMostAcceptsAnEvent = 64;

// The most waiting connections one tick takes and closes (refused, or gone)
// while it looks for a newcomer for a quiet slot.
constexpr int kMostAcceptsForAQuietSlot = 256;

// Called for every receive of a served family, whether its report was stored
// or ignored: the client is heard from now (which the first-report close
// counts on). `named`: the receive stored a report naming a character, so
// the slot is not quiet from now.
void noteHeard(ClientSlot& slot, bool named);

// How long a slot must have been quiet before it counts as the ghost of a
// tool that has come back (see replaceGhosts).
constexpr long long kGhostQuietMilliseconds = 5000;

// A tool that comes back while its old connection still holds a slot (a PC
// that slept, a link that dropped) replaces it: run after a receive that
// stored a report naming a character with a name and a server. Every other
// slot of the same family and peer address whose names give the same name
// and server, and that has been quiet for kGhostQuietMilliseconds, is closed
// with its close line. Two tools of one character that both go on reporting
// keep their slots. A slot whose names have not changed looks again only
// while such a slot, not yet quiet long enough, was there at its last look.
void replaceGhosts(ClientSlot& slot, bool namesChanged);

// Run on every tick after closeSilentClients. A full table takes no
// connection by itself (the Linux listener is not watched, and WinSock posts
// no further accept notification until an accept is made), so the tick asks:
// when every slot is taken and some slot has been quiet for
// kQuietSlotMilliseconds, waiting connections are accepted one at a time
// until one may stay: those the access list refuses are closed as at any
// accept, and so are those whose peer has already hung up; the rest go on
// waiting. Nothing waiting that may stay: nobody loses a slot. Otherwise the
// slot quiet longest (the first in table order of equals) is closed, and the
// newcomer takes it.
void admitIntoQuietSlot();

// A socket event (kSocketEventMessage, 2025): the socket and the event code (kSelectRead,
// kSelectWrite, kSelectAccept or kSelectClose; any other is ignored). kErr when it was an
// accept event whose connection could not be taken, so that the caller may
// let the listener rest rather than be woken by it again at once.
int handleSocketEvent(SocketHandle socket, int event);

// A running server takes new settings (a reload) through these three; each
// leaves it serving whatever happens.
//
// Opens a listener on the port with the backlog and, once it listens, closes
// the old one in its place, so that no moment passes without one. kErr when
// the new one cannot be opened (after its message box): the old one goes on.
int moveListener(uint16_t port, int backlog);
// Gives the table `limit` slots (brought into 0..kMaxClientLimit) and the
// listener that backlog. The clients of the first occupied slots in table
// order keep their places, in that order, as many as the new table holds; the
// rest are closed, each with its close line. kErr when there is no memory for
// the new table: the old one stays. A listener that refuses the new backlog
// keeps its old one, after the listener's message box.
int resizeClientTable(int limit);
// Puts the access list in place and closes every connected client it does
// not admit, with its close line.
void applyAllowList(const AllowList& list);

// True while the server runs.
inline bool serverRunning() { return server.listener != kNoSocket; }
