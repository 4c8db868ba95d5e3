#include "e2e/router_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

std::mutex labsMutex;
std::set<std::string> labNames;
int labCount = 0;

bool enter(const std::string& space) {
  int fd = open(("/var/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

int shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string dotted(uint32_t address) {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

LabNetwork::LabNetwork() {
  if (geteuid() != 0) {
    why_ = "the lab needs root (network namespaces)";
    return;
  }
  int n;
  {
    std::lock_guard<std::mutex> lock(labsMutex);
    n = ++labCount;
  }
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(n);
  relay_ = "kestro-lab-" + tag + "-relay";
  router_ = "kestro-lab-" + tag + "-router";
  const std::string relayEnd = "kl" + std::to_string(getpid() % 100000) + "a" + std::to_string(n);
  const std::string routerEnd = "kl" + std::to_string(getpid() % 100000) + "b" + std::to_string(n);
  // The pair is made with each end in its namespace already: neither ever
  // lies in the machine's own.
  const std::string steps[] = {
      "ip netns add " + relay_,
      "ip netns add " + router_,
      "ip link add " + relayEnd + " netns " + relay_ + " type veth peer name " + routerEnd +
          " netns " + router_,
      "ip -n " + relay_ + " link set lo up",
      "ip -n " + relay_ + " link set " + relayEnd + " up",
      "ip -n " + relay_ + " addr add 10.77.0.2/24 dev " + relayEnd,
      "ip -n " + relay_ + " route add default via 10.77.0.1",
      "ip -n " + router_ + " link set lo up",
      "ip -n " + router_ + " link set " + routerEnd + " up",
      "ip -n " + router_ + " addr add 10.77.0.1/24 dev " + routerEnd,
  };
  for (const std::string& step : steps) {
    if (shell(step) != 0) {
      why_ = "could not make the lab: " + step;
      shell("ip netns del " + relay_);
      shell("ip netns del " + router_);
      return;
    }
  }
  std::lock_guard<std::mutex> lock(labsMutex);
  labNames.insert(relay_);
  labNames.insert(router_);
  ready_ = true;
}

LabNetwork::~LabNetwork() {
  if (!ready_) return;
  {
    std::lock_guard<std::mutex> lock(labsMutex);
    labNames.erase(relay_);
    labNames.erase(router_);
  }
  // Deleting a namespace deletes its end of the pair, and so the other.
  shell("ip netns del " + relay_);
  shell("ip netns del " + router_);
}

void LabNetwork::inside(const std::string& space, const std::function<void()>& what) {
  std::thread thread([&] {
    if (enter(space)) what();
  });
  thread.join();
}

int LabNetwork::run(const std::string& space, const std::string& command) const {
  return shell("ip netns exec " + space + " " + command);
}

std::string LabNetwork::output(const std::string& space, const std::string& command) const {
  std::string text;
  FILE* pipe = popen(("ip netns exec " + space + " " + command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  pclose(pipe);
  return text;
}

bool isLabNamespace(const std::string& space) {
  {
    std::lock_guard<std::mutex> lock(labsMutex);
    if (labNames.count(space) == 0) return false;
  }
  struct stat theirs {};
  struct stat ours {};
  if (stat(("/var/run/netns/" + space).c_str(), &theirs) != 0) return false;
  if (stat("/proc/self/ns/net", &ours) != 0) return false;
  return theirs.st_ino != ours.st_ino || theirs.st_dev != ours.st_dev;
}

// ---- The fake router -----------------------------------------------------------

FakeRouter::FakeRouter(const LabNetwork& lab, const FakeRouterMode& mode)
    : mode_(mode), space_(lab.routerSide()) {
  thread_ = std::thread([this] { serve(); });
  for (int i = 0; i < 200 && !ready_; ++i) usleep(10000);
}

FakeRouter::~FakeRouter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::map<uint16_t, FakeMapping> FakeRouter::mappings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappings_;
}

namespace {

int boundSocket(int type, uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  at.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string header(const std::string& request, const std::string& name) {
  size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(request.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
      size_t begin = at + name.size() + 1;
      while (begin < request.size() && request[begin] == ' ') ++begin;
      return request.substr(begin, request.find("\r\n", begin) - begin);
    }
  }
  return "";
}

std::string argument(const std::string& request, const std::string& name) {
  size_t begin = request.find("<" + name + ">");
  if (begin == std::string::npos) return "";
  begin += name.size() + 2;
  size_t end = request.find("</" + name + ">", begin);
  return end == std::string::npos ? "" : request.substr(begin, end - begin);
}

uint32_t parseAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

std::string response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string fault(int code) {
  return response(500, envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError"
                                "</faultstring><detail><UPnPError "
                                "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                                std::to_string(code) +
                                "</errorCode><errorDescription>x</errorDescription></UPnPError>"
                                "</detail></s:Fault>"));
}

void put32(std::string& out, size_t at, uint32_t value) {
  out[at] = static_cast<char>(value >> 24);
  out[at + 1] = static_cast<char>(value >> 16);
  out[at + 2] = static_cast<char>(value >> 8);
  out[at + 3] = static_cast<char>(value);
}

void put16(std::string& out, size_t at, uint16_t value) {
  out[at] = static_cast<char>(value >> 8);
  out[at + 1] = static_cast<char>(value);
}

uint32_t get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

void FakeRouter::serve() {
  if (!enter(space_)) return;
  if (mode_.upnp) {
    fds_[0] = boundSocket(SOCK_DGRAM, INADDR_ANY, 1900);
    ip_mreq group{};
    group.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
    group.imr_interface.s_addr = htonl(kLabRouterAddress);
    setsockopt(fds_[0], IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    fds_[1] = boundSocket(SOCK_STREAM, kLabRouterAddress, 5000);
    listen(fds_[1], 8);
  }
  if (mode_.pmp) fds_[2] = boundSocket(SOCK_DGRAM, kLabRouterAddress, 5351);
  ready_ = true;
  while (!stop_) {
    pollfd polled[3];
    int count = 0;
    int which[3];
    for (int i = 0; i < 3; ++i) {
      if (fds_[i] < 0) continue;
      polled[count] = {fds_[i], POLLIN, 0};
      which[count++] = i;
    }
    if (poll(polled, static_cast<nfds_t>(count), 50) <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      if (which[i] == 0) answerSsdp(fds_[0]);
      if (which[i] == 1) answerHttp(fds_[1]);
      if (which[i] == 2) answerPmp(fds_[2]);
    }
  }
  for (int& fd : fds_)
    if (fd >= 0) close(fd);
}

void FakeRouter::answerSsdp(int fd) {
  char datagram[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n =
      recvfrom(fd, datagram, sizeof datagram - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n <= 0) return;
  std::string search(datagram, static_cast<size_t>(n));
  if (search.rfind("M-SEARCH", 0) != 0) return;
  ++requests_;
  std::string st = header(search, "ST");
  const std::string type = "urn:schemas-upnp-org:device:InternetGatewayDevice:";
  if (st.rfind(type, 0) != 0 || std::atoi(st.c_str() + type.size()) > mode_.igdVersion) return;
  std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                      "\r\nUSN: uuid:kestro-lab::" + st +
                      "\r\nEXT:\r\nSERVER: lab/1.0 UPnP/1.1\r\n"
                      "LOCATION: http://10.77.0.1:5000/rootDesc.xml\r\n\r\n";
  sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
}

uint16_t FakeRouter::givePort(uint16_t asked) {
  if (mode_.portLow == 0) return asked;
  if (asked >= mode_.portLow && asked <= mode_.portHigh && mappings_.count(asked) == 0)
    return asked;
  for (int port = mode_.portLow; port <= mode_.portHigh; ++port)
    if (mappings_.count(static_cast<uint16_t>(port)) == 0) return static_cast<uint16_t>(port);
  return 0;
}

std::string FakeRouter::soap(const std::string& request) {
  const std::string action = header(request, "SOAPAction");
  const std::string service =
      "urn:schemas-upnp-org:service:WANIPConnection:" + std::to_string(mode_.igdVersion);
  auto named = [&](const char* name) {
    return action.find(service + "#" + name + "\"") != std::string::npos;
  };
  auto ok = [&](const char* name, const std::string& arguments) {
    return response(200, envelope(std::string("<u:") + name + "Response xmlns:u=\"" + service +
                                  "\">" + arguments + "</u:" + name + "Response>"));
  };
  if (mode_.hostile == FakeRouterMode::kMalformedSoap)
    return response(200, "<s:Envelope><s:Body><u:X></s:Body>");
  std::lock_guard<std::mutex> lock(mutex_);
  const uint16_t externalPort =
      static_cast<uint16_t>(std::atoi(argument(request, "NewExternalPort").c_str()));
  if (named("GetExternalIPAddress"))
    return ok("GetExternalIPAddress",
              "<NewExternalIPAddress>" + dotted(mode_.outside) + "</NewExternalIPAddress>");
  if (named("GetSpecificPortMappingEntry")) {
    auto found = mappings_.find(externalPort);
    if (found == mappings_.end()) return fault(714);
    return ok("GetSpecificPortMappingEntry",
              "<NewInternalPort>" + std::to_string(found->second.internalPort) +
                  "</NewInternalPort><NewInternalClient>" + dotted(found->second.client) +
                  "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
                  "KESTRO</NewPortMappingDescription><NewLeaseDuration>" +
                  std::to_string(found->second.lease) + "</NewLeaseDuration>");
  }
  const FakeMapping mapping = {
      parseAddress(argument(request, "NewInternalClient")),
      static_cast<uint16_t>(std::atoi(argument(request, "NewInternalPort").c_str())),
      static_cast<uint32_t>(std::atol(argument(request, "NewLeaseDuration").c_str())), false};
  if (named("AddPortMapping")) {
    if (mode_.permanentOnly && mapping.lease != 0) return fault(725);
    if (givePort(externalPort) != externalPort) return fault(718);
    mappings_[externalPort] = mapping;
    return ok("AddPortMapping", "");
  }
  if (named("AddAnyPortMapping") && mode_.igdVersion >= 2) {
    const uint16_t port = givePort(externalPort);
    if (port == 0) return fault(728);
    mappings_[port] = mapping;
    return ok("AddAnyPortMapping",
              "<NewReservedPort>" + std::to_string(port) + "</NewReservedPort>");
  }
  if (named("DeletePortMapping")) {
    if (mappings_.erase(externalPort) == 0) return fault(714);
    return ok("DeletePortMapping", "");
  }
  return fault(401);
}

void FakeRouter::answerHttp(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ++requests_;
  timeval wait = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string request;
  char chunk[4096];
  for (;;) {
    size_t head = request.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t body = static_cast<size_t>(std::atol(header(request, "Content-Length").c_str()));
      if (request.size() >= head + 4 + body) break;
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<size_t>(n));
  }
  std::string reply;
  if (request.rfind("GET /rootDesc.xml ", 0) == 0) {
    const std::string v = std::to_string(mode_.igdVersion);
    std::string description =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:" +
        v +
        "</deviceType>"
        "<friendlyName>lab router</friendlyName><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANDevice:" +
        v +
        "</deviceType><deviceList>"
        "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" +
        v +
        "</deviceType><serviceList><service><serviceType>"
        "urn:schemas-upnp-org:service:WANIPConnection:" +
        v +
        "</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
        "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
        "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
        "</device></deviceList></device></root>\r\n";
    switch (mode_.hostile) {
      case FakeRouterMode::kOversized:
        description.insert(description.find("<device>"),
                           "<!--" + std::string(200 * 1024, '-') + "-->");
        reply = response(200, description);
        break;
      case FakeRouterMode::kCut:
        reply = response(200, description).substr(0, 300);
        break;
      case FakeRouterMode::kMalformedXml:
        description.replace(description.find("</serviceList>"), 14, "</serviceLst>");
        reply = response(200, description);
        break;
      default:
        reply = response(200, description);
        break;
    }
  } else if (request.rfind("POST /ctl/IPConn ", 0) == 0) {
    reply = soap(request);
  } else {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fd);
}

void FakeRouter::answerPmp(int fd) {
  unsigned char datagram[1200];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n =
      recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 2) return;
  ++requests_;
  const uint32_t client = ntohl(from.sin_addr.s_addr);
  std::string reply;
  if (mode_.hostile == FakeRouterMode::kWrongPmpSizes) {
    // Each size off by a little from what either protocol takes.
    reply.assign(datagram[0] == 2 ? 59 : 13, '\0');
    reply[0] = static_cast<char>(datagram[0]);
    reply[1] = static_cast<char>(datagram[1] | 0x80);
  } else if (datagram[0] == 2 && n == 60 && datagram[1] == 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply.assign(reinterpret_cast<char*>(datagram), 60);
    reply[1] = static_cast<char>(0x81);
    reply[2] = 0;
    reply[3] = 0;
    put32(reply, 8, 1234);  // epoch
    std::memset(&reply[12], 0, 12);
    const uint32_t lifetime = get32(datagram + 4);
    const uint16_t internal = get16(datagram + 40);
    uint16_t external = get16(datagram + 42);
    if (lifetime == 0) {
      for (auto it = mappings_.begin(); it != mappings_.end(); ++it)
        if (it->second.client == client && it->second.internalPort == internal) {
          external = it->first;
          mappings_.erase(it);
          break;
        }
    } else {
      external = givePort(external != 0 ? external : internal);
      mappings_[external] = {client, internal, lifetime, true};
    }
    put16(reply, 42, external);
    std::string outside(16, '\0');
    outside[10] = outside[11] = static_cast<char>(0xFF);
    put32(outside, 12, mode_.outside);
    reply.replace(44, 16, outside);
  } else if (datagram[0] == 0 && n == 2 && datagram[1] == 0) {
    reply.assign(12, '\0');
    reply[1] = static_cast<char>(128);
    put32(reply, 4, 1234);
    put32(reply, 8, mode_.outside);
  } else if (datagram[0] == 0 && n == 12 && datagram[1] == 2) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply.assign(16, '\0');
    reply[1] = static_cast<char>(130);
    put32(reply, 4, 1234);
    const uint16_t internal = get16(datagram + 4);
    uint16_t external = get16(datagram + 6);
    const uint32_t lifetime = get32(datagram + 8);
    if (lifetime == 0) {
      for (auto it = mappings_.begin(); it != mappings_.end(); ++it)
        if (it->second.client == client && it->second.internalPort == internal) {
          mappings_.erase(it);
          break;
        }
      external = 0;
    } else {
      external = givePort(external != 0 ? external : internal);
      mappings_[external] = {client, internal, lifetime, true};
    }
    put16(reply, 8, internal);
    put16(reply, 10, external);
    put32(reply, 12, lifetime);
  } else {
    return;
  }
  sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
}
