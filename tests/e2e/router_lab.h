// A network lab for the router client's tests, and a small home router of our
// own to play in it. The lab is two network namespaces made for the test and
// joined only to each other by a veth pair: the relay's side (10.77.0.2,
// default route through 10.77.0.1) and the router's side (10.77.0.1). Nothing
// in it has a link to the machine's own network, so whatever the relay sends
// to a router (SSDP multicast, NAT-PMP/PCP, HTTP) stays in the lab.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

constexpr uint32_t kLabRouterAddress = 0x0A4D0001;  // 10.77.0.1
constexpr uint32_t kLabRelayAddress = 0x0A4D0002;   // 10.77.0.2

class LabNetwork {
 public:
  LabNetwork();
  ~LabNetwork();
  LabNetwork(const LabNetwork&) = delete;
  LabNetwork& operator=(const LabNetwork&) = delete;

  // False (with why) when the lab could not be made: not root, no `ip`.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& relaySide() const { return relay_; }
  const std::string& routerSide() const { return router_; }
  // Runs `what` on a thread of its own inside a namespace of the lab; its
  // sockets stay there.
  static void inside(const std::string& space, const std::function<void()>& what);
  // A command run in a namespace of the lab (`ip netns exec`); its exit code.
  int run(const std::string& space, const std::string& command) const;
  // What the command printed.
  std::string output(const std::string& space, const std::string& command) const;

 private:
  bool ready_ = false;
  std::string why_;
  std::string relay_;
  std::string router_;
};

// True when `space` names a namespace that a LabNetwork of this process made
// and still holds, and that is not this process's own: the one place a relay
// that may talk to routers is allowed to run.
bool isLabNamespace(const std::string& space);

// How the fake router behaves.
struct FakeRouterMode {
  bool upnp = true;  // SSDP and the IGD's HTTP
  bool pmp = true;   // NAT-PMP/PCP on 5351
  int igdVersion = 2;
  bool permanentOnly = false;     // UPnP error 725 for any lease but 0
  uint32_t outside = 0xCB007107;  // 203.0.113.7
  int portLow = 0;                // a range the router gives ports from (0: any asked for)
  int portHigh = 0;
  // A hostile device description or SOAP reply.
  enum Hostile { kNone, kOversized, kCut, kMalformedXml, kMalformedSoap, kWrongPmpSizes };
  int hostile = kNone;
};

struct FakeMapping {
  uint32_t client;
  uint16_t internalPort;
  uint32_t lease;
  bool viaPmp;
};

class FakeRouter {
 public:
  FakeRouter(const LabNetwork& lab, const FakeRouterMode& mode);
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  bool ready() const { return ready_; }
  // The mappings held, by outside port.
  std::map<uint16_t, FakeMapping> mappings();
  // How many requests of any kind it has had.
  int requests() const { return requests_; }

 private:
  void serve();
  void answerSsdp(int fd);
  void answerHttp(int fd);
  void answerPmp(int fd);
  std::string soap(const std::string& request);
  uint16_t givePort(uint16_t asked);

  FakeRouterMode mode_;
  std::string space_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<uint16_t, FakeMapping> mappings_;
  int fds_[3] = {-1, -1, -1};
};
