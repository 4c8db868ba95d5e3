#include "portmap/lease.h"

#include <cstring>

#include "portmap/address.h"

namespace {

void push(PortmapActions& out, const PortmapAction& action) {
  if (out.count < kPortmapActionsMost) out.items[out.count++] = action;
}

PortmapAction actionOf(int kind, int method) {
  PortmapAction action{};
  action.kind = kind;
  action.method = method;
  return action;
}

void begin(PortmapLease& lease, int method, int step, long long now) {
  PortmapMethodState& m = lease.method[method];
  m.step = step;
  m.deadline = now + kExchangeSeconds;
  m.resendAt = now + 1;
  m.resendGap = 2;
}

// A datagram of the gateway's: sent, and kept to be sent again until answered.
void sendDatagram(PortmapLease& lease, int step, long long now, const PortmapAction& request,
                  PortmapActions& out) {
  begin(lease, kMethodPmp, step, now);
  lease.method[kMethodPmp].request = request;
  push(out, request);
}

void sendSoap(PortmapLease& lease, int step, long long now, int soap, const SoapMapping& mapping,
              PortmapActions& out) {
  begin(lease, kMethodUpnp, step, now);
  PortmapAction action = actionOf(kActionSoap, kMethodUpnp);
  action.soap = soap;
  action.mapping = mapping;
  push(out, action);
}

SoapMapping mappingOf(uint16_t externalPort, uint16_t internalPort, uint32_t lease) {
  SoapMapping mapping{};
  mapping.externalPort = externalPort;
  mapping.internalPort = internalPort;
  mapping.internalClient = 0;
  mapping.leaseSeconds = lease;
  return mapping;
}

PortmapAction pcpRequest(const PortmapLease& lease, uint32_t lifetime, uint16_t suggested) {
  PortmapAction action = actionOf(kActionPcpMap, kMethodPmp);
  action.pcp.lifetime = lifetime;
  action.pcp.clientAddress = 0;
  std::memcpy(action.pcp.nonce, lease.nonce, kPcpNonceSize);
  action.pcp.internalPort = lease.port;
  action.pcp.suggestedPort = suggested;
  action.pcp.suggestedAddress = 0;
  return action;
}

PortmapAction pmpRequest(const PortmapLease& lease, uint32_t lifetime, uint16_t suggested) {
  PortmapAction action = actionOf(kActionPmpMap, kMethodPmp);
  action.internalPort = lease.port;
  action.suggestedPort = suggested;
  action.lifetime = lifetime;
  return action;
}

// Which reason says more to the player, when both methods came to nothing.
int rank(int reason) {
  switch (reason) {
    case kReasonSharedAddress:
      return 7;
    case kReasonSecondRouter:
      return 6;
    case kReasonNoExternalAddress:
      return 5;
    case kReasonPortTaken:
      return 4;
    case kReasonRefused:
      return 3;
    case kReasonRouterError:
      return 2;
    case kReasonNoAnswer:
      return 1;
    default:
      return 0;
  }
}

// Reason for a failure from what an outside address is, or kReasonNone.
int addressReason(uint32_t address) {
  switch (classifyExternalAddress(address)) {
    case kAddressPrivate:
      return kReasonSecondRouter;
    case kAddressShared:
      return kReasonSharedAddress;
    case kAddressUnusable:
      return kReasonNoExternalAddress;
    default:
      return kReasonNone;
  }
}

bool inAdd(int method, int step) {
  return method == kMethodUpnp ? step == kStepAdd || step == kStepAddAny
                               : step == kStepPcpMap || step == kStepPmpMap;
}

void startDelete(PortmapLease& lease, int method, long long now, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  if (method == kMethodUpnp) {
    sendSoap(lease, kStepDelete, now, kSoapDeletePortMapping,
             mappingOf(m.externalPort, lease.port, 0), out);
  } else if (lease.pcp) {
    sendDatagram(lease, kStepDelete, now, pcpRequest(lease, 0, m.externalPort), out);
  } else {
    sendDatagram(lease, kStepDelete, now, pmpRequest(lease, 0, 0), out);
  }
}

// Both methods have come to nothing: the player hears it once, with the reason
// that says most.
void reportIfBothFailed(PortmapLease& lease, PortmapActions& out) {
  if (lease.winner >= 0 || lease.reported || lease.stopping) return;
  for (const PortmapMethodState& m : lease.method)
    if (m.step != kStepDone) return;
  const PortmapMethodState& upnp = lease.method[kMethodUpnp];
  const PortmapMethodState& pmp = lease.method[kMethodPmp];
  const PortmapMethodState& told = rank(pmp.reason) > rank(upnp.reason) ? pmp : upnp;
  PortmapAction action = actionOf(kActionFailed, -1);
  action.reason = told.reason;
  action.code = told.code;
  lease.reported = true;
  push(out, action);
}

void finish(PortmapLease& lease, int method, int reason, int code, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  m.step = kStepDone;
  m.reason = reason;
  m.code = code;
  push(out, actionOf(kActionClose, method));
  reportIfBothFailed(lease, out);
}

// A method that has made a mapping it may not keep (an outside address that
// helps nobody): removed first, then failed with the reason.
void refuseMapping(PortmapLease& lease, int method, long long now, uint32_t address, uint16_t port,
                   int reason, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  m.externalAddress = address;
  m.externalPort = port;
  m.failAfterDelete = reason;
  startDelete(lease, method, now, out);
}

void hold(PortmapMethodState& m, long long now, uint32_t address, uint16_t port, uint32_t granted) {
  m.step = kStepMapped;
  m.externalAddress = address;
  m.externalPort = port;
  m.granted = granted;
  m.permanent = granted == 0;
  const long long half = granted / 2 > 0 ? granted / 2 : 1;
  m.renewAt = now + half;
  m.expiresAt = now + granted;
}

PortmapAction told(int kind, int method, const PortmapMethodState& m) {
  PortmapAction action = actionOf(kind, method);
  action.externalAddress = m.externalAddress;
  action.externalPort = m.externalPort;
  action.permanent = m.permanent;
  return action;
}

// A method's add has given a mapping.
void mapped(PortmapLease& lease, int method, long long now, uint32_t address, uint16_t port,
            uint32_t granted, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  const bool discarding = m.step == kStepDiscard;
  hold(m, now, address, port, granted);
  if (!discarding && lease.winner < 0 && !lease.stopping) {
    lease.winner = method;
    push(out, told(kActionMapped, method, m));
    push(out, actionOf(kActionClose, method));
    const int other = 1 - method;
    PortmapMethodState& o = lease.method[other];
    if (inAdd(other, o.step)) {
      o.step = kStepDiscard;  // its deadline stays that of the add
    } else if (o.step != kStepDone) {
      finish(lease, other, kReasonNone, 0, out);
    }
    return;
  }
  // Made by a cancelled method: removed, unless it is the winner's mapping seen
  // through the other door (removing it would remove the winner's).
  const int other = 1 - method;
  const PortmapMethodState& w = lease.method[other];
  const bool same = lease.winner == other && w.externalAddress == address && w.externalPort == port;
  if (same) {
    finish(lease, method, kReasonNone, 0, out);
    return;
  }
  startDelete(lease, method, now, out);
}

void renewed(PortmapLease& lease, int method, long long now, uint32_t address, uint16_t port,
             uint32_t granted, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  const bool changed = m.externalAddress != address || m.externalPort != port;
  hold(m, now, address, port, granted);
  push(out, told(changed ? kActionMapped : kActionRenewed, method, m));
  push(out, actionOf(kActionClose, method));
}

// A renewal came to nothing: tried again later, while the lease lasts.
void renewalFailed(PortmapLease& lease, int method, long long now, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  m.step = kStepMapped;
  long long next = now + kRenewRetrySeconds;
  if (next > m.expiresAt - kExchangeSeconds) next = m.expiresAt - kExchangeSeconds;
  if (next <= now) next = now + 1;
  m.renewAt = next;
  push(out, actionOf(kActionClose, method));
}

void lost(PortmapLease& lease, int method, PortmapActions& out) {
  if (lease.winner == method) lease.winner = -1;
  PortmapMethodState& m = lease.method[method];
  m.step = kStepDone;
  m.reason = kReasonLost;
  push(out, actionOf(kActionClose, method));
  PortmapAction action = actionOf(kActionFailed, method);
  action.reason = kReasonLost;
  push(out, action);
}

// A removal is over, done or not.
void deleted(PortmapLease& lease, int method, bool done, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  const int failAfter = m.failAfterDelete;
  m.failAfterDelete = kReasonNone;
  if (failAfter != kReasonNone) {
    if (lease.winner == method) lease.winner = -1;
    finish(lease, method, failAfter, 0, out);
    return;
  }
  const bool winner = lease.winner == method;
  m.step = kStepDone;
  push(out, actionOf(kActionClose, method));
  if (!winner) return;
  lease.winner = -1;
  PortmapAction action = told(done ? kActionRemoved : kActionFailed, method, m);
  if (!done) action.reason = kReasonRemoveFailed;
  push(out, action);
}

// An exchange of method that failed or ran out of time, wherever it was.
void exchangeFailed(PortmapLease& lease, int method, long long now, int reason, int code,
                    PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  switch (m.step) {
    case kStepDone:
    case kStepMapped:
      return;
    case kStepRenew:
      renewalFailed(lease, method, now, out);
      return;
    case kStepDelete:
      deleted(lease, method, false, out);
      return;
    case kStepDiscard:
      // What it may have made cannot be known: nothing to remove.
      finish(lease, method, kReasonNone, 0, out);
      return;
    default:
      finish(lease, method, reason, code, out);
  }
}

// The UPnP add: AddAnyPortMapping on IGD 2 for a port not ours already,
// otherwise AddPortMapping.
void upnpAdd(PortmapLease& lease, long long now, bool any, uint16_t externalPort,
             uint32_t leaseSeconds, PortmapActions& out) {
  lease.pending = mappingOf(externalPort, lease.port, leaseSeconds);
  if (any) {
    lease.anyTried = true;
    sendSoap(lease, kStepAddAny, now, kSoapAddAnyPortMapping, lease.pending, out);
  } else {
    lease.addTried = true;
    sendSoap(lease, kStepAdd, now, kSoapAddPortMapping, lease.pending, out);
  }
}

void upnpReply(PortmapLease& lease, long long now, const PortmapEvent& event, PortmapActions& out) {
  PortmapMethodState& m = lease.method[kMethodUpnp];
  const SoapReply& reply = event.soap;
  const int error = reply.upnpError;
  const bool igd2 = lease.control.service == kServiceWanIp2;
  const int step = m.step == kStepDiscard
                       ? (event.soapAction == kSoapAddAnyPortMapping ? kStepAddAny : kStepAdd)
                       : m.step;
  static const int kActionOfStep[][2] = {
      {kStepExternalAddress, kSoapGetExternalIPAddress},
      {kStepLookup, kSoapGetSpecificPortMappingEntry},
      {kStepAdd, kSoapAddPortMapping},
      {kStepAddAny, kSoapAddAnyPortMapping},
      {kStepRenew, kSoapAddPortMapping},
      {kStepDelete, kSoapDeletePortMapping},
  };
  bool expected = false;
  for (const auto& row : kActionOfStep)
    if (row[0] == step && row[1] == event.soapAction) expected = true;
  if (!expected) return;

  switch (step) {
    case kStepExternalAddress: {
      if (error != 0) {
        finish(lease, kMethodUpnp, kReasonRefused, error, out);
        return;
      }
      const int reason = addressReason(reply.externalAddress);
      if (reason != kReasonNone) {
        finish(lease, kMethodUpnp, reason, 0, out);
        return;
      }
      m.externalAddress = reply.externalAddress;
      sendSoap(lease, kStepLookup, now, kSoapGetSpecificPortMappingEntry,
               mappingOf(lease.port, lease.port, 0), out);
      return;
    }
    case kStepLookup: {
      // An entry of ours (a run before this one left it) is taken over: the
      // add below renews it. Any error means there is none.
      const bool entry = error == 0;
      const bool ours = entry && event.localAddress != 0 &&
                        reply.internalClient == event.localAddress &&
                        reply.internalPort == lease.port;
      if (entry && !ours && !igd2) {
        finish(lease, kMethodUpnp, kReasonPortTaken, kUpnpConflict, out);
        return;
      }
      upnpAdd(lease, now, igd2 && !ours, lease.port, kLeaseAskedSeconds, out);
      return;
    }
    case kStepAdd:
    case kStepAddAny: {
      if (error == 0) {
        const uint16_t port = step == kStepAddAny ? reply.reservedPort : lease.pending.externalPort;
        if (port == 0) {
          exchangeFailed(lease, kMethodUpnp, now, kReasonRouterError, 0, out);
          return;
        }
        mapped(lease, kMethodUpnp, now, m.externalAddress, port, lease.pending.leaseSeconds, out);
        return;
      }
      if (m.step == kStepDiscard) {
        finish(lease, kMethodUpnp, kReasonNone, 0, out);
        return;
      }
      if (step == kStepAdd && error == kUpnpOnlyPermanentLeases &&
          lease.pending.leaseSeconds != 0) {
        upnpAdd(lease, now, false, lease.pending.externalPort, 0, out);
        return;
      }
      if (step == kStepAdd && igd2 && !lease.anyTried) {
        upnpAdd(lease, now, true, lease.port, kLeaseAskedSeconds, out);
        return;
      }
      if (step == kStepAddAny && !lease.addTried) {
        upnpAdd(lease, now, false, lease.port, kLeaseAskedSeconds, out);
        return;
      }
      const bool taken = error == kUpnpConflict || error == 724 || error == 728;
      finish(lease, kMethodUpnp, taken ? kReasonPortTaken : kReasonRefused, error, out);
      return;
    }
    case kStepRenew:
      if (error != 0) {
        renewalFailed(lease, kMethodUpnp, now, out);
        return;
      }
      renewed(lease, kMethodUpnp, now, m.externalAddress, m.externalPort,
              lease.pending.leaseSeconds, out);
      return;
    case kStepDelete:
      deleted(lease, kMethodUpnp, error == 0 || error == kUpnpNoSuchEntry, out);
      return;
    default:
      return;
  }
}

// A PCP or NAT-PMP result into a failure's reason.
int refusal(int result, bool pcp) {
  if (pcp && (result == kPcpCannotProvideExternal || result == kPcpNoResources ||
              result == kPcpUserExceededQuota))
    return kReasonPortTaken;
  if (!pcp && result == kNatPmpOutOfResources) return kReasonPortTaken;
  return kReasonRefused;
}

void pcpReply(PortmapLease& lease, long long now, const PcpMapResponse& reply,
              PortmapActions& out) {
  PortmapMethodState& m = lease.method[kMethodPmp];
  const int step = m.step;
  if (!lease.pcp ||
      (step != kStepPcpMap && step != kStepRenew && step != kStepDiscard && step != kStepDelete))
    return;
  // A gateway that speaks NAT-PMP only.
  if (reply.natPmpOnly || reply.result == kPcpUnsupportedVersion) {
    if (step != kStepPcpMap) return;
    lease.pcp = false;
    PortmapAction request = actionOf(kActionPmpExternal, kMethodPmp);
    sendDatagram(lease, kStepPmpExternal, now, request, out);
    return;
  }
  // Not an answer to our request: a datagram of another's, or an old one.
  if (std::memcmp(reply.nonce, lease.nonce, kPcpNonceSize) != 0 && reply.result == kPcpSuccess)
    return;
  if (reply.result == kPcpSuccess &&
      (reply.protocol != kPcpProtocolTcp || reply.internalPort != lease.port))
    return;
  if (step == kStepDelete) {
    deleted(lease, kMethodPmp, reply.result == kPcpSuccess, out);
    return;
  }
  if (reply.result != kPcpSuccess) {
    if (step == kStepRenew) {
      renewalFailed(lease, kMethodPmp, now, out);
    } else if (step == kStepDiscard) {
      finish(lease, kMethodPmp, kReasonNone, 0, out);
    } else {
      finish(lease, kMethodPmp, refusal(reply.result, true), reply.result, out);
    }
    return;
  }
  if (reply.externalPort == 0 || reply.lifetime == 0) {
    if (step == kStepRenew) {
      renewalFailed(lease, kMethodPmp, now, out);
    } else {
      exchangeFailed(lease, kMethodPmp, now, kReasonRouterError, 0, out);
    }
    return;
  }
  const int reason = addressReason(reply.externalAddress);
  if (reason != kReasonNone && (step == kStepPcpMap || step == kStepRenew)) {
    refuseMapping(lease, kMethodPmp, now, reply.externalAddress, reply.externalPort, reason, out);
    return;
  }
  if (step == kStepRenew) {
    renewed(lease, kMethodPmp, now, reply.externalAddress, reply.externalPort, reply.lifetime, out);
    return;
  }
  mapped(lease, kMethodPmp, now, reply.externalAddress, reply.externalPort, reply.lifetime, out);
}

void natPmpReply(PortmapLease& lease, long long now, const NatPmpResponse& reply,
                 PortmapActions& out) {
  PortmapMethodState& m = lease.method[kMethodPmp];
  if (lease.pcp) return;
  const int step = m.step;
  if (reply.opcode == kNatPmpOpExternal) {
    if (step != kStepPmpExternal) return;
    if (reply.result != kNatPmpSuccess) {
      finish(lease, kMethodPmp, kReasonRefused, reply.result, out);
      return;
    }
    const int reason = addressReason(reply.externalAddress);
    if (reason != kReasonNone) {
      finish(lease, kMethodPmp, reason, 0, out);
      return;
    }
    m.externalAddress = reply.externalAddress;
    sendDatagram(lease, kStepPmpMap, now, pmpRequest(lease, kLeaseAskedSeconds, lease.port), out);
    return;
  }
  if (step != kStepPmpMap && step != kStepRenew && step != kStepDiscard && step != kStepDelete)
    return;
  if (reply.result == kNatPmpSuccess && reply.internalPort != lease.port) return;
  if (step == kStepDelete) {
    deleted(lease, kMethodPmp, reply.result == kNatPmpSuccess, out);
    return;
  }
  if (reply.result != kNatPmpSuccess || reply.externalPort == 0 || reply.lifetime == 0) {
    if (step == kStepRenew) {
      renewalFailed(lease, kMethodPmp, now, out);
    } else if (step == kStepDiscard) {
      finish(lease, kMethodPmp, kReasonNone, 0, out);
    } else if (reply.result != kNatPmpSuccess) {
      finish(lease, kMethodPmp, refusal(reply.result, false), reply.result, out);
    } else {
      finish(lease, kMethodPmp, kReasonRouterError, 0, out);
    }
    return;
  }
  if (step == kStepRenew) {
    renewed(lease, kMethodPmp, now, m.externalAddress, reply.externalPort, reply.lifetime, out);
    return;
  }
  mapped(lease, kMethodPmp, now, m.externalAddress, reply.externalPort, reply.lifetime, out);
}

void startRenewal(PortmapLease& lease, int method, long long now, PortmapActions& out) {
  PortmapMethodState& m = lease.method[method];
  if (method == kMethodUpnp) {
    lease.pending = mappingOf(m.externalPort, lease.port, m.granted);
    sendSoap(lease, kStepRenew, now, kSoapAddPortMapping, lease.pending, out);
  } else if (lease.pcp) {
    sendDatagram(lease, kStepRenew, now, pcpRequest(lease, kLeaseAskedSeconds, m.externalPort),
                 out);
  } else {
    sendDatagram(lease, kStepRenew, now, pmpRequest(lease, kLeaseAskedSeconds, m.externalPort),
                 out);
  }
}

}  // namespace

