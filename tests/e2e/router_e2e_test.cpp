// The relay and a home router in a lab of their own (e2e/router_lab.h): the
// relay's side of the lab holds the relay, the router's side a fake router
// of ours that speaks UPnP IGD, NAT-PMP and PCP, honestly or not.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e/relay_process.h"
#include "e2e/router_lab.h"
#include "relay/messages.h"
#include "test_files.h"

namespace {

// "外部" as the status line on stderr gives it (UTF-8).
const std::string kOutsideUtf8 = "\xE5\xA4\x96\xE9\x83\xA8";

std::string settingsFor(int port, int upnp) {
  return "[set]\r\nport=" + std::to_string(port) + "\r\nupnp=" + std::to_string(upnp) + "\r\n";
}

std::string line(const char* format, const std::string& where) {
  char text[512];
  std::snprintf(text, sizeof text, format, where.c_str());
  return text;
}

std::string at(int port) { return "203.0.113.7:" + std::to_string(port); }

class RouterLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Windows program's sockets live where its wineserver runs: its lab
    // cases need a prefix and a wineserver of their own inside the lab.
    if (programUnderTest().wine) GTEST_SKIP() << "not yet for the Windows program";
    if (!lab_.ready()) GTEST_SKIP() << lab_.why();
  }

  // The relay's side counts what leaves it for a router's ports.
  void countRouterPackets() {
    ASSERT_EQ(0, lab_.run(lab_.relaySide(), "nft add table ip kestro_count"));
    ASSERT_EQ(0, lab_.run(lab_.relaySide(),
                          "nft add chain ip kestro_count out "
                          "'{ type filter hook output priority 0; }'"));
    ASSERT_EQ(0, lab_.run(lab_.relaySide(),
                          "nft add rule ip kestro_count out udp dport '{ 1900, 5351 }' counter"));
  }
  long long routerPackets() {
    std::string listing = lab_.output(lab_.relaySide(), "nft list chain ip kestro_count out");
    size_t found = listing.find("packets ");
    if (found == std::string::npos) return -1;
    return std::atoll(listing.c_str() + found + 8);
  }

  // A relay of `settings` in the lab, listening on port.
  void start(RelayProcess& relay, int port) {
    relay.runInLab(lab_.relaySide());
    relay.start();
    ASSERT_TRUE(relay.waitListening(port)) << relay.readLog();
  }

  // The relay serves: a tool inside the lab connects and is taken in.
  bool serves(RelayProcess& relay, int port) {
    bool connected = false;
    TestClient tool;
    LabNetwork::inside(lab_.relaySide(), [&] { connected = tool.connectTo(port); });
    if (!connected) return false;
    bool sent = tool.sendBytes("L=RagPos\x01\x02");
    tool.close();
    return sent && relay.running();
  }

  LabNetwork lab_;
};

TEST_F(RouterLab, UpnpMapsThePortWithinFiveSecondsShowsItAndRemovesItAtTheClose) {
  countRouterPackets();
  FakeRouter fake(lab_, FakeRouterMode{});
  ASSERT_TRUE(fake.ready());
  const int port = 5963;
  RelayProcess relay(settingsFor(port, 1));
  start(relay, port);
  ASSERT_TRUE(relay.waitForLog(line(kLogPortMapped, at(port)), 5000)) << relay.readLog();
  auto held = fake.mappings();
  ASSERT_EQ(1u, held.count(port));
  EXPECT_EQ(kLabRelayAddress, held[port].client) << "the control connection's own address";
  EXPECT_EQ(port, held[port].internalPort);
  EXPECT_TRUE(relay.waitForStderr(kOutsideUtf8 + " " + at(port), 1, 3000)) << relay.stderrText();
  EXPECT_TRUE(serves(relay, port));
  EXPECT_GT(routerPackets(), 0) << "the counters see what the relay sends";

  EXPECT_EQ(0, relay.stop());
  EXPECT_TRUE(fake.mappings().empty()) << "removed at the close";
  EXPECT_NE(std::string::npos, relay.readLog().find(line(kLogPortMapRemoved, at(port))))
      << relay.readLog();
  EXPECT_EQ("1", iniValue(relay.settingsPath(), "set", "upnp"));
}

// Each router the lab can play: what the relay says, and what is left mapped
// while it runs (none: nothing may be kept).
struct RouterCase {
  const char* name;
  FakeRouterMode mode;
  std::string said;  // a log text, "%s" for the outside address and port
  int mappedPort;    // -1: the relay's own port; 0: nothing mapped
  int withinMs;
};

FakeRouterMode mode(bool upnp, bool pmp) {
  FakeRouterMode m;
  m.upnp = upnp;
  m.pmp = pmp;
  return m;
}

