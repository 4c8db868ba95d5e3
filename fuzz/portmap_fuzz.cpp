// The port-mapping readers on arbitrary router bytes, and the lease on an
// arbitrary run of events.
//
// The first byte picks what the rest is: an SSDP reply, an HTTP response, a
// device description, a SOAP reply, a NAT-PMP or PCP datagram, a route table,
// or a run of lease events. Checked, besides what the sanitizers see: what a
// reader takes stays within its bounds (a location and a control URL are IP
// literals with a path from "/", the control on the location's address; a
// body lies inside the bytes; datagrams of the sizes allowed only); a
// description's control builds every request it allows; the lease never
// shows a mapping of port 0 or of an address that helps nobody, never has two
// winners, and after a stop and six seconds of ticks has nothing under way.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "portmap/address.h"
#include "portmap/http.h"
#include "portmap/igd.h"
#include "portmap/lease.h"
#include "portmap/natpmp.h"
#include "portmap/ssdp.h"

namespace {

int size(const std::string& bytes) { return static_cast<int>(bytes.size()); }

void checkUrl(const HttpUrl& url, const char* what) {
  if (std::memchr(url.path, '\0', kUrlSize) == nullptr) fuzzFailure(what);
  if (url.path[0] != '/') fuzzFailure(what);
  if (url.port == 0) fuzzFailure(what);
  for (const char* p = url.path; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7F) fuzzFailure(what);
}

const HttpUrl kLocation = {0xC0A80101, 5000, "/igd/rootDesc.xml"};

void readers(int mode, const std::string& bytes) {
  switch (mode) {
    case 0: {
      SsdpReply reply;
      if (parseSsdpReply(bytes.data(), size(bytes), reply) == 0) {
        if (bytes.size() > static_cast<size_t>(kSsdpReplyLimit))
          fuzzFailure("SSDP reply past its bound");
        if (reply.version != kIgdVersion1 && reply.version != kIgdVersion2)
          fuzzFailure("SSDP version");
        checkUrl(reply.location, "SSDP location");
      }
      return;
    }
    case 1: {
      for (bool closed : {false, true}) {
        HttpResponse response;
        const HttpParse result =
            parseHttpResponse(bytes.data(), size(bytes), closed, 4096, response);
        if (result == kHttpComplete) {
          if (response.status < 100 || response.status > 999) fuzzFailure("HTTP status");
          if (response.bodyOffset < 16 || response.bodyLength < 0 || response.bodyLength > 4096 ||
              response.bodyOffset + response.bodyLength != size(bytes))
            fuzzFailure("HTTP body outside the bytes");
        }
      }
      return;
    }
    case 2: {
      IgdControl control;
      if (parseIgdDescription(bytes.data(), size(bytes), kLocation, control) == 0) {
        if (control.service < kServiceWanPpp1 || control.service > kServiceWanIp2)
          fuzzFailure("service");
        if (control.control.address != kLocation.address) fuzzFailure("control on another address");
        checkUrl(control.control, "control URL");
        const SoapMapping mapping = {65535, 65535, 0xFFFFFFFF, 0xFFFFFFFF};
        char out[4096];
        int length = 0;
        for (int action = kSoapGetExternalIPAddress; action <= kSoapGetSpecificPortMappingEntry;
             ++action) {
          const bool allowed =
              action != kSoapAddAnyPortMapping || control.service == kServiceWanIp2;
          if ((buildSoapRequest(control, action, mapping, out, sizeof out, length) == 0) != allowed)
            fuzzFailure("request of a control URL not built");
        }
      }
      return;
    }
    case 3: {
      if (bytes.size() < 2) return;
      const int action = static_cast<unsigned char>(bytes[0]) % 5;
      const int status = bytes[1] & 1 ? 500 : 200;
      SoapReply reply;
      if (parseSoapReply(action, status, bytes.data() + 2, size(bytes) - 2, reply) == 0) {
        if (status == 200 && reply.upnpError != 0) fuzzFailure("an error in a success");
        if (status == 500 && (reply.upnpError < 1 || reply.upnpError > 999))
          fuzzFailure("error code");
        if (action == kSoapAddAnyPortMapping && status == 200 && reply.reservedPort == 0)
          fuzzFailure("reserved port 0");
      }
      return;
    }
    case 4: {
      NatPmpResponse response;
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      if (decodeNatPmpResponse(data, size(bytes), response) == 0) {
        const int n = size(bytes);
        const int full = response.opcode == kNatPmpOpExternal ? 12 : 16;
        if (n != full && !(n == 8 && response.result != 0)) fuzzFailure("NAT-PMP size");
      }
      return;
    }
    case 5: {
      PcpMapResponse response;
      const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
      if (decodePcpResponse(data, size(bytes), response) == 0 && !response.natPmpOnly) {
        const int n = size(bytes);
        if (n > kPcpMessageLimit || n % 4 != 0 || (n < kPcpMapSize && response.result == 0))
          fuzzFailure("PCP size");
      }
      return;
    }
    case 6: {
      uint32_t gateway = 0;
      if (parseDefaultGateway(bytes.data(), size(bytes), true, gateway) == 0 && gateway == 0)
        fuzzFailure("gateway 0");
      return;
    }
    default:
      return;
  }
}

void checkActions(const PortmapLease& lease, const PortmapActions& out) {
  if (out.count < 0 || out.count > kPortmapActionsMost) fuzzFailure("action count");
  for (int i = 0; i < out.count; ++i) {
    const PortmapAction& a = out.items[i];
    if (a.kind == kActionMapped) {
      if (a.externalPort == 0) fuzzFailure("mapped port 0");
      if (classifyExternalAddress(a.externalAddress) != kAddressPublic)
        fuzzFailure("mapped an address that helps nobody");
    }
  }
  if (lease.winner < -1 || lease.winner >= kMethodCount) fuzzFailure("winner");
}

// Events made from the bytes: mostly plausible ones, so the paths go deep.
void leaseRun(FuzzedDataProvider& input) {
  PortmapLease lease{};
  PortmapActions out{};
  uint8_t nonce[kPcpNonceSize] = {};
  long long now = 1000;
  portmapStart(lease, now, 5963, nonce, out);
  checkActions(lease, out);
  int mappedShown = 0;
  while (input.remaining_bytes() > 0) {
    PortmapEvent e{};
    const int kind = input.ConsumeIntegralInRange<int>(0, 7);
    const uint32_t address = input.ConsumeBool() ? 0xCB007107 : input.ConsumeIntegral<uint32_t>();
    const uint16_t port = input.ConsumeBool() ? 5963 : input.ConsumeIntegral<uint16_t>();
    const uint32_t lifetime = input.ConsumeIntegralInRange<uint32_t>(0, 7200);
    const int result = input.ConsumeBool() ? 0 : input.ConsumeIntegralInRange<int>(0, 800);
    switch (kind) {
      case 0:
        e.kind = kEventSsdpReply;
        e.ssdp.version = kIgdVersion1;
        e.ssdp.location = kLocation;
        break;
      case 1:
        e.kind = kEventDescription;
        e.control.service = input.ConsumeIntegralInRange<int>(1, 3);
        e.control.control = kLocation;
        break;
      case 2:
        e.kind = kEventSoapReply;
        e.soapAction = input.ConsumeIntegralInRange<int>(0, 4);
        e.soap.upnpError = result;
        e.soap.externalAddress = address;
        e.soap.reservedPort = port;
        e.soap.internalPort = port;
        e.soap.internalClient = address;
        e.localAddress = input.ConsumeIntegral<uint32_t>();
        break;
      case 3:
        e.kind = kEventPcpReply;
        e.pcp.natPmpOnly = input.ConsumeIntegralInRange<int>(0, 7) == 0;
        e.pcp.result = result % 14;
        e.pcp.lifetime = lifetime;
        e.pcp.protocol = kPcpProtocolTcp;
        e.pcp.internalPort = 5963;
        e.pcp.externalPort = port;
        e.pcp.externalAddress = address;
        break;
      case 4:
        e.kind = kEventNatPmpReply;
        e.natpmp.opcode = input.ConsumeBool() ? kNatPmpOpExternal : kNatPmpOpMapTcp;
        e.natpmp.result = result % 6;
        e.natpmp.externalAddress = address;
        e.natpmp.internalPort = 5963;
        e.natpmp.externalPort = port;
        e.natpmp.lifetime = lifetime;
        break;
      case 5:
        e.kind = kEventFailed;
        e.method = input.ConsumeIntegralInRange<int>(0, 1);
        break;
      case 6:
        now += input.ConsumeIntegralInRange<int>(1, 4000);
        portmapTick(lease, now, out);
        checkActions(lease, out);
        continue;
      default:
        portmapStop(lease, now, out);
        checkActions(lease, out);
        continue;
    }
    portmapEvent(lease, now, e, out);
    checkActions(lease, out);
    for (int i = 0; i < out.count; ++i) mappedShown += out.items[i].kind == kActionMapped;
  }
  portmapStop(lease, now, out);
  checkActions(lease, out);
  for (int second = 1; second <= kExchangeSeconds + 1; ++second) {
    portmapTick(lease, now + second, out);
    checkActions(lease, out);
  }
  if (!portmapIdle(lease)) fuzzFailure("still busy six seconds after the stop");
  if (lease.winner != -1) fuzzFailure("a winner after the stop");
  (void)mappedShown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 8;
  if (mode < 7) {
    readers(mode, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  FuzzedDataProvider input(data + 1, size - 1);
  leaseRun(input);
  return 0;
}
