#include "relay/router.h"

#include <cstdio>
#include <cstring>

#include "portmap/address.h"
#include "portmap/http.h"
#include "portmap/igd.h"
#include "portmap/natpmp.h"
#include "portmap/ssdp.h"
#include "relay/client.h"
#include "relay/messages.h"
#include "relay/server.h"
#include "support/log.h"

namespace {

long long platformClockSeconds() { return monotonicMilliseconds() / 1000; }

SocketHandle platformOpenDatagram(bool* later) { return openRouterDatagramSocket(later); }

void routerEvent(SocketHandle socket, int event) { routerSocketEvent(socket, event); }

SocketHandle platformOpenConnection(uint32_t address, uint16_t port, bool* later) {
  SocketHandle socket = openRouterStreamSocket(later);
  if (socket == kNoSocket) return kNoSocket;
  // Watched first: on Windows that is what makes the connect not wait.
  if (watchRouterSocket(socket, router.window, kSelectWrite | kSelectRead, routerEvent) != kOk ||
      connectRouterSocket(socket, address, port) != kOk) {
    closeRouterSocket(socket);
    return kNoSocket;
  }
  return socket;
}

int platformWatch(SocketHandle socket, long events) {
  return watchRouterSocket(socket, router.window, events, routerSocketEvent);
}

int platformGateway(uint32_t* gateway) { return defaultGateway(*gateway); }

int platformSend(SocketHandle socket, const char* data, int length) {
  return sendBytes(socket, data, length);
}

int platformReceive(SocketHandle socket, char* data, int size) {
  return receiveBytes(socket, data, size);
}

}  // namespace

RouterCalls routerCalls = {
    platformClockSeconds, platformOpenDatagram, platformOpenConnection, connectRouterSocket,
    platformWatch,        closeRouterSocket,    sendDatagramTo,         platformSend,
    platformReceive,      socketLocalAddress,   platformGateway,        randomBytes,
    waitRouterSockets,
};

RouterState router = [] {
  RouterState state{};
  state.search = kNoSocket;
  state.gatewaySocket = kNoSocket;
  state.http = kNoSocket;
  return state;
}();

