// The router client over fake platform calls: what it sends where, what it
// makes of what comes back, and what the player is told, under a fake clock.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "portmap/natpmp.h"
#include "relay/client.h"
#include "relay/messages.h"
#include "relay/router.h"
#include "relay/server.h"
#include "loopback.h"
#include "test_files.h"

namespace {

constexpr uint32_t kGateway = 0xC0A80101;    // 192.168.1.1
constexpr uint32_t kLocal = 0xC0A8010A;      // 192.168.1.10
constexpr uint32_t kOutside = 0xCB007107;    // 203.0.113.7
constexpr uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250

struct FakeSocket {
  bool stream;
  bool open;
  uint32_t peer;
  uint16_t peerPort;
  long watched;
  std::string sent;                    // a stream's bytes
  std::vector<std::string> datagrams;  // a datagram socket's, to its peer or sendTo's
  std::vector<uint32_t> datagramTo;
  std::deque<std::string> incoming;  // what receive gives, one item a call
  bool peerClosed;                   // a stream: 0 once incoming is empty
  bool failReceive;
};

struct Fake {
  long long now = 1000;
  std::map<SocketHandle, FakeSocket> sockets;
  SocketHandle next = 100;
  bool haveGateway = true;
  bool refuseConnections = false;
  bool holdOpens = false;  // as while a closed socket's events are queued
  std::vector<std::string> closedStreams;  // what each stream was sent, at its close
};

Fake fake;

SocketHandle newSocket(bool stream) {
  SocketHandle handle = fake.next++;
  fake.sockets[handle] = FakeSocket{stream, true, 0, 0, 0, "", {}, {}, {}, false, false};
  return handle;
}

long long fakeClock() { return fake.now; }
SocketHandle fakeOpenDatagram(bool* later) {
  if (later != nullptr) *later = fake.holdOpens;
  if (later != nullptr && *later) return kNoSocket;
  return newSocket(false);
}
SocketHandle fakeOpenConnection(uint32_t address, uint16_t port, bool* later) {
  if (later != nullptr) *later = fake.holdOpens;
  if (later != nullptr && *later) return kNoSocket;
  if (fake.refuseConnections) return kNoSocket;
  SocketHandle handle = newSocket(true);
  fake.sockets[handle].peer = address;
  fake.sockets[handle].peerPort = port;
  return handle;
}
int fakeConnectDatagram(SocketHandle socket, uint32_t address, uint16_t port) {
  fake.sockets[socket].peer = address;
  fake.sockets[socket].peerPort = port;
  return kOk;
}
int fakeWatch(SocketHandle socket, long events) {
  fake.sockets[socket].watched = events;
  return kOk;
}
void fakeClose(SocketHandle socket) {
  fake.sockets[socket].open = false;
  if (fake.sockets[socket].stream) fake.closedStreams.push_back(fake.sockets[socket].sent);
}
int fakeSendTo(SocketHandle socket, uint32_t address, uint16_t, const void* data, int length) {
  fake.sockets[socket].datagrams.emplace_back(static_cast<const char*>(data),
                                              static_cast<size_t>(length));
  fake.sockets[socket].datagramTo.push_back(address);
  return kOk;
}
int fakeSend(SocketHandle socket, const char* data, int length) {
  FakeSocket& s = fake.sockets[socket];
  if (s.stream) {
    s.sent.append(data, static_cast<size_t>(length));
  } else {
    s.datagrams.emplace_back(data, static_cast<size_t>(length));
    s.datagramTo.push_back(s.peer);
  }
  return length;
}
int fakeReceive(SocketHandle socket, char* data, int size) {
  FakeSocket& s = fake.sockets[socket];
  if (s.failReceive) return -1;
  if (s.incoming.empty()) return s.stream && s.peerClosed ? 0 : kNothingWaiting;
  std::string& front = s.incoming.front();
  int taken = static_cast<int>(front.size()) < size ? static_cast<int>(front.size()) : size;
  std::memcpy(data, front.data(), static_cast<size_t>(taken));
  if (!s.stream || taken == static_cast<int>(front.size()))
    s.incoming.pop_front();
  else
    front.erase(0, static_cast<size_t>(taken));
  return taken;
}
uint32_t fakeLocalAddress(SocketHandle) { return kLocal; }
int fakeGateway(uint32_t* gateway) {
  if (!fake.haveGateway) return kErr;
  *gateway = kGateway;
  return kOk;
}
void fakeRandom(uint8_t* out, int length) {
  for (int i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(0x40 + i);
}
// The close's wait: every socket is ready at once (what came is queued already).
int fakeWait(const SocketHandle*, const long* events, long* ready, int count, int) {
  for (int i = 0; i < count; ++i) ready[i] = events[i];
  return count;
}

const RouterCalls kFakeCalls = {
    fakeClock,  fakeOpenDatagram, fakeOpenConnection, fakeConnectDatagram, fakeWatch,   fakeClose,
    fakeSendTo, fakeSend,         fakeReceive,        fakeLocalAddress,    fakeGateway, fakeRandom,
    fakeWait};

std::string httpOk(const std::string& body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string description() {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
         "</serviceType><controlURL>/ctl/IPConn</controlURL></service></serviceList></device>"
         "</root>";
}

std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body>" +
         body + "</s:Body></s:Envelope>";
}

std::string fault(int code) {
  return envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
      "<detail><UPnPError><errorCode>" +
      std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault>");
}

std::string externalReply(const char* address) {
  return envelope(std::string("<u:GetExternalIPAddressResponse><NewExternalIPAddress>") + address +
                  "</NewExternalIPAddress></u:GetExternalIPAddressResponse>");
}

const char kSsdpReply[] =
    "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n";

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCalls_ = routerCalls;
    savedOptions_ = relayOptions;
    savedTray_ = trayIconUpdate;
    trayIconUpdate = nullptr;
    routerCalls = kFakeCalls;
    fake = Fake{};
    router.lease = PortmapLease{};
    router.view = RouterView{};
    router.search = router.gatewaySocket = router.http = kNoSocket;
    router.running = false;
    router.pendingPort = 0;
    relayOptions = RelayOptions{};
    relayOptions.upnp = 1;
  }
  void TearDown() override {
    routerFinish();
    routerCalls = savedCalls_;
    relayOptions = savedOptions_;
    trayIconUpdate = savedTray_;
  }

