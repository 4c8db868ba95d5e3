// The lease on the relay's port at the home router, as a pure state machine:
// the caller hands it the time and what happened (a reply parsed, an exchange
// that failed, the one-second tick, the stop), and it answers with the
// actions to take (a datagram or request to send, a socket to close, a line
// for the player). It opens no socket and reads no clock, so every path runs
// under a test's fake clock.
//
// Two methods run side by side from the start: UPnP IGD (search, description,
// outside address, the port's present mapping, then AddPortMapping or on
// IGD 2 AddAnyPortMapping) and the gateway's NAT-PMP/PCP (PCP first; a gateway
// that answers in NAT-PMP, or refuses PCP's version, is asked in NAT-PMP).
// The first mapping made is the one used and shown; the other method is
// cancelled, and a mapping it makes all the same (its request was already on
// its way) is removed again unless it is the very same mapping (the same
// router's table seen through both doors).
#pragma once

#include <cstdint>

#include "portmap/igd.h"
#include "portmap/natpmp.h"
#include "portmap/ssdp.h"

// The lease asked for, and how long any one exchange may take.
constexpr uint32_t kLeaseAskedSeconds = 3600;
constexpr int kExchangeSeconds = 5;
// When a renewal fails, the next try comes this much later (never past the
// end of the lease).
constexpr int kRenewRetrySeconds = 60;

enum PortmapMethod { kMethodUpnp = 0, kMethodPmp = 1, kMethodCount = 2 };

enum PortmapStep {
  kStepDone = 0,  // not started, failed, cancelled or removed: no exchange, no mapping
  // UPnP.
  kStepSearch,
  kStepDescribe,
  kStepExternalAddress,
  kStepLookup,
  kStepAdd,
  kStepAddAny,
  // NAT-PMP/PCP.
  kStepPcpMap,
  kStepPmpExternal,
  kStepPmpMap,
  // Both.
  kStepMapped,   // a mapping held, its renewal due at renewAt
  kStepRenew,    // a renewal under way
  kStepDiscard,  // a cancelled method's add is answered yet: what it made is removed
  kStepDelete,   // a removal under way
};

// Why a method, or the whole lease, came to nothing.
enum PortmapReason {
  kReasonNone = 0,
  kReasonNoAnswer,           // nothing answered within the deadline
  kReasonRouterError,        // no connection, a reply malformed or not what was asked
  kReasonRefused,            // the router said no (code: the UPnP error, NAT-PMP or PCP result)
  kReasonPortTaken,          // another host has the port, and the router offers no other
  kReasonNoExternalAddress,  // the router has no outside address
  kReasonSecondRouter,       // its outside address is private: a second router stands in front
  kReasonSharedAddress,      // its outside address is in 100.64/10: nothing can be forwarded
  kReasonLost,               // the lease ran out while the renewals failed
  kReasonRemoveFailed,       // the removal was refused or not answered
};

enum PortmapActionKind {
  // Exchanges: each replaces the method's exchange before it (the caller
  // closes what that one had open and starts this one with its deadline).
  kActionSearch,       // UPnP: multicast the M-SEARCH of IGD 1 and of IGD 2
  kActionFetch,        // UPnP: GET the description at PortmapLease::location
  kActionSoap,         // UPnP: post `soap` with `mapping` to PortmapLease::control; an
                       // internalClient of 0 is the local address of that connection
  kActionPcpMap,       // PMP: a PCP MAP of `pcp` to the gateway (clientAddress 0: the
                       // local address of the socket); sent again as the same action
  kActionPmpExternal,  // PMP: the NAT-PMP external address request
  kActionPmpMap,       // PMP: a NAT-PMP map request: internalPort, suggestedPort, lifetime
  kActionClose,        // the method's exchange is over: close its sockets
  // What the player is told.
  kActionMapped,   // reachable at externalAddress:externalPort (new, or changed at a renewal)
  kActionRenewed,  // the same mapping, renewed
  kActionRemoved,  // the mapping is gone
  kActionFailed,   // reason, code: no mapping (or, kReasonLost, no longer)
};