namespace {

constexpr uint32_t kSsdpAddress = 0xEFFFFFFA;  // 239.255.255.250
constexpr uint16_t kSsdpPort = 1900;

void feed(const PortmapEvent& event);
void carryOut(const PortmapActions& actions);

void closeHandle(SocketHandle& socket) {
  if (socket == kNoSocket) return;
  routerCalls.close(socket);
  socket = kNoSocket;
}

void closeHttp() {
  closeHandle(router.http);
  router.httpRequestDone = false;
  router.httpRequestLength = 0;
  router.httpRequestTaken = 0;
  router.httpResponseLength = 0;
}

void closeMethod(int method) {
  if (method == kMethodUpnp) {
    closeHandle(router.search);
    closeHttp();
  } else {
    closeHandle(router.gatewaySocket);
  }
  router.openWaiting[method] = false;
}

void failExchange(int method) {
  PortmapEvent event{};
  event.kind = kEventFailed;
  event.method = method;
  feed(event);
}

void changed() {
  if (trayIconUpdate != nullptr) trayIconUpdate();
}

// "a.b.c.d:port"
void formatAddress(uint32_t address, uint16_t port, char* out, int size) {
  char text[kIpv4TextSize];
  formatIpv4(address, text);
  std::snprintf(out, static_cast<size_t>(size), "%s:%u", text, static_cast<unsigned>(port));
}

void logLine(const char* line) {
  writeLog(line);
  // Where the log goes to the console too, the log line says it there.
  if (logIsMirrored()) return;
  char shown[256];
  std::snprintf(shown, sizeof shown, "%s", line);
  size_t length = std::strlen(shown);
  while (length > 0 && (shown[length - 1] == '\n' || shown[length - 1] == '\r'))
    shown[--length] = '\0';
  writeConsoleLine(shown);
}

void logWithAddress(const char* format, uint32_t address, uint16_t port) {
  char where[32];
  formatAddress(address, port, where, sizeof where);
  char line[256];
  std::snprintf(line, sizeof line, format, where);
  logLine(line);
}

void tellFailure(const PortmapAction& action) {
  char line[256];
  switch (action.reason) {
    case kReasonNoAnswer:
      logLine(kLogPortMapNoAnswer);
      break;
    case kReasonRefused:
      std::snprintf(line, sizeof line, kLogPortMapRefused, action.code);
      logLine(line);
      break;
    case kReasonPortTaken:
      logLine(kLogPortMapTaken);
      break;
    case kReasonNoExternalAddress:
      logLine(kLogPortMapNoAddress);
      break;
    case kReasonSecondRouter: {
      char text[kIpv4TextSize];
      formatIpv4(router.outsideSeen, text);
      std::snprintf(line, sizeof line, kLogPortMapSecondRouter, text);
      logLine(line);
      break;
    }
    case kReasonSharedAddress:
      logLine(kLogPortMapSharedAddress);
      break;
    case kReasonLost:
      logLine(kLogPortMapLost);
      break;
    case kReasonRemoveFailed:
      logWithAddress(kLogPortMapRemoveFailed, action.externalAddress, action.externalPort);
      return;  // what is shown does not change: the relay stops showing it anyway
    default:
      logLine(kLogPortMapRouterError);
      break;
  }
  router.view.shown = kRouterFailed;
  router.view.reason = action.reason;
  router.view.code = action.code;
  changed();
}

void tell(const PortmapAction& action) {
  switch (action.kind) {
    case kActionMapped:
      logWithAddress(action.permanent ? kLogPortMappedPermanent : kLogPortMapped,
                     action.externalAddress, action.externalPort);
      router.view.shown = kRouterMapped;
      router.view.externalAddress = action.externalAddress;
      router.view.externalPort = action.externalPort;
      router.view.permanent = action.permanent;
      changed();
      return;
    case kActionRenewed:
      logWithAddress(kLogPortMapRenewed, action.externalAddress, action.externalPort);
      return;
    case kActionRemoved:
      logWithAddress(kLogPortMapRemoved, action.externalAddress, action.externalPort);
      if (router.view.shown == kRouterMapped) {
        router.view.shown = router.running ? kRouterAsking : kRouterOff;
        changed();
      }
      return;
    case kActionFailed:
      tellFailure(action);
      return;
    default:
      return;
  }
}

// Opens the socket an action needs, or notes that it has to wait.
bool opened(SocketHandle socket, bool later, const PortmapAction& action) {
  if (socket != kNoSocket) return true;
  if (later) {
    router.openWaiting[action.method] = true;
    router.waitingAction[action.method] = action;
  }
  return false;
}

void search(const PortmapAction& action) {
  closeMethod(kMethodUpnp);
  bool later = false;
  router.search = routerCalls.openDatagram(router.finishing ? nullptr : &later);
  if (!opened(router.search, later, action)) {
    if (!later) failExchange(kMethodUpnp);
    return;
  }
  routerCalls.watch(router.search, kSelectRead);
  for (int version : {kIgdVersion1, kIgdVersion2}) {
    char datagram[512];
    int length = 0;
    if (buildSsdpSearch(version, datagram, sizeof datagram, length) != kOk) continue;
    routerCalls.sendTo(router.search, kSsdpAddress, kSsdpPort, datagram, length);
  }
}

// A new HTTP exchange with the device; the request itself is written once the
// connection stands, since a SOAP request names the connection's local address.
void startHttp(const PortmapAction& action, const HttpUrl& url, bool soap) {
  closeHttp();
  bool later = false;
  router.http =
      routerCalls.openConnection(url.address, url.port, router.finishing ? nullptr : &later);
  if (!opened(router.http, later, action)) {
    if (!later) failExchange(kMethodUpnp);
    return;
  }
  router.httpIsSoap = soap;
  router.httpSoapAction = action.soap;
  router.httpMapping = action.mapping;
  routerCalls.watch(router.http, kSelectWrite | kSelectRead);
}

// The gateway's socket, connected to its port 5351, opened at its first use.
bool gatewayReady(const PortmapAction& action) {
  if (router.gatewaySocket != kNoSocket) return true;
  // No default route: nobody to ask, which the deadline tells as no answer.
  if (router.gateway == 0) return false;
  bool later = false;
  router.gatewaySocket = routerCalls.openDatagram(router.finishing ? nullptr : &later);
  if (!opened(router.gatewaySocket, later, action)) {
    if (!later) failExchange(kMethodPmp);
    return false;
  }
  if (routerCalls.connectDatagram(router.gatewaySocket, router.gateway, kNatPmpPort) != kOk) {
    failExchange(kMethodPmp);
    return false;
  }
  routerCalls.watch(router.gatewaySocket, kSelectRead);
  return true;
}

void sendToGateway(const PortmapAction& action) {
  if (!gatewayReady(action)) return;
  uint8_t datagram[kPcpMapSize];
  int length = -1;
  switch (action.kind) {
    case kActionPcpMap: {
      PcpMapRequest request = action.pcp;
      if (request.clientAddress == 0)
        request.clientAddress = routerCalls.localAddress(router.gatewaySocket);
      length = encodePcpMapRequest(request, datagram, sizeof datagram);
      break;
    }
    case kActionPmpExternal:
      length = encodeNatPmpExternalRequest(datagram, sizeof datagram);
      break;
    case kActionPmpMap:
      length = encodeNatPmpMapRequest(action.internalPort, action.suggestedPort, action.lifetime,
                                      datagram, sizeof datagram);
      break;
    default:
      return;
  }
  if (length > 0) routerCalls.send(router.gatewaySocket, reinterpret_cast<char*>(datagram), length);
}

void carryOutOne(const PortmapAction& action) {
  switch (action.kind) {
    case kActionSearch:
      search(action);
      return;
    case kActionFetch:
      startHttp(action, router.lease.location, false);
      return;
    case kActionSoap:
      startHttp(action, router.lease.control.control, true);
      return;
    case kActionPcpMap:
    case kActionPmpExternal:
    case kActionPmpMap:
      sendToGateway(action);
      return;
    case kActionClose:
      closeMethod(action.method);
      return;
    default:
      tell(action);
      return;
  }
}

// A stopped lease that has become idle: the next port, if any, is asked for.
void startPending() {
  // An exchange with no socket open (a gateway never found, a socket never
  // opened) can never be answered: it holds nothing up.
  const bool nothingOpen =
      router.search == kNoSocket && router.gatewaySocket == kNoSocket && router.http == kNoSocket;
  if (router.pendingPort == 0 || (!portmapIdle(router.lease) && !nothingOpen)) return;
  const uint16_t port = router.pendingPort;
  router.pendingPort = 0;
  for (int method = 0; method < kMethodCount; ++method) closeMethod(method);
  router.gateway = 0;
  if (routerCalls.defaultGateway(&router.gateway) != kOk) router.gateway = 0;
  uint8_t nonce[kPcpNonceSize];
  routerCalls.randomBytes(nonce, kPcpNonceSize);
  router.view = RouterView{};
  router.view.shown = kRouterAsking;
  changed();
  PortmapActions actions;
  portmapStart(router.lease, routerCalls.clockSeconds(), port, nonce, actions);
  carryOut(actions);
}

void carryOut(const PortmapActions& actions) {
  // Copied: carrying out one may feed the lease again.
  PortmapActions copy = actions;
  for (int i = 0; i < copy.count; ++i) carryOutOne(copy.items[i]);
}

void feed(const PortmapEvent& event) {
  PortmapActions actions;
  portmapEvent(router.lease, routerCalls.clockSeconds(), event, actions);
  carryOut(actions);
}

void readSearch() {
  char datagram[kSsdpReplyLimit + 1];
  for (int i = 0; i < 16 && router.search != kNoSocket; ++i) {
    int received = routerCalls.receive(router.search, datagram, sizeof datagram);
    if (received == kNothingWaiting || received == 0) return;
    // A failure here (an unreachable port some stray answered with) is no
    // answer: the search's deadline still stands.
    if (received < 0) return;
    if (received > kSsdpReplyLimit) continue;
    PortmapEvent event{};
    event.kind = kEventSsdpReply;
    if (parseSsdpReply(datagram, received, event.ssdp) != kOk) continue;
    feed(event);
    return;
  }
}

void readGateway() {
  uint8_t datagram[kPcpMessageLimit + 1];
  for (int i = 0; i < 16 && router.gatewaySocket != kNoSocket; ++i) {
    int received = routerCalls.receive(router.gatewaySocket, reinterpret_cast<char*>(datagram),
                                       sizeof datagram);
    if (received == kNothingWaiting) return;
    // Nothing listens on the gateway's 5351 (the port is unreachable): as
    // good as no answer, which the deadline tells.
    if (received < 0) return;
    if (received > kPcpMessageLimit) continue;
    PortmapEvent event{};
    if (router.lease.pcp) {
      event.kind = kEventPcpReply;
      if (decodePcpResponse(datagram, received, event.pcp) != kOk) continue;
      if (event.pcp.result == kPcpSuccess) router.outsideSeen = event.pcp.externalAddress;
    } else {
      event.kind = kEventNatPmpReply;
      if (decodeNatPmpResponse(datagram, received, event.natpmp) != kOk) continue;
      if (event.natpmp.opcode == kNatPmpOpExternal && event.natpmp.result == kNatPmpSuccess)
        router.outsideSeen = event.natpmp.externalAddress;
    }
    feed(event);
  }
}

bool buildRequest() {
  int length = 0;
  if (router.httpIsSoap) {
    SoapMapping mapping = router.httpMapping;
    const uint32_t local = routerCalls.localAddress(router.http);
    if (mapping.internalClient == 0) mapping.internalClient = local;
    if (mapping.internalClient == 0) return false;
    router.httpMapping = mapping;
    if (buildSoapRequest(router.lease.control, router.httpSoapAction, mapping, router.httpRequest,
                         sizeof router.httpRequest, length) != kOk)
      return false;
  } else if (buildHttpGet(router.lease.location, router.httpRequest, sizeof router.httpRequest,
                          length) != kOk) {
    return false;
  }
  router.httpRequestLength = length;
  router.httpRequestTaken = 0;
  return true;
}

void writeHttp() {
  if (router.httpRequestDone) return;
  if (router.httpRequestLength == 0 && !buildRequest()) {
    failExchange(kMethodUpnp);
    return;
  }
  while (router.httpRequestTaken < router.httpRequestLength) {
    int sent = routerCalls.send(router.http, router.httpRequest + router.httpRequestTaken,
                                router.httpRequestLength - router.httpRequestTaken);
    if (sent == kSendWouldBlock) return;
    if (sent <= 0) {
      failExchange(kMethodUpnp);
      return;
    }
    router.httpRequestTaken += sent;
  }
  router.httpRequestDone = true;
  routerCalls.watch(router.http, kSelectRead);
}

// A whole response, or the connection's end: what it says goes to the lease.
void httpAnswered(bool closed) {
  const int limit = router.httpIsSoap ? kSoapReplyLimit : kDescriptionLimit;
  HttpResponse response{};
  HttpParse parsed =
      parseHttpResponse(router.httpResponse, router.httpResponseLength, closed, limit, response);
  if (parsed == kHttpIncomplete && !closed) return;
  if (parsed != kHttpComplete) {
    failExchange(kMethodUpnp);
    return;
  }
  const char* body = router.httpResponse + response.bodyOffset;
  PortmapEvent event{};
  if (router.httpIsSoap) {
    event.kind = kEventSoapReply;
    event.soapAction = router.httpSoapAction;
    event.localAddress = router.httpMapping.internalClient;
    if (parseSoapReply(router.httpSoapAction, response.status, body, response.bodyLength,
                       event.soap) != kOk) {
      failExchange(kMethodUpnp);
      return;
    }
    if (router.httpSoapAction == kSoapGetExternalIPAddress && event.soap.upnpError == 0)
      router.outsideSeen = event.soap.externalAddress;
  } else {
    event.kind = kEventDescription;
    if (response.status != 200 ||
        parseIgdDescription(body, response.bodyLength, router.lease.location, event.control) !=
            kOk) {
      failExchange(kMethodUpnp);
      return;
    }
  }
  closeHttp();
  feed(event);
}

void readHttp() {
  for (int i = 0; i < 64 && router.http != kNoSocket; ++i) {
    const int room = kRouterResponseLimit - router.httpResponseLength;
    if (room <= 0) {
      // Past every bound a response may have.
      failExchange(kMethodUpnp);
      return;
    }
    int received =
        routerCalls.receive(router.http, router.httpResponse + router.httpResponseLength, room);
    if (received == kNothingWaiting) {
      httpAnswered(false);
      return;
    }
    if (received < 0) {
      failExchange(kMethodUpnp);
      return;
    }
    if (received == 0) {
      httpAnswered(true);
      return;
    }
    router.httpResponseLength += received;
  }
}

}  // namespace