void portmapStart(PortmapLease& lease, long long now, uint16_t port,
                  const uint8_t (&nonce)[kPcpNonceSize], PortmapActions& out) {
  out.count = 0;
  lease = PortmapLease{};
  lease.started = true;
  lease.port = port;
  lease.winner = -1;
  lease.pcp = true;
  std::memcpy(lease.nonce, nonce, kPcpNonceSize);
  begin(lease, kMethodUpnp, kStepSearch, now);
  push(out, actionOf(kActionSearch, kMethodUpnp));
  sendDatagram(lease, kStepPcpMap, now, pcpRequest(lease, kLeaseAskedSeconds, port), out);
}

void portmapEvent(PortmapLease& lease, long long now, const PortmapEvent& event,
                  PortmapActions& out) {
  out.count = 0;
  if (!lease.started) return;
  PortmapMethodState& upnp = lease.method[kMethodUpnp];
  switch (event.kind) {
    case kEventSsdpReply:
      if (upnp.step != kStepSearch) return;
      lease.location = event.ssdp.location;
      begin(lease, kMethodUpnp, kStepDescribe, now);
      push(out, actionOf(kActionFetch, kMethodUpnp));
      return;
    case kEventDescription:
      if (upnp.step != kStepDescribe) return;
      lease.control = event.control;
      sendSoap(lease, kStepExternalAddress, now, kSoapGetExternalIPAddress, SoapMapping{}, out);
      return;
    case kEventSoapReply:
      upnpReply(lease, now, event, out);
      return;
    case kEventPcpReply:
      pcpReply(lease, now, event.pcp, out);
      return;
    case kEventNatPmpReply:
      natPmpReply(lease, now, event.natpmp, out);
      return;
    case kEventFailed:
      if (event.method != kMethodUpnp && event.method != kMethodPmp) return;
      exchangeFailed(lease, event.method, now, kReasonRouterError, 0, out);
      return;
    default:
      return;
  }
}