std::vector<RouterCase> routerCases() {
  std::vector<RouterCase> cases;
  cases.push_back({"NAT-PMP/PCP only", mode(false, true), kLogPortMapped, -1, 5000});
  FakeRouterMode range = mode(true, true);
  range.portLow = 40000;
  range.portHigh = 40015;
  cases.push_back({"only ports 40000-40015", range, kLogPortMapped, 40000, 5000});
  FakeRouterMode rangePmp = range;
  rangePmp.upnp = false;
  cases.push_back({"only ports 40000-40015 by PCP", rangePmp, kLogPortMapped, 40000, 5000});
  FakeRouterMode permanent = mode(true, false);
  permanent.igdVersion = 1;
  permanent.permanentOnly = true;
  cases.push_back({"IGD 1, permanent leases only", permanent, kLogPortMappedPermanent, -1, 5000});
  FakeRouterMode second = mode(true, true);
  second.outside = 0xC0A80005;  // 192.168.0.5
  cases.push_back({"a second router", second,
                   "Error:ルーターの外側にもう一台ルーターがあります(外部 192.168.0.5)", 0, 7000});
  FakeRouterMode shared = mode(true, true);
  shared.outside = 0x64400102;  // 100.64.1.2
  cases.push_back({"a shared IPv4 address", shared, kLogPortMapSharedAddress, 0, 7000});
  for (int hostile : {FakeRouterMode::kOversized, FakeRouterMode::kCut,
                      FakeRouterMode::kMalformedXml, FakeRouterMode::kMalformedSoap}) {
    FakeRouterMode m = mode(true, false);
    m.hostile = hostile;
    cases.push_back({"a hostile device", m, kLogPortMapRouterError, 0, 7000});
  }
  FakeRouterMode sizes = mode(false, true);
  sizes.hostile = FakeRouterMode::kWrongPmpSizes;
  cases.push_back({"wrong NAT-PMP/PCP sizes", sizes, kLogPortMapNoAnswer, 0, 7000});
  cases.push_back({"no router answers", mode(false, false), kLogPortMapNoAnswer, 0, 6000});
  return cases;
}

TEST_F(RouterLab, EachRouterGetsItsMappingOrItsMessageAndTheRelayServesThroughout) {
  int index = 0;
  for (const RouterCase& c : routerCases()) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(index++));
    FakeRouter fake(lab_, c.mode);
    ASSERT_TRUE(fake.ready());
    const int port = 5963;
    RelayProcess relay(settingsFor(port, 1));
    start(relay, port);
    const int outsidePort = c.mappedPort < 0 ? port : c.mappedPort;
    const std::string said =
        c.said.find("%s") != std::string::npos ? line(c.said.c_str(), at(outsidePort)) : c.said;
    EXPECT_TRUE(relay.waitForLog(said, c.withinMs)) << relay.readLog();
    EXPECT_TRUE(serves(relay, port));
    auto held = fake.mappings();
    if (c.mappedPort == 0) {
      EXPECT_TRUE(held.empty()) << "no mapping kept";
    } else {
      ASSERT_EQ(1u, held.size());
      EXPECT_EQ(outsidePort, held.begin()->first);
      EXPECT_EQ(port, held.begin()->second.internalPort);
      EXPECT_TRUE(relay.waitForStderr(kOutsideUtf8 + " " + at(outsidePort), 1, 3000));
    }
    EXPECT_EQ(0, relay.stop());
    EXPECT_TRUE(fake.mappings().empty()) << "nothing left at the close";
  }
}

TEST_F(RouterLab, OffSendsNothingToAnyRouter) {
  countRouterPackets();
  FakeRouter fake(lab_, FakeRouterMode{});
  ASSERT_TRUE(fake.ready());
  RelayProcess relay(settingsFor(5963, 0));
  start(relay, 5963);
  sleep(3);
  EXPECT_TRUE(serves(relay, 5963));
  EXPECT_EQ(0, relay.stop());
  EXPECT_EQ(0, routerPackets());
  EXPECT_EQ(0, fake.requests());
  EXPECT_EQ(std::string::npos, relay.readLog().find("ルーター")) << relay.readLog();
  EXPECT_EQ("0", iniValue(relay.settingsPath(), "set", "upnp"));
}

TEST_F(RouterLab, APortChangedByAReloadMovesTheMapping) {
  FakeRouter fake(lab_, FakeRouterMode{});
  ASSERT_TRUE(fake.ready());
  RelayProcess relay(settingsFor(5963, 1));
  start(relay, 5963);
  ASSERT_TRUE(relay.waitForLog(line(kLogPortMapped, at(5963)), 5000)) << relay.readLog();
  writeFile(relay.settingsPath(), settingsFor(6001, 1));
  relay.signal(SIGHUP);
  EXPECT_TRUE(relay.waitForLog(line(kLogPortMapRemoved, at(5963)), 5000)) << relay.readLog();
  // The cancelled method's add is given its time before the new port is asked.
  EXPECT_TRUE(relay.waitForLog(line(kLogPortMapped, at(6001)), 10000)) << relay.readLog();
  auto held = fake.mappings();
  EXPECT_EQ(0u, held.count(5963));
  EXPECT_EQ(1u, held.count(6001));
  EXPECT_EQ(0, relay.stop());
  EXPECT_TRUE(fake.mappings().empty());
}

// The launcher's guard: a relay that would ask a router never runs in the
// machine's own network.
TEST(RouterGuard, ARelayWithUpnpOnIsNotStartedOutsideALab) {
  RelayProcess relay(settingsFor(freePort(), 1));
  bool failed = false;
  {
    ::testing::TestPartResultArray results;
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    relay.start();
    failed = results.size() == 1 && results.GetTestPartResult(0).failed();
  }
  EXPECT_TRUE(failed) << "the launcher let it start";
  EXPECT_FALSE(relay.running());
}

}  // namespace