  // The open socket of a kind: the stream, or the datagram socket toward peer
  // (0: the unconnected one, SSDP's).
  SocketHandle find(bool stream, uint32_t peer = 0) {
    for (auto& [handle, s] : fake.sockets)
      if (s.open && s.stream == stream && (stream || s.peer == peer)) return handle;
    return kNoSocket;
  }
  SocketHandle http() { return find(true); }
  SocketHandle gateway() { return find(false, kGateway); }

  void tick(int seconds = 1) {
    for (int i = 0; i < seconds; ++i) {
      ++fake.now;
      routerTick();
    }
  }
  // The stream takes its request, then the response comes and the peer closes.
  std::string answerHttp(const std::string& response) {
    SocketHandle socket = http();
    EXPECT_NE(kNoSocket, socket);
    if (socket == kNoSocket) return "";
    routerSocketEvent(socket, kSelectWrite);
    std::string request = fake.sockets[socket].sent;
    fake.sockets[socket].incoming.push_back(response);
    fake.sockets[socket].peerClosed = true;
    routerSocketEvent(socket, kSelectRead);
    return request;
  }
  void answerSearch() {
    SocketHandle search = find(false, 0);
    ASSERT_NE(kNoSocket, search);
    fake.sockets[search].incoming.push_back(kSsdpReply);
    routerSocketEvent(search, kSelectRead);
  }
  // UPnP up to the add, with the outside address given.
  void upnpToAdd(const char* outside = "203.0.113.7") {
    answerSearch();
    EXPECT_NE(std::string::npos, answerHttp(httpOk(description())).find("GET /rootDesc.xml"));
    answerHttp(httpOk(externalReply(outside)));
    if (router.lease.method[kMethodUpnp].step == kStepLookup) answerHttp(httpOk(fault(714), 500));
  }

  RouterCalls savedCalls_;
  RelayOptions savedOptions_;
  void (*savedTray_)();
};