void routerRetryOpens() {
  for (int method = 0; method < kMethodCount; ++method) {
    if (!router.openWaiting[method]) continue;
    router.openWaiting[method] = false;
    carryOutOne(router.waitingAction[method]);
  }
}

namespace {

void requestStart(uint16_t port) {
  router.pendingPort = port;
  if (router.lease.started && !router.lease.stopping) {
    PortmapActions actions;
    portmapStop(router.lease, routerCalls.clockSeconds(), actions);
    carryOut(actions);
  }
  startPending();
}

}  // namespace

void routerStart(WindowHandle window, uint16_t port) {
  if (relayOptions.upnp == 0 || port == 0) return;
  router.window = window;
  router.running = true;
  requestStart(port);
}

void routerPortChanged(uint16_t port) {
  if (!router.running) return;
  if (router.lease.started && !router.lease.stopping && router.lease.port == port) return;
  requestStart(port);
}

void routerStop() {
  router.pendingPort = 0;
  const bool wasRunning = router.running;
  router.running = false;
  if (router.lease.started && !router.lease.stopping) {
    PortmapActions actions;
    portmapStop(router.lease, routerCalls.clockSeconds(), actions);
    carryOut(actions);
  }
  if (wasRunning) {
    router.view = RouterView{};
    changed();
  }
}

