#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "portmap/address.h"
#include "portmap/lease.h"

namespace {

constexpr uint32_t kOutside = 0xCB007107;  // 203.0.113.7
constexpr uint32_t kLocal = 0xC0A80114;    // 192.168.1.20
const uint8_t kNonce[kPcpNonceSize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

const char* methodName(int method) {
  return method == kMethodUpnp ? "upnp" : method == kMethodPmp ? "pmp" : "both";
}

const char* soapName(int soap) {
  switch (soap) {
    case kSoapGetExternalIPAddress:
      return "GetExternalIPAddress";
    case kSoapAddPortMapping:
      return "AddPortMapping";
    case kSoapAddAnyPortMapping:
      return "AddAnyPortMapping";
    case kSoapDeletePortMapping:
      return "DeletePortMapping";
    default:
      return "GetSpecificPortMappingEntry";
  }
}

const char* reasonName(int reason) {
  switch (reason) {
    case kReasonNoAnswer:
      return "no-answer";
    case kReasonRouterError:
      return "router-error";
    case kReasonRefused:
      return "refused";
    case kReasonPortTaken:
      return "port-taken";
    case kReasonNoExternalAddress:
      return "no-external-address";
    case kReasonSecondRouter:
      return "second-router";
    case kReasonSharedAddress:
      return "shared-address";
    case kReasonLost:
      return "lost";
    case kReasonRemoveFailed:
      return "remove-failed";
    default:
      return "none";
  }
}

std::string where(const PortmapAction& a) {
  char address[kIpv4TextSize];
  formatIpv4(a.externalAddress, address);
  return std::string(address) + ":" + std::to_string(a.externalPort) +
         (a.permanent ? " permanent" : "");
}

// One line for each action, so a path reads as the router's log would.
std::string describe(const PortmapActions& out) {
  std::string text;
  for (int i = 0; i < out.count; ++i) {
    const PortmapAction& a = out.items[i];
    if (!text.empty()) text += "; ";
    const std::string method = methodName(a.method);
    switch (a.kind) {
      case kActionSearch:
        text += method + " search";
        break;
      case kActionFetch:
        text += method + " fetch";
        break;
      case kActionSoap:
        text += method + " " + soapName(a.soap);
        if (a.soap != kSoapGetExternalIPAddress)
          text += " " + std::to_string(a.mapping.externalPort);
        if (a.soap == kSoapAddPortMapping || a.soap == kSoapAddAnyPortMapping)
          text += " " + std::to_string(a.mapping.leaseSeconds) + "s";
        break;
      case kActionPcpMap:
        text += method + " pcp " + std::to_string(a.pcp.suggestedPort) + " " +
                std::to_string(a.pcp.lifetime) + "s";
        break;
      case kActionPmpExternal:
        text += method + " external";
        break;
      case kActionPmpMap:
        text += method + " map " + std::to_string(a.suggestedPort) + " " +
                std::to_string(a.lifetime) + "s";
        break;
      case kActionClose:
        text += method + " close";
        break;
      case kActionMapped:
        text += "mapped " + where(a);
        break;
      case kActionRenewed:
        text += "renewed " + where(a);
        break;
      case kActionRemoved:
        text += "removed " + where(a);
        break;
      case kActionFailed:
        text += std::string("failed ") + reasonName(a.reason) +
                (a.code ? " " + std::to_string(a.code) : "");
        break;
    }
  }
  return text;
}

PortmapEvent ssdpReply() {
  PortmapEvent e{};
  e.kind = kEventSsdpReply;
  e.ssdp.version = kIgdVersion1;
  e.ssdp.location = {0xC0A80101, 5000, "/rootDesc.xml"};
  return e;
}

PortmapEvent description(int service) {
  PortmapEvent e{};
  e.kind = kEventDescription;
  e.control.service = service;
  e.control.control = {0xC0A80101, 5000, "/ctl/IPConn"};
  return e;
}

PortmapEvent soap(int action, int error = 0) {
  PortmapEvent e{};
  e.kind = kEventSoapReply;
  e.soapAction = action;
  e.soap.upnpError = error;
  e.localAddress = kLocal;
  return e;
}

PortmapEvent outsideAddress(uint32_t address) {
  PortmapEvent e = soap(kSoapGetExternalIPAddress);
  e.soap.externalAddress = address;
  return e;
}

PortmapEvent entry(uint32_t client, uint16_t port) {
  PortmapEvent e = soap(kSoapGetSpecificPortMappingEntry);
  e.soap.internalClient = client;
  e.soap.internalPort = port;
  e.soap.enabled = true;
  return e;
}

PortmapEvent reserved(uint16_t port) {
  PortmapEvent e = soap(kSoapAddAnyPortMapping);
  e.soap.reservedPort = port;
  return e;
}

PortmapEvent pcp(int result, uint16_t port = 0, uint32_t lifetime = 0,
                 uint32_t address = kOutside) {
  PortmapEvent e{};
  e.kind = kEventPcpReply;
  e.pcp.result = result;
  e.pcp.lifetime = lifetime;
  std::memcpy(e.pcp.nonce, kNonce, kPcpNonceSize);
  e.pcp.protocol = kPcpProtocolTcp;
  e.pcp.internalPort = 5963;
  e.pcp.externalPort = port;
  e.pcp.externalAddress = address;
  return e;
}

PortmapEvent natPmpOnly() {
  PortmapEvent e{};
  e.kind = kEventPcpReply;
  e.pcp.natPmpOnly = true;
  e.pcp.result = kNatPmpUnsupportedVersion;
  return e;
}

PortmapEvent natPmpExternal(uint32_t address, int result = 0) {
  PortmapEvent e{};
  e.kind = kEventNatPmpReply;
  e.natpmp.opcode = kNatPmpOpExternal;
  e.natpmp.result = result;
  e.natpmp.externalAddress = address;
  return e;
}

PortmapEvent natPmpMap(uint16_t port, uint32_t lifetime, int result = 0) {
  PortmapEvent e{};
  e.kind = kEventNatPmpReply;
  e.natpmp.opcode = kNatPmpOpMapTcp;
  e.natpmp.result = result;
  e.natpmp.internalPort = 5963;
  e.natpmp.externalPort = port;
  e.natpmp.lifetime = lifetime;
  return e;
}

PortmapEvent failed(int method) {
  PortmapEvent e{};
  e.kind = kEventFailed;
  e.method = method;
  return e;
}

// The lease under a clock of our own: `at` moves it, each call tells the actions.
class LeaseTest : public ::testing::Test {
 protected:
  PortmapLease lease{};
  PortmapActions out{};
  long long now = 10000;

  std::string start() {
    portmapStart(lease, now, 5963, kNonce, out);
    return describe(out);
  }
  std::string on(const PortmapEvent& event) {
    portmapEvent(lease, now, event, out);
    return describe(out);
  }
  std::string tickAt(long long at) {
    now = at;
    portmapTick(lease, now, out);
    return describe(out);
  }
  std::string stop() {
    portmapStop(lease, now, out);
    return describe(out);
  }
  // Every tick from now + 1 to now + seconds, their actions joined.
  std::string ticks(int seconds) {
    std::string all;
    const long long end = now + seconds;
    while (now < end) {
      const std::string text = tickAt(now + 1);
      if (!text.empty())
        all += (all.empty() ? "" : " | ") + std::to_string(now % 10000) + ": " + text;
    }
    return all;
  }
  // UPnP up to its add, the gateway still asked in PCP.
  void upnpToLookup(int service) {
    start();
    on(ssdpReply());
    on(description(service));
    on(outsideAddress(kOutside));
  }
};

TEST_F(LeaseTest, UpnpMapsRenewsAtHalfTheLeaseAndRemovesAtTheStop) {
  EXPECT_EQ("upnp search; pmp pcp 5963 3600s", start());
  EXPECT_EQ("upnp fetch", on(ssdpReply()));
  EXPECT_EQ("", on(ssdpReply())) << "a second gateway's answer";
  EXPECT_EQ("upnp GetExternalIPAddress", on(description(kServiceWanIp1)));
  EXPECT_EQ("upnp GetSpecificPortMappingEntry 5963", on(outsideAddress(kOutside)));
  EXPECT_EQ("upnp AddPortMapping 5963 3600s",
            on(soap(kSoapGetSpecificPortMappingEntry, kUpnpNoSuchEntry)));
  // The gateway's PCP request was already out: its answer is awaited, not asked again.
  EXPECT_EQ("mapped 203.0.113.7:5963; upnp close", on(soap(kSoapAddPortMapping)));
  EXPECT_EQ("", ticks(2));
  // The same mapping through the other door: kept, not removed.
  EXPECT_EQ("pmp close", on(pcp(kPcpSuccess, 5963, 3600)));

  now = 10000;
  EXPECT_EQ("1800: upnp AddPortMapping 5963 3600s", ticks(1800));
  EXPECT_EQ("renewed 203.0.113.7:5963; upnp close", on(soap(kSoapAddPortMapping)));
  EXPECT_EQ("3600: upnp AddPortMapping 5963 3600s", ticks(1800));
  EXPECT_EQ("renewed 203.0.113.7:5963; upnp close", on(soap(kSoapAddPortMapping)));
  EXPECT_TRUE(portmapIdle(lease));

  EXPECT_EQ("upnp DeletePortMapping 5963", stop());
  EXPECT_FALSE(portmapIdle(lease));
  EXPECT_EQ("upnp close; removed 203.0.113.7:5963", on(soap(kSoapDeletePortMapping)));
  EXPECT_TRUE(portmapIdle(lease));
  EXPECT_EQ("", ticks(4000));
}

TEST_F(LeaseTest, PcpWinsAndTheUpnpSearchIsCancelled) {
  start();
  EXPECT_EQ("mapped 203.0.113.7:5963; pmp close; upnp close", on(pcp(kPcpSuccess, 5963, 3600)));
  EXPECT_EQ("", on(ssdpReply())) << "a late answer to the cancelled search";
  EXPECT_EQ("1800: pmp pcp 5963 3600s", ticks(1800));
  EXPECT_EQ("renewed 203.0.113.7:5963; pmp close", on(pcp(kPcpSuccess, 5963, 3600)));
  EXPECT_EQ("pmp pcp 5963 0s", stop());
  EXPECT_EQ("pmp close; removed 203.0.113.7:5963", on(pcp(kPcpSuccess, 0, 0)));
}

TEST_F(LeaseTest, AMappingTheCancelledMethodMadeElsewhereIsRemoved) {
  upnpToLookup(kServiceWanIp2);
  EXPECT_EQ("upnp AddAnyPortMapping 5963 3600s", on(soap(kSoapGetSpecificPortMappingEntry, 714)));
  EXPECT_EQ("mapped 203.0.113.7:5963; pmp close", on(pcp(kPcpSuccess, 5963, 3600)));
  // The router gave the UPnP request another port: a second mapping, not ours to keep.
  EXPECT_EQ("upnp DeletePortMapping 40003", on(reserved(40003)));
  EXPECT_EQ("upnp close", on(soap(kSoapDeletePortMapping)));
  EXPECT_EQ("pmp pcp 5963 0s", stop());
}

TEST_F(LeaseTest, ACancelledAddThatGetsNoAnswerIsLeft) {
  upnpToLookup(kServiceWanIp1);
  on(soap(kSoapGetSpecificPortMappingEntry, 714));
  on(pcp(kPcpSuccess, 5963, 3600));
  EXPECT_EQ("5: upnp close", ticks(5));
}

TEST_F(LeaseTest, AGatewayOfNatPmpOnlyIsAskedInNatPmp) {
  start();
  EXPECT_EQ("pmp external", on(natPmpOnly()));
  EXPECT_EQ("pmp map 5963 3600s", on(natPmpExternal(kOutside)));
  // The router offers a port of its own, with a shorter lease: both taken.
  EXPECT_EQ("mapped 203.0.113.7:40001; pmp close; upnp close", on(natPmpMap(40001, 600)));
  EXPECT_EQ("300: pmp map 40001 3600s", ticks(300));
  // A renewal that moves the port tells the player the new one.
  EXPECT_EQ("mapped 203.0.113.7:40002; pmp close", on(natPmpMap(40002, 600)));
  EXPECT_EQ("pmp map 0 0s", stop());
  EXPECT_EQ("pmp close; removed 203.0.113.7:40002", on(natPmpMap(0, 0)));
}

TEST_F(LeaseTest, PcpRefusingItsVersionFallsBackToNatPmp) {
  start();
  EXPECT_EQ("pmp external", on(pcp(kPcpUnsupportedVersion)));
  EXPECT_EQ("", on(pcp(kPcpSuccess, 5963, 3600))) << "PCP is no longer spoken";
}

TEST_F(LeaseTest, OnlyPermanentLeasesGetAPermanentMappingThatIsNeverRenewed) {
  upnpToLookup(kServiceWanIp1);
  on(soap(kSoapGetSpecificPortMappingEntry, 714));
  EXPECT_EQ("upnp AddPortMapping 5963 0s", on(soap(kSoapAddPortMapping, kUpnpOnlyPermanentLeases)));
  EXPECT_EQ("mapped 203.0.113.7:5963 permanent; upnp close", on(soap(kSoapAddPortMapping)));
  EXPECT_EQ("pmp close", on(pcp(kPcpNotAuthorized)));
  EXPECT_EQ("", ticks(10000));
  EXPECT_EQ("upnp DeletePortMapping 5963", stop());
  EXPECT_EQ("upnp close; removed 203.0.113.7:5963 permanent", on(soap(kSoapDeletePortMapping)));
}

TEST_F(LeaseTest, APortAnotherHostHoldsTakesThePortTheRouterOffers) {
  upnpToLookup(kServiceWanIp2);
  EXPECT_EQ("upnp AddAnyPortMapping 5963 3600s", on(entry(0xC0A80133, 5963)));
  EXPECT_EQ("mapped 203.0.113.7:40003; upnp close", on(reserved(40003)));
  // The gateway's PCP request goes unanswered and ends at its deadline.
  EXPECT_EQ("5: pmp close | 1800: upnp AddPortMapping 40003 3600s", ticks(1800));
}

TEST_F(LeaseTest, AReservedPortOfZeroIsNoMapping) {
  upnpToLookup(kServiceWanIp2);
  on(soap(kSoapGetSpecificPortMappingEntry, kUpnpNoSuchEntry));
  EXPECT_EQ("upnp close", on(reserved(0)));
}

TEST_F(LeaseTest, AConflictOnIgd2TriesAddAnyPortMapping) {
  upnpToLookup(kServiceWanIp2);
  // Our own entry from an earlier run: taken over with AddPortMapping.
  EXPECT_EQ("upnp AddPortMapping 5963 3600s", on(entry(kLocal, 5963)));
  EXPECT_EQ("upnp AddAnyPortMapping 5963 3600s", on(soap(kSoapAddPortMapping, kUpnpConflict)));
  EXPECT_EQ("mapped 203.0.113.7:40010; upnp close", on(reserved(40010)));
}

TEST_F(LeaseTest, AnEntryOfOursIsTakenOver) {
  upnpToLookup(kServiceWanIp1);
  EXPECT_EQ("upnp AddPortMapping 5963 3600s", on(entry(kLocal, 5963)));
  EXPECT_EQ("mapped 203.0.113.7:5963; upnp close", on(soap(kSoapAddPortMapping)));
}

struct TakenRow {
  const char* name;
  PortmapEvent lookup;
  PortmapEvent add;
  const char* told;
};

TEST_F(LeaseTest, APortTakenOnIgd1IsAFailure) {
  const TakenRow rows[] = {
      {"another host's entry", entry(0xC0A80133, 5963), {}, "upnp close"},
      {"our address, another port", entry(kLocal, 6000), {}, "upnp close"},
      {"a conflict on the add", soap(kSoapGetSpecificPortMappingEntry, 714),
       soap(kSoapAddPortMapping, kUpnpConflict), "upnp close"},
  };
  for (const TakenRow& row : rows) {
    lease = PortmapLease{};
    now = 10000;
    upnpToLookup(kServiceWanIp1);
    std::string told = on(row.lookup);
    if (row.add.kind == kEventSoapReply) told = on(row.add);
    EXPECT_EQ(row.told, told) << row.name;
    EXPECT_EQ("pmp close; failed port-taken 718", on(pcp(kPcpNotAuthorized))) << row.name;
  }
}

struct OutsideRow {
  uint32_t address;
  const char* reason;
};

const OutsideRow kOutsideRows[] = {
    {0xC0A80002, "second-router"},   // 192.168.0.2
    {0x0A000002, "second-router"},   // 10.0.0.2
    {0xAC100002, "second-router"},   // 172.16.0.2
    {0x64400001, "shared-address"},  // 100.64.0.1
    {0x00000000, "no-external-address"},
};

TEST_F(LeaseTest, AnOutsideAddressThatHelpsNobodyIsNamed) {
  for (const OutsideRow& row : kOutsideRows) {
    const std::string failure = std::string("failed ") + row.reason;
    // UPnP finds it before any add; NAT-PMP from its external address request.
    lease = PortmapLease{};
    start();
    on(ssdpReply());
    on(description(kServiceWanIp1));
    EXPECT_EQ("upnp close", on(outsideAddress(row.address))) << row.reason;
    on(natPmpOnly());
    EXPECT_EQ("pmp close; " + failure, on(natPmpExternal(row.address))) << row.reason;

    // PCP learns it from the mapping made: removed before the failure is told.
    lease = PortmapLease{};
    start();
    EXPECT_EQ("pmp pcp 5963 0s", on(pcp(kPcpSuccess, 5963, 3600, row.address))) << row.reason;
    EXPECT_EQ("upnp close", on(failed(kMethodUpnp))) << "no UPnP on this router";
    EXPECT_EQ("pmp close; " + failure, on(pcp(kPcpSuccess, 0, 0, row.address))) << row.reason;
  }
}

TEST_F(LeaseTest, ARenewalThatMovesBehindASecondRouterIsNotShown) {
  start();
  on(pcp(kPcpSuccess, 5963, 3600));
  EXPECT_EQ("1800: pmp pcp 5963 3600s", ticks(1800));
  // The line now goes out through a shared address: removed, and the player told why.
  EXPECT_EQ("pmp pcp 5963 0s", on(pcp(kPcpSuccess, 5963, 3600, 0x64400001)));
  EXPECT_EQ("pmp close; failed shared-address", on(pcp(kPcpSuccess, 0, 0, 0x64400001)));
  EXPECT_TRUE(portmapIdle(lease));
  EXPECT_EQ("", stop()) << "nothing left to remove";
}

TEST_F(LeaseTest, NoRouterAnsweringIsToldAtTheDeadline) {
  start();
  // The gateway's request goes again at 1 and 3 seconds; both exchanges end at 5.
  EXPECT_EQ(
      "1: pmp pcp 5963 3600s | 3: pmp pcp 5963 3600s | "
      "5: upnp close; pmp close; failed no-answer",
      ticks(6));
  EXPECT_TRUE(portmapIdle(lease));
  EXPECT_EQ("", ticks(100));
}

TEST_F(LeaseTest, EveryExchangeHasItsDeadline) {
  start();
  on(pcp(kPcpNotAuthorized));
  on(ssdpReply());
  // A description that never comes: the exchange ends five seconds after it began.
  now += 2;
  EXPECT_EQ("upnp GetExternalIPAddress", on(description(kServiceWanIp1)));
  EXPECT_EQ("7: upnp close; failed refused 2", ticks(5)) << "the reason that says more is told";
}

TEST_F(LeaseTest, TheReasonThatSaysMoreIsTold) {
  start();
  on(ssdpReply());
  on(description(kServiceWanIp1));
  EXPECT_EQ("upnp close", on(outsideAddress(0x64400001)));
  EXPECT_EQ("1: pmp pcp 5963 3600s | 3: pmp pcp 5963 3600s | 5: pmp close; failed shared-address",
            ticks(5));
}

TEST_F(LeaseTest, AFailedExchangeEndsItsMethod) {
  start();
  on(ssdpReply());
  EXPECT_EQ("upnp close", on(failed(kMethodUpnp)));
  EXPECT_EQ("pmp close; failed router-error", on(failed(kMethodPmp)));
}

TEST_F(LeaseTest, RepliesOfNoExchangeUnderWayArePassedOver) {
  start();
  EXPECT_EQ("", on(description(kServiceWanIp1)));
  EXPECT_EQ("", on(outsideAddress(kOutside)));
  EXPECT_EQ("", on(natPmpExternal(kOutside)));
  PortmapEvent stranger = pcp(kPcpSuccess, 5963, 3600);
  stranger.pcp.nonce[0] ^= 1;
  EXPECT_EQ("", on(stranger)) << "another nonce";
  PortmapEvent otherPort = pcp(kPcpSuccess, 5963, 3600);
  otherPort.pcp.internalPort = 22;
  EXPECT_EQ("", on(otherPort));
  on(ssdpReply());
  on(description(kServiceWanIp1));
  EXPECT_EQ("", on(soap(kSoapAddPortMapping))) << "an answer to an action not asked";
  EXPECT_EQ("upnp GetSpecificPortMappingEntry 5963", on(outsideAddress(kOutside)));
}

TEST_F(LeaseTest, ARenewalThatFailsIsTriedAgainUntilTheLeaseRunsOut) {
  start();
  on(natPmpOnly());
  on(natPmpExternal(kOutside));
  on(natPmpMap(5963, 200));
  EXPECT_EQ("100: pmp map 5963 3600s", ticks(100));
  EXPECT_EQ("pmp close", on(natPmpMap(0, 0, kNatPmpOutOfResources)));
  // Again a minute later, then just before the end, then the mapping is gone.
  EXPECT_EQ(
      "160: pmp map 5963 3600s | 161: pmp map 5963 3600s | 163: pmp map 5963 3600s | "
      "165: pmp close",
      ticks(65));
  EXPECT_EQ(
      "195: pmp map 5963 3600s | 196: pmp map 5963 3600s | 198: pmp map 5963 3600s | "
      "200: pmp close; failed lost",
      ticks(40));
  EXPECT_TRUE(portmapIdle(lease));
  EXPECT_EQ("", stop()) << "nothing left to remove";
}

TEST_F(LeaseTest, TheStopAwaitsAnAddAlreadySentAndRemovesWhatItMade) {
  start();
  EXPECT_EQ("upnp close", stop());
  EXPECT_FALSE(portmapIdle(lease));
  EXPECT_EQ("", ticks(2)) << "a cancelled request is not sent again";
  EXPECT_EQ("pmp pcp 5963 0s", on(pcp(kPcpSuccess, 5963, 3600)));
  EXPECT_EQ("pmp close", on(pcp(kPcpSuccess, 0, 0)));
  EXPECT_TRUE(portmapIdle(lease));
}

TEST_F(LeaseTest, ARemovalNotAnsweredIsToldAsFailed) {
  start();
  on(pcp(kPcpSuccess, 5963, 3600));
  EXPECT_EQ("pmp pcp 5963 0s", stop());
  EXPECT_EQ("1: pmp pcp 5963 0s | 3: pmp pcp 5963 0s | 5: pmp close; failed remove-failed",
            ticks(5));
  EXPECT_TRUE(portmapIdle(lease));
}

TEST_F(LeaseTest, NothingHappensBeforeTheStart) {
  EXPECT_EQ("", on(ssdpReply()));
  EXPECT_EQ("", tickAt(20000));
  EXPECT_EQ("", stop());
  EXPECT_TRUE(portmapIdle(lease));
}

}  // namespace