TEST_F(Router, OffOpensNothingAndSendsNothing) {
  relayOptions.upnp = 0;
  LogCapture log;
  routerStart(nullptr, 5963);
  tick(10);
  routerFinish();
  EXPECT_TRUE(fake.sockets.empty());
  EXPECT_EQ("", log.text());
  char tip[kRouterTipLineSize];
  routerTipLine(tip, sizeof tip);
  EXPECT_STREQ("", tip);
}

TEST_F(Router, StartSearchesByMulticastAndAsksTheGatewayInPcp) {
  routerStart(nullptr, 5963);
  SocketHandle search = find(false, 0);
  ASSERT_NE(kNoSocket, search);
  ASSERT_EQ(2u, fake.sockets[search].datagrams.size());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(kSsdpGroup, fake.sockets[search].datagramTo[i]);
    EXPECT_EQ(0u, fake.sockets[search].datagrams[i].find("M-SEARCH * HTTP/1.1\r\n"));
  }
  SocketHandle pcp = gateway();
  ASSERT_NE(kNoSocket, pcp);
  EXPECT_EQ(kNatPmpPort, fake.sockets[pcp].peerPort);
  ASSERT_EQ(1u, fake.sockets[pcp].datagrams.size());
  const std::string& datagram = fake.sockets[pcp].datagrams[0];
  ASSERT_EQ(static_cast<size_t>(kPcpMapSize), datagram.size());
  EXPECT_EQ(2, datagram[0]);  // version 2
  EXPECT_EQ(kPcpOpMap, datagram[1]);
  // The client address is the socket's own, as an IPv4-mapped address.
  EXPECT_EQ(std::string("\xFF\xFF\xC0\xA8\x01\x0A", 6), datagram.substr(18, 6));
  // The nonce is the random bytes.
  std::string nonce;
  for (int i = 0; i < kPcpNonceSize; ++i) nonce += static_cast<char>(0x40 + i);
  EXPECT_EQ(nonce, datagram.substr(24, kPcpNonceSize));
  char tip[kRouterTipLineSize];
  routerTipLine(tip, sizeof tip);
  EXPECT_STREQ(kTipExternalAsking, tip);
}

TEST_F(Router, UpnpMapsThePortForTheConnectionsOwnAddressAndShowsIt) {
  LogCapture log;
  fake.haveGateway = false;
  routerStart(nullptr, 5963);
  upnpToAdd();
  std::string add = answerHttp(httpOk(envelope("<u:AddPortMappingResponse/>")));
  EXPECT_NE(std::string::npos, add.find("POST /ctl/IPConn HTTP/1.1")) << add;
  EXPECT_NE(std::string::npos, add.find("<NewInternalClient>192.168.1.10</NewInternalClient>"))
      << add;
  EXPECT_NE(std::string::npos, add.find("<NewLeaseDuration>3600</NewLeaseDuration>")) << add;
  char text[32];
  ASSERT_TRUE(routerAddressText(text, sizeof text));
  EXPECT_STREQ("203.0.113.7:5963", text);
  char tip[kRouterTipLineSize];
  routerTipLine(tip, sizeof tip);
  EXPECT_EQ(std::string("外部 203.0.113.7:5963"), tip);
  EXPECT_LE(std::strlen(tip), static_cast<size_t>(kRouterTipLineSize - 1));
  EXPECT_EQ(kNoSocket, http()) << "the exchange is over";

  // The close removes it, within the close's wait.
  SocketHandle before = fake.next;
  routerStop();
  ASSERT_NE(kNoSocket, http());
  EXPECT_GE(http(), before);
  std::string remove = answerHttp(httpOk(envelope("<u:DeletePortMappingResponse/>")));
  EXPECT_NE(std::string::npos, remove.find("DeletePortMapping")) << remove;
  EXPECT_FALSE(routerAddressText(text, sizeof text));
  EXPECT_EQ(std::string("ルーターのポートを開きました(外部 203.0.113.7:5963)\r\n"
                        "ルーターのポートを閉じました(外部 203.0.113.7:5963)\r\n"),
            log.text());
}