void routerFinish() {
  router.finishing = true;
  routerStop();
  const long long begin = monotonicMilliseconds();
  for (;;) {
    // A removal whose socket had to wait for queued events opens now.
    routerRetryOpens();
    if (portmapIdle(router.lease)) break;
    const long long left = 1000 - (monotonicMilliseconds() - begin);
    if (left <= 0) break;
    SocketHandle sockets[3];
    long events[3];
    long ready[3];
    int count = 0;
    if (router.http != kNoSocket) {
      sockets[count] = router.http;
      events[count++] = router.httpRequestDone ? kSelectRead : kSelectWrite;
    }
    if (router.gatewaySocket != kNoSocket) {
      sockets[count] = router.gatewaySocket;
      events[count++] = kSelectRead;
    }
    if (count == 0) break;
    const int waited = routerCalls.waitSockets(sockets, events, ready, count,
                                               static_cast<int>(left < 100 ? left : 100));
    if (waited < 0) break;
    for (int i = 0; i < count; ++i) {
      if (ready[i] & kSelectWrite) routerSocketEvent(sockets[i], kSelectWrite);
      if (ready[i] & kSelectRead) routerSocketEvent(sockets[i], kSelectRead);
    }
    PortmapActions actions;
    portmapTick(router.lease, routerCalls.clockSeconds(), actions);
    carryOut(actions);
  }
  for (int method = 0; method < kMethodCount; ++method) closeMethod(method);
  router.lease = PortmapLease{};
  router.finishing = false;
}