struct PortmapAction {
  int kind;
  int method;
  int soap;                  // kActionSoap: a SoapAction
  SoapMapping mapping;       // kActionSoap
  PcpMapRequest pcp;         // kActionPcpMap
  uint16_t internalPort;     // kActionPmpMap
  uint16_t suggestedPort;    //   "
  uint32_t lifetime;         //   "
  uint32_t externalAddress;  // kActionMapped, kActionRenewed
  uint16_t externalPort;     //   "
  bool permanent;            //   " (the router took only a lease without end)
  int reason;                // kActionFailed
  int code;                  //   "
};

// The most actions one call gives.
constexpr int kPortmapActionsMost = 12;

struct PortmapActions {
  PortmapAction items[kPortmapActionsMost];
  int count;
};

enum PortmapEventKind {
  kEventSsdpReply,    // ssdp: a reply read (parseSsdpReply)
  kEventDescription,  // control: the description read (parseIgdDescription)
  kEventSoapReply,    // soap for the action `soapAction`, localAddress the connection's own
  kEventNatPmpReply,  // natpmp (decodeNatPmpResponse)
  kEventPcpReply,     // pcp (decodePcpResponse)
  kEventFailed,       // method's exchange failed: for UPnP no connection, a reset, or a
                      // response that does not read (HTTP or SOAP); for the gateway the
                      // socket's error (nothing listens on 5351). A datagram that does
                      // not read is no event: a stray, passed over until the deadline.
};

struct PortmapEvent {
  int kind;
  int method;  // kEventFailed
  SsdpReply ssdp;
  IgdControl control;
  int soapAction;
  SoapReply soap;
  uint32_t localAddress;
  NatPmpResponse natpmp;
  PcpMapResponse pcp;
};

struct PortmapMethodState {
  int step;
  long long deadline;  // of the exchange under way
  long long resendAt;  // PMP: when its datagram goes again
  int resendGap;
  PortmapAction request;  // PMP: the datagram to send again
  int reason;             // why it came to nothing
  int code;
  int failAfterDelete;  // a reason to give once a mapping not to be kept is removed
  // The mapping held (kStepMapped, kStepRenew, kStepDelete).
  uint32_t externalAddress;
  uint16_t externalPort;
  uint32_t granted;
  bool permanent;
  long long renewAt;
  long long expiresAt;
};

struct PortmapLease {
  bool started;
  bool stopping;
  uint16_t port;  // the relay's own, internal port
  int winner;     // the method whose mapping is used, or -1
  bool reported;  // the failure of both methods has been told
  PortmapMethodState method[kMethodCount];
  // UPnP.
  HttpUrl location;
  IgdControl control;
  SoapMapping pending;  // the add under way
  bool addTried;
  bool anyTried;
  // NAT-PMP/PCP.
  bool pcp;  // still PCP, not NAT-PMP
  uint8_t nonce[kPcpNonceSize];
};

// Starts both methods for port, afresh: a lease started before is stopped
// first and waited for (portmapIdle), as at a port change. nonce: PCP's,
// random bytes from the caller.
void portmapStart(PortmapLease& lease, long long now, uint16_t port,
                  const uint8_t (&nonce)[kPcpNonceSize], PortmapActions& out);
// What happened; an event of an exchange not under way is passed over.
void portmapEvent(PortmapLease& lease, long long now, const PortmapEvent& event,
                  PortmapActions& out);
// Every second: deadlines, datagrams sent again, renewals.
void portmapTick(PortmapLease& lease, long long now, PortmapActions& out);
// The server stops, its port changes or the program closes: the mapping held
// is removed, every other exchange ends (an add already sent is awaited, so
// what it makes is removed too).
void portmapStop(PortmapLease& lease, long long now, PortmapActions& out);
// No exchange under way (a mapping may be held): after a stop, the moment the
// close may go on.
bool portmapIdle(const PortmapLease& lease);
