// The client of the home router: owns the port-mapping lease (portmap/lease.h)
// and carries out its actions on the one event loop, through the platform's
// non-blocking sockets. SSDP goes out on a datagram socket of its own,
// NAT-PMP/PCP on a datagram socket connected to the default gateway's 5351,
// and each HTTP exchange with the gateway device (its description, one SOAP
// action) on a TCP connection of its own. Nothing waits: a connection, a
// reply and a deadline are events, and deadlines and renewals ride the
// server's one-second tick.
//
// With `upnp` off nothing here opens a socket.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "portmap/lease.h"

// The platform calls the router client makes, in one table so that a test can
// put its own in place (routerCalls holds the platform's by default).
struct RouterCalls {
  long long (*clockSeconds)();
  // A datagram socket bound to any address; `later` set (and kNoSocket) when
  // a socket may not be opened just now (Windows: events of a socket closed
  // before are still queued) and the client should try again shortly. A null
  // `later`: open now (the close, when no event is delivered any more).
  SocketHandle (*openDatagram)(bool* later);
  // A TCP socket whose connection to address:port has been started.
  SocketHandle (*openConnection)(uint32_t address, uint16_t port, bool* later);
  // Connects a datagram socket to address:port, so that only its datagrams
  // come back and the local address toward it is known.
  int (*connectDatagram)(SocketHandle socket, uint32_t address, uint16_t port);
  // The events (kSelectRead, kSelectWrite) of the socket handed to
  // routerSocketEvent from now on.
  int (*watch)(SocketHandle socket, long events);
  void (*close)(SocketHandle socket);
  int (*sendTo)(SocketHandle socket, uint32_t address, uint16_t port, const void* data, int length);
  // As receiveBytes: the bytes, 0 for a closed stream, kNothingWaiting, -1.
  int (*send)(SocketHandle socket, const char* data, int length);
  int (*receive)(SocketHandle socket, char* data, int size);
  uint32_t (*localAddress)(SocketHandle socket);
  int (*defaultGateway)(uint32_t* gateway);
  void (*randomBytes)(uint8_t* out, int length);
  // Waits at most `milliseconds` for one of the sockets to be ready for its
  // events, filling `ready` with what it is ready for; the number ready, or
  // -1. Used only at the close, when the loop no longer runs.
  int (*waitSockets)(const SocketHandle* sockets, const long* events, long* ready, int count,
                     int milliseconds);
};

extern RouterCalls routerCalls;

// What the player is shown.
enum RouterShown {
  kRouterOff = 0,  // upnp off, or the server stopped
  kRouterAsking,   // asked, nothing known yet
  kRouterMapped,   // reachable at address:port
  kRouterFailed,   // no mapping: reason says why
};

struct RouterView {
  int shown;
  uint32_t externalAddress;
  uint16_t externalPort;
  bool permanent;
  int reason;  // PortmapReason, for kRouterFailed
  int code;
};

// The most of an HTTP response held: a head and the largest body read.
constexpr int kRouterResponseLimit = kHttpHeadLimit + kDescriptionLimit;

struct RouterState {
  bool running;         // asked for, between routerStart and the stop
  bool finishing;       // the close's wait: sockets open whatever is queued
  WindowHandle window;  // where socket events go
  PortmapLease lease;
  uint16_t pendingPort;        // a port to ask for once the lease is idle (a port change)
  uint32_t gateway;            // 0 when there is none
  SocketHandle search;         // SSDP
  SocketHandle gatewaySocket;  // NAT-PMP/PCP
  SocketHandle http;           // the description or a SOAP action
  bool httpRequestDone;        // the whole request is out; the response is read
  bool httpIsSoap;
  int httpSoapAction;
  SoapMapping httpMapping;
  char httpRequest[4096];
  int httpRequestLength;
  int httpRequestTaken;  // bytes of it the socket took so far
  char httpResponse[kRouterResponseLimit + 1];
  int httpResponseLength;
  bool openWaiting[kMethodCount];  // an action's socket could not be opened yet
  PortmapAction waitingAction[kMethodCount];
  uint32_t outsideSeen;  // the last outside address a router gave, to name it
  RouterView view;
};

extern RouterState router;

// The server listens on port: with `upnp` on, the mapping is asked for.
void routerStart(WindowHandle window, uint16_t port);
// The server's port has changed: the old mapping is removed, then the new
// port asked for.
void routerPortChanged(uint16_t port);
// The server stops: the mapping is removed (the loop goes on carrying out the
// removal).
void routerStop();
// The program closes: the mapping is removed, waiting at most 1 s for the
// router, and every socket of the router client is closed.
void routerFinish();
// Every second, from the server's tick.
void routerTick();
// A socket event of one of the router client's sockets (kSelectRead,
// kSelectWrite or kSelectClose); events of any other socket are passed over.
void routerSocketEvent(SocketHandle socket, int event);
// A socket that could not be opened before (openDatagram's `later`) is
// opened now; also at every tick.
void routerRetryOpens();
// True when the socket is one of the router client's.
bool isRouterSocket(SocketHandle socket);

// "203.0.113.7:5963" into out (at least 22 bytes) while there is a mapping;
// false (and out empty) otherwise.
bool routerAddressText(char* out, int size);
// The tray tip's line: "外部 203.0.113.7:5963", or a word of why there is
// none; empty while off. At most kRouterTipLineSize bytes with the terminator.
constexpr int kRouterTipLineSize = 30;
void routerTipLine(char* out, int size);
// The settings dialog's read-only line: the address, or why there is none.
void routerStatusText(char* out, int size);