void routerTick() {
  routerRetryOpens();
  if (router.lease.started) {
    PortmapActions actions;
    portmapTick(router.lease, routerCalls.clockSeconds(), actions);
    carryOut(actions);
  }
  startPending();
}

bool isRouterSocket(SocketHandle socket) {
  return socket != kNoSocket &&
         (socket == router.search || socket == router.gatewaySocket || socket == router.http);
}

void routerSocketEvent(SocketHandle socket, int event) {
  if (!isRouterSocket(socket)) return;
  if (socket == router.search) {
    readSearch();
  } else if (socket == router.gatewaySocket) {
    readGateway();
  } else if (event == kSelectWrite) {
    writeHttp();
  } else if (!router.httpRequestDone) {
    // Read or closed before the request went out: a connection that failed.
    if (event == kSelectClose)
      failExchange(kMethodUpnp);
    else
      writeHttp();
  } else {
    readHttp();
  }
  startPending();
}

bool routerAddressText(char* out, int size) {
  out[0] = '\0';
  if (router.view.shown != kRouterMapped) return false;
  formatAddress(router.view.externalAddress, router.view.externalPort, out, size);
  return true;
}

namespace {

const char* reasonText(int reason) {
  switch (reason) {
    case kReasonNoAnswer:
      return kRouterLineNoAnswer;
    case kReasonRefused:
      return kRouterLineRefused;
    case kReasonPortTaken:
      return kRouterLineTaken;
    case kReasonNoExternalAddress:
      return kRouterLineNoAddress;
    case kReasonSecondRouter:
      return kRouterLineSecondRouter;
    case kReasonSharedAddress:
      return kRouterLineSharedAddress;
    case kReasonLost:
      return kRouterLineLost;
    default:
      return kRouterLineError;
  }
}

}  // namespace

void routerTipLine(char* out, int size) {
  out[0] = '\0';
  char where[32];
  switch (router.view.shown) {
    case kRouterMapped:
      routerAddressText(where, sizeof where);
      std::snprintf(out, static_cast<size_t>(size), kTipExternal, where);
      return;
    case kRouterAsking:
      std::snprintf(out, static_cast<size_t>(size), "%s", kTipExternalAsking);
      return;
    case kRouterFailed:
      std::snprintf(out, static_cast<size_t>(size), "%s", kTipExternalNone);
      return;
    default:
      return;
  }
}

void routerStatusText(char* out, int size) {
  char where[32];
  switch (router.view.shown) {
    case kRouterMapped:
      routerAddressText(where, sizeof where);
      std::snprintf(out, static_cast<size_t>(size), kTipExternal, where);
      return;
    case kRouterAsking:
      std::snprintf(out, static_cast<size_t>(size), "%s", kRouterLineAsking);
      return;
    case kRouterFailed:
      std::snprintf(out, static_cast<size_t>(size), "%s", reasonText(router.view.reason));
      return;
    default:
      std::snprintf(out, static_cast<size_t>(size), "%s", kRouterLineOff);
      return;
  }
}