TEST_F(Router, PermanentLeasesOnlyGetAPermanentMapping) {
  LogCapture log;
  fake.haveGateway = false;
  routerStart(nullptr, 5963);
  upnpToAdd();
  answerHttp(httpOk(fault(725), 500));
  std::string add = answerHttp(httpOk(envelope("<u:AddPortMappingResponse/>")));
  EXPECT_NE(std::string::npos, add.find("<NewLeaseDuration>0</NewLeaseDuration>")) << add;
  EXPECT_EQ(std::string("ルーターのポートを期限なしで開きました(外部 203.0.113.7:5963)\r\n"),
            log.text());
}

TEST_F(Router, PcpMapsAndTheLeaseIsRenewedAtHalfItsTime) {
  LogCapture log;
  routerStart(nullptr, 5963);
  SocketHandle pcp = gateway();
  ASSERT_NE(kNoSocket, pcp);
  // The request back with the response bit, a success, 600 s, the port 40001.
  std::string reply = fake.sockets[pcp].datagrams[0];
  reply[1] = static_cast<char>(0x80 | kPcpOpMap);
  reply[3] = 0;  // result
  reply[4] = 0;
  reply[5] = 0;
  reply[6] = 0x02;
  reply[7] = 0x58;  // 600
  reply[42] = static_cast<char>(40001 >> 8);
  reply[43] = static_cast<char>(40001 & 0xFF);
  const char outside[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF', '\xCB', 0, 0x71, 7};
  reply.replace(44, 16, outside, 16);
  fake.sockets[pcp].incoming.push_back(reply);
  routerSocketEvent(pcp, kSelectRead);
  char text[32];
  ASSERT_TRUE(routerAddressText(text, sizeof text));
  EXPECT_STREQ("203.0.113.7:40001", text);
  EXPECT_EQ(kNoSocket, find(false, 0)) << "UPnP is cancelled";

  tick(299);
  EXPECT_EQ(kNoSocket, gateway());
  tick(1);
  pcp = gateway();
  ASSERT_NE(kNoSocket, pcp);
  ASSERT_EQ(1u, fake.sockets[pcp].datagrams.size());
  EXPECT_EQ(std::string("\x9C\x41"), fake.sockets[pcp].datagrams[0].substr(42, 2))
      << "the renewal suggests the port held";
  fake.sockets[pcp].incoming.push_back(reply);
  routerSocketEvent(pcp, kSelectRead);
  EXPECT_EQ(std::string("ルーターのポートを開きました(外部 203.0.113.7:40001)\r\n"
                        "ルーターのポートを更新しました(外部 203.0.113.7:40001)\r\n"),
            log.text());
}

// Whatever the device sends, the client gives up on UPnP and says so once.
TEST_F(Router, HostileHttpRepliesEndInOneClearFailure) {
  struct Row {
    const char* name;
    std::string response;
    bool closeEarly;
  };
  const Row rows[] = {
      {"oversized", httpOk(std::string(kRouterResponseLimit + 10, 'x')), false},
      {"endless head", std::string(kRouterResponseLimit + 10, 'x'), false},
      {"cut", httpOk(description()).substr(0, 200), false},
      {"malformed XML", httpOk("<root><device></root>"), false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false},
  };
  for (const Row& row : rows) {
    SetUp();
    LogCapture log;
    fake.haveGateway = false;
    routerStart(nullptr, 5963);
    answerSearch();
    answerHttp(row.response);
    EXPECT_EQ(kNoSocket, http()) << row.name;
    tick(5);  // the gateway's deadline: then both have come to nothing
    EXPECT_EQ(std::string(kLogPortMapRouterError), log.text()) << row.name;
    char line[64];
    routerStatusText(line, sizeof line);
    EXPECT_STREQ(kRouterLineError, line) << row.name;
    routerFinish();
  }
}

TEST_F(Router, WrongSizedGatewayRepliesArePassedOverUntilTheDeadline) {
  LogCapture log;
  routerStart(nullptr, 5963);
  SocketHandle pcp = gateway();
  ASSERT_NE(kNoSocket, pcp);
  for (size_t size : {0u, 7u, 13u, 59u, 61u, 2000u}) {
    fake.sockets[pcp].incoming.push_back(std::string(size, '\x02'));
    routerSocketEvent(pcp, kSelectRead);
  }
  tick(4);
  EXPECT_NE(kNoSocket, gateway()) << "still waiting";
  tick(1);
  EXPECT_EQ(std::string(kLogPortMapNoAnswer), log.text());
  char tip[kRouterTipLineSize];
  routerTipLine(tip, sizeof tip);
  EXPECT_STREQ(kTipExternalNone, tip);
}

TEST_F(Router, NoRouterAnsweringIsToldWithinSixSeconds) {
  fake.haveGateway = false;
  LogCapture log;
  routerStart(nullptr, 5963);
  tick(4);
  EXPECT_EQ(kRouterAsking, router.view.shown) << "the search still has time";
  tick(1);
  EXPECT_EQ(std::string(kLogPortMapNoAnswer), log.text());
}

TEST_F(Router, AnOutsideAddressThatHelpsNobodyIsNamed) {
  struct Row {
    const char* outside;
    std::string line;
  };
  const Row rows[] = {
      {"192.168.0.5",
       "Error:ルーターの外側にもう一台ルーターがあります(外部 192.168.0.5)。"
       "ガイドの『二台目のルーター』を見てください。\r\n"},
      {"100.64.1.2", kLogPortMapSharedAddress},
  };
  for (const Row& row : rows) {
    SetUp();
    LogCapture log;
    fake.haveGateway = false;
    routerStart(nullptr, 5963);
    answerSearch();
    answerHttp(httpOk(description()));
    answerHttp(httpOk(externalReply(row.outside)));
    tick(5);
    EXPECT_EQ(row.line, log.text()) << row.outside;
    EXPECT_EQ(kNoSocket, http()) << "no add was asked for";
    routerFinish();
  }
}

TEST_F(Router, APortChangeRemovesTheOldMappingThenMapsTheNew) {
  LogCapture log;
  fake.haveGateway = false;
  routerStart(nullptr, 5963);
  upnpToAdd();
  answerHttp(httpOk(envelope("<u:AddPortMappingResponse/>")));
  routerPortChanged(6000);
  std::string remove = answerHttp(httpOk(envelope("<u:DeletePortMappingResponse/>")));
  EXPECT_NE(std::string::npos, remove.find("<NewExternalPort>5963</NewExternalPort>")) << remove;
  // The gateway's add was never sent (no gateway): nothing holds the new port up.
  upnpToAdd();
  std::string add = answerHttp(httpOk(envelope("<u:AddPortMappingResponse/>")));
  EXPECT_NE(std::string::npos, add.find("<NewInternalPort>6000</NewInternalPort>")) << add;
  EXPECT_EQ(std::string("ルーターのポートを開きました(外部 203.0.113.7:5963)\r\n"
                        "ルーターのポートを閉じました(外部 203.0.113.7:5963)\r\n"
                        "ルーターのポートを開きました(外部 203.0.113.7:6000)\r\n"),
            log.text());
}

TEST_F(Router, TheCloseGivesUpOnASilentRouterAndClosesEverySocket) {
  fake.haveGateway = false;
  routerStart(nullptr, 5963);
  upnpToAdd();
  answerHttp(httpOk(envelope("<u:AddPortMappingResponse/>")));
  routerFinish();  // the removal's connection never answers: the wait ends
  for (auto& [handle, s] : fake.sockets) EXPECT_FALSE(s.open) << handle;
}

// While a closed socket's events are still queued (Windows) no socket is
// opened; it opens once they are through. The close's removal does not wait.
TEST_F(Router, OpensWaitForQueuedEventsButTheClosesRemovalDoesNot) {
  fake.haveGateway = false;
  fake.holdOpens = true;
  routerStart(nullptr, 5963);
  EXPECT_TRUE(fake.sockets.empty());
  fake.holdOpens = false;
  routerRetryOpens();
  ASSERT_NE(kNoSocket, find(false, 0)) << "the search, once the events are through";
  upnpToAdd();
  answerHttp(httpOk(envelope("<u:AddPortMappingResponse/>")));
  ASSERT_TRUE(router.view.shown == kRouterMapped);
  fake.holdOpens = true;
  fake.closedStreams.clear();
  routerFinish();
  bool removed = false;
  for (const std::string& sent : fake.closedStreams)
    if (sent.find("#DeletePortMapping\"") != std::string::npos) removed = true;
  EXPECT_TRUE(removed) << "the removal was sent at the close";
}

}  // namespace
