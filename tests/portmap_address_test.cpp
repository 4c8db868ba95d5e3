#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "portmap/address.h"
#include "support/result.h"

namespace {

struct LiteralRow {
  const char* text;
  bool taken;
  uint32_t address;
};

const LiteralRow kLiteralRows[] = {
    {"192.168.1.1", true, 0xC0A80101},
    {"0.0.0.0", true, 0},
    {"255.255.255.255", true, 0xFFFFFFFF},
    {"203.0.113.7", true, 0xCB007107},
    {"10.0.0.254", true, 0x0A0000FE},
    {"", false, 0},
    {"192.168.1", false, 0},
    {"192.168.1.1.", false, 0},
    {"192.168.1.1.5", false, 0},
    {"192.168.1.256", false, 0},
    {"192.168.01.1", false, 0},  // a leading zero: octal to some readers
    {"192.168.1.1000", false, 0},
    {" 192.168.1.1", false, 0},
    {"192.168.1.1 ", false, 0},
    {"192.168..1", false, 0},
    {"router.local", false, 0},
    {"::ffff:192.168.1.1", false, 0},
    {"-1.2.3.4", false, 0},
};

TEST(PortmapAddress, ReadsOnlyPlainDottedLiterals) {
  for (const LiteralRow& row : kLiteralRows) {
    uint32_t address = 0x12345678;
    const int result =
        parseIpv4Literal(row.text, static_cast<int>(std::string(row.text).size()), address);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.text;
    if (row.taken) {
      EXPECT_EQ(row.address, address) << row.text;
      char back[kIpv4TextSize];
      EXPECT_EQ(static_cast<int>(std::string(row.text).size()), formatIpv4(address, back));
      EXPECT_STREQ(row.text, back);
    } else {
      EXPECT_EQ(0x12345678u, address) << row.text << ": changed on a refusal";
    }
  }
}

TEST(PortmapAddress, LengthBoundsTheLiteral) {
  uint32_t address = 0;
  EXPECT_EQ(kOk, parseIpv4Literal("10.1.2.3/8", 8, address));
  EXPECT_EQ(0x0A010203u, address);
  EXPECT_EQ(kErr, parseIpv4Literal("10.1.2.3", 7, address));
}

struct KindRow {
  const char* address;
  ExternalAddressKind kind;
};

const KindRow kKindRows[] = {
    {"203.0.113.7", kAddressPublic},     {"8.8.8.8", kAddressPublic},
    {"100.63.255.255", kAddressPublic},  {"100.128.0.0", kAddressPublic},
    {"172.15.255.255", kAddressPublic},  {"172.32.0.0", kAddressPublic},
    {"192.167.255.255", kAddressPublic}, {"223.255.255.255", kAddressPublic},
    {"10.0.0.1", kAddressPrivate},       {"10.255.255.255", kAddressPrivate},
    {"172.16.0.1", kAddressPrivate},     {"172.31.255.255", kAddressPrivate},
    {"192.168.0.1", kAddressPrivate},    {"100.64.0.1", kAddressShared},
    {"100.127.255.255", kAddressShared}, {"0.0.0.0", kAddressUnusable},
    {"127.0.0.1", kAddressUnusable},     {"169.254.1.1", kAddressUnusable},
    {"224.0.0.1", kAddressUnusable},     {"255.255.255.255", kAddressUnusable},
};

TEST(PortmapAddress, ClassifiesTheOutsideAddress) {
  for (const KindRow& row : kKindRows) {
    uint32_t address = 0;
    ASSERT_EQ(kOk, parseIpv4Literal(row.address, static_cast<int>(std::string(row.address).size()),
                                    address));
    EXPECT_EQ(row.kind, classifyExternalAddress(address)) << row.address;
  }
}

const char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

struct RouteRow {
  const char* name;
  std::string lines;  // after the header
  bool littleEndian;
  int result;
  uint32_t gateway;
};

const RouteRow kRouteRows[] = {
    {"one default route", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0   \n", true,
     kOk, 0xC0A80101},
    {"the kernel's byte order decides",
     "eth0\t00000000\tC0A80101\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", false, kOk, 0xC0A80101},
    {"the lowest metric wins",
     "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
     "eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
     true, kOk, 0xC0A80101},
    {"a subnet route is no default",
     "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
     true, kOk, 0xC0A80101},
    {"a route that is down is passed over",
     "eth0\t00000000\t0101A8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n"
     "eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
     true, kOk, 0xC0A80201},
    {"no default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", true,
     kErr, 0},
    {"a default route without a gateway (a point-to-point link)",
     "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", true, kErr, 0},
    {"a cut line", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0", true, kErr, 0},
    {"a field missing", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\n", true, kErr,
     0},
    {"a field too many", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\t0\n", true,
     kErr, 0},
    {"an address not hexadecimal", "eth0\t00000000\t0101A8G0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
     true, kErr, 0},
    {"an address too short", "eth0\t00000000\t101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true,
     kErr, 0},
    {"a metric not a number", "eth0\t00000000\t0101A8C0\t0003\t0\t0\tx\t00000000\t0\t0\t0\n", true,
     kErr, 0},
    {"an interface name too long",
     "averyverylongname\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", true, kErr, 0},
};

TEST(PortmapAddress, FindsTheDefaultGatewayInTheRouteTable) {
  for (const RouteRow& row : kRouteRows) {
    const std::string text = kRouteHeader + row.lines;
    uint32_t gateway = 0;
    EXPECT_EQ(row.result, parseDefaultGateway(text.data(), static_cast<int>(text.size()),
                                              row.littleEndian, gateway))
        << row.name;
    if (row.result == kOk) {
      EXPECT_EQ(row.gateway, gateway) << row.name;
    }
  }
}

TEST(PortmapAddress, RefusesARouteTableWithoutItsHeaderOrTooLong) {
  const std::string route = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  uint32_t gateway = 0;
  EXPECT_EQ(kErr, parseDefaultGateway(route.data(), static_cast<int>(route.size()), true, gateway));
  EXPECT_EQ(kErr, parseDefaultGateway("", 0, true, gateway));

  std::string longText = kRouteHeader;
  while (static_cast<int>(longText.size()) <= kRouteTextLimit) longText += route;
  EXPECT_EQ(kErr,
            parseDefaultGateway(longText.data(), static_cast<int>(longText.size()), true, gateway));
  // The same lines within the bound are read.
  std::string fits = kRouteHeader;
  while (static_cast<int>(fits.size() + route.size()) <= kRouteTextLimit) fits += route;
  EXPECT_EQ(kOk, parseDefaultGateway(fits.data(), static_cast<int>(fits.size()), true, gateway));
  EXPECT_EQ(0xC0A80101u, gateway);
}

}  // namespace