void portmapTick(PortmapLease& lease, long long now, PortmapActions& out) {
  out.count = 0;
  if (!lease.started) return;
  for (int method = 0; method < kMethodCount; ++method) {
    PortmapMethodState& m = lease.method[method];
    if (m.step == kStepDone) continue;
    if (m.step == kStepMapped) {
      if (m.permanent) continue;
      if (now >= m.expiresAt) {
        lost(lease, method, out);
      } else if (now >= m.renewAt && !lease.stopping) {
        startRenewal(lease, method, now, out);
      }
      continue;
    }
    if (now >= m.deadline) {
      if (m.step == kStepRenew && now >= m.expiresAt) {
        lost(lease, method, out);
        continue;
      }
      const int reason =
          m.step == kStepSearch || m.step == kStepPcpMap ? kReasonNoAnswer : kReasonRouterError;
      exchangeFailed(lease, method, now, reason, 0, out);
      continue;
    }
    // A cancelled add is not asked again: only its answer is awaited.
    if (method == kMethodPmp && m.step != kStepDiscard && now >= m.resendAt) {
      push(out, m.request);
      m.resendAt = now + m.resendGap;
      m.resendGap *= 2;
    }
  }
}

void portmapStop(PortmapLease& lease, long long now, PortmapActions& out) {
  out.count = 0;
  if (!lease.started || lease.stopping) return;
  lease.stopping = true;
  for (int method = 0; method < kMethodCount; ++method) {
    PortmapMethodState& m = lease.method[method];
    if (m.step == kStepMapped || m.step == kStepRenew) {
      startDelete(lease, method, now, out);
    } else if (inAdd(method, m.step)) {
      m.step = kStepDiscard;
    } else if (m.step != kStepDone && m.step != kStepDiscard && m.step != kStepDelete) {
      m.step = kStepDone;
      push(out, actionOf(kActionClose, method));
    }
  }
}

bool portmapIdle(const PortmapLease& lease) {
  for (const PortmapMethodState& m : lease.method)
    if (m.step != kStepDone && m.step != kStepMapped) return false;
  return true;
}
