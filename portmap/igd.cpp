#include "portmap/igd.h"

#include <cstring>
#include <initializer_list>

#include "portmap/address.h"
#include "portmap/xml_scan.h"
#include "support/result.h"

namespace {

const char kTypeWanPpp1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char kTypeWanIp1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kTypeWanIp2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";

int serviceOf(const char* type) {
  if (std::strcmp(type, kTypeWanIp2) == 0) return kServiceWanIp2;
  if (std::strcmp(type, kTypeWanIp1) == 0) return kServiceWanIp1;
  if (std::strcmp(type, kTypeWanPpp1) == 0) return kServiceWanPpp1;
  return kServiceNone;
}

// One leaf element's text being gathered (its pieces between comments and
// CDATA sections joined), bounded by the widest value taken.
struct Leaf {
  int depth;  // 0: none being gathered
  int field;
  bool bad;  // a child element, a byte not taken, or too long
  char text[kUrlSize];
  int length;
};

void beginLeaf(Leaf& leaf, int depth, int field) {
  leaf.depth = depth;
  leaf.field = field;
  leaf.bad = false;
  leaf.text[0] = '\0';
  leaf.length = 0;
}

// The pieces of an item a leaf gathers: text, and any element inside it spoils it.
void gather(Leaf& leaf, const XmlItem& item) {
  if (leaf.depth == 0) return;
  if (item.token == kXmlStart) leaf.bad = true;
  if (item.token == kXmlText && !leaf.bad &&
      xmlAppendText(item, leaf.text, kUrlSize, leaf.length) != kOk)
    leaf.bad = true;
}

// A leaf complete at its end tag: its trimmed text, or false when spoilt.
bool endLeaf(Leaf& leaf, const XmlItem& item) {
  if (leaf.depth == 0 || item.token != kXmlEnd || item.depth != leaf.depth) return false;
  leaf.depth = 0;
  if (leaf.bad) return false;
  xmlTrim(leaf.text, leaf.length);
  return true;
}

constexpr int kCandidatesKept = 8;

struct Candidate {
  int service;
  char control[kUrlSize];
  int controlLength;
};

enum DescriptionField { kFieldNone, kFieldServiceType, kFieldControlUrl, kFieldUrlBase };

}  // namespace

const char* igdServiceType(int service) {
  switch (service) {
    case kServiceWanPpp1:
      return kTypeWanPpp1;
    case kServiceWanIp1:
      return kTypeWanIp1;
    case kServiceWanIp2:
      return kTypeWanIp2;
    default:
      return "";
  }
}

int parseIgdDescription(const char* xml, int length, const HttpUrl& location, IgdControl& control) {
  if (length < 0 || length > kDescriptionLimit) return kErr;
  XmlScanner scanner;
  xmlBegin(scanner, xml, length);
  Leaf leaf;
  leaf.depth = 0;
  Candidate candidates[kCandidatesKept];
  int candidateCount = 0;
  char urlBase[kUrlSize];
  int urlBaseLength = -1;
  int serviceDepth = 0;
  int serviceType = kServiceNone;
  bool serviceBad = false;
  char serviceControl[kUrlSize];
  int serviceControlLength = -1;
  XmlItem item;
  while (true) {
    const int token = xmlNext(scanner, item);
    if (token == kXmlBad) return kErr;
    if (token == kXmlDone) break;
    gather(leaf, item);
    if (token == kXmlStart) {
      if (item.depth == 1 && !xmlNameIs(item, "root")) return kErr;
      if (leaf.depth != 0) continue;
      if (serviceDepth == 0 && xmlNameIs(item, "service")) {
        serviceDepth = item.depth;
        serviceType = kServiceNone;
        serviceBad = false;
        serviceControlLength = -1;
      } else if (serviceDepth != 0 && item.depth == serviceDepth + 1 &&
                 xmlNameIs(item, "serviceType")) {
        beginLeaf(leaf, item.depth, kFieldServiceType);
      } else if (serviceDepth != 0 && item.depth == serviceDepth + 1 &&
                 xmlNameIs(item, "controlURL")) {
        beginLeaf(leaf, item.depth, kFieldControlUrl);
      } else if (item.depth == 2 && xmlNameIs(item, "URLBase")) {
        if (urlBaseLength >= 0) return kErr;
        beginLeaf(leaf, item.depth, kFieldUrlBase);
      }
    } else if (token == kXmlEnd) {
      const int field = leaf.field;
      const bool spoilt = leaf.depth == item.depth && leaf.bad;
      if (endLeaf(leaf, item)) {
        if (field == kFieldUrlBase) {
          std::memcpy(urlBase, leaf.text, static_cast<size_t>(leaf.length) + 1);
          urlBaseLength = leaf.length;
        } else if (field == kFieldServiceType) {
          // A second serviceType makes the service nothing we can trust.
          if (serviceType != kServiceNone) serviceBad = true;
          serviceType = serviceOf(leaf.text);
          if (serviceType == kServiceNone) serviceBad = true;
        } else if (field == kFieldControlUrl) {
          if (serviceControlLength >= 0) serviceBad = true;
          std::memcpy(serviceControl, leaf.text, static_cast<size_t>(leaf.length) + 1);
          serviceControlLength = leaf.length;
        }
      } else if (spoilt) {
        if (field == kFieldUrlBase) return kErr;
        serviceBad = true;
      }
      if (serviceDepth != 0 && item.depth == serviceDepth) {
        serviceDepth = 0;
        if (!serviceBad && serviceType != kServiceNone && serviceControlLength > 0 &&
            candidateCount < kCandidatesKept) {
          Candidate& c = candidates[candidateCount++];
          c.service = serviceType;
          std::memcpy(c.control, serviceControl, static_cast<size_t>(serviceControlLength) + 1);
          c.controlLength = serviceControlLength;
        }
      }
    }
  }
  HttpUrl base = location;
  if (urlBaseLength > 0 && parseHttpUrl(urlBase, urlBaseLength, base) != kOk) return kErr;
  for (int rank = kServiceWanIp2; rank > kServiceNone; --rank) {
    for (int i = 0; i < candidateCount; ++i) {
      if (candidates[i].service != rank) continue;
      HttpUrl url;
      if (resolveHttpUrl(base, candidates[i].control, candidates[i].controlLength, url) != kOk)
        continue;
      if (url.address != location.address) continue;
      control.service = rank;
      control.control = url;
      return kOk;
    }
  }
  return kErr;
}

namespace {

const char* actionName(int action) {
  switch (action) {
    case kSoapGetExternalIPAddress:
      return "GetExternalIPAddress";
    case kSoapAddPortMapping:
      return "AddPortMapping";
    case kSoapAddAnyPortMapping:
      return "AddAnyPortMapping";
    case kSoapDeletePortMapping:
      return "DeletePortMapping";
    case kSoapGetSpecificPortMappingEntry:
      return "GetSpecificPortMappingEntry";
    default:
      return nullptr;
  }
}

int appendArgument(char* out, int capacity, int& n, const char* name, const char* value) {
  if (appendText(out, capacity, n, "<") != kOk || appendText(out, capacity, n, name) != kOk ||
      appendText(out, capacity, n, ">") != kOk || appendText(out, capacity, n, value) != kOk ||
      appendText(out, capacity, n, "</") != kOk || appendText(out, capacity, n, name) != kOk ||
      appendText(out, capacity, n, ">") != kOk)
    return kErr;
  return kOk;
}

int appendNumberArgument(char* out, int capacity, int& n, const char* name, uint32_t value) {
  char digits[12];
  int length = 0;
  appendNumber(digits, sizeof digits, length, value);
  return appendArgument(out, capacity, n, name, digits);
}

// The arguments of each action, in the order the service's description lists them.
int appendArguments(char* out, int capacity, int& n, int action, const SoapMapping& m) {
  if (action == kSoapGetExternalIPAddress) return kOk;
  if (appendArgument(out, capacity, n, "NewRemoteHost", "") != kOk ||
      appendNumberArgument(out, capacity, n, "NewExternalPort", m.externalPort) != kOk ||
      appendArgument(out, capacity, n, "NewProtocol", "TCP") != kOk)
    return kErr;
  if (action == kSoapDeletePortMapping || action == kSoapGetSpecificPortMappingEntry) return kOk;
  char client[kIpv4TextSize];
  formatIpv4(m.internalClient, client);
  if (appendNumberArgument(out, capacity, n, "NewInternalPort", m.internalPort) != kOk ||
      appendArgument(out, capacity, n, "NewInternalClient", client) != kOk ||
      appendArgument(out, capacity, n, "NewEnabled", "1") != kOk ||
      appendArgument(out, capacity, n, "NewPortMappingDescription", "KESTRO") != kOk ||
      appendNumberArgument(out, capacity, n, "NewLeaseDuration", m.leaseSeconds) != kOk)
    return kErr;
  return kOk;
}

}  // namespace

int buildSoapRequest(const IgdControl& control, int action, const SoapMapping& mapping, char* out,
                     int capacity, int& length) {
  const char* name = actionName(action);
  if (name == nullptr || control.service == kServiceNone) return kErr;
  if (action == kSoapAddAnyPortMapping && control.service != kServiceWanIp2) return kErr;
  const char* type = igdServiceType(control.service);
  // The envelope first, in a buffer of its own, so the head can give its length.
  char body[2048];
  int b = 0;
  if (appendText(body, sizeof body, b,
                 "<?xml version=\"1.0\"?>\r\n"
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                 "<s:Body><u:") != kOk ||
      appendText(body, sizeof body, b, name) != kOk ||
      appendText(body, sizeof body, b, " xmlns:u=\"") != kOk ||
      appendText(body, sizeof body, b, type) != kOk ||
      appendText(body, sizeof body, b, "\">") != kOk ||
      appendArguments(body, sizeof body, b, action, mapping) != kOk ||
      appendText(body, sizeof body, b, "</u:") != kOk ||
      appendText(body, sizeof body, b, name) != kOk ||
      appendText(body, sizeof body, b, "></s:Body></s:Envelope>\r\n") != kOk)
    return kErr;
  int n = 0;
  if (appendText(out, capacity, n, "POST ") != kOk ||
      appendText(out, capacity, n, control.control.path) != kOk ||
      appendText(out, capacity, n, " HTTP/1.1\r\nHost: ") != kOk ||
      appendHost(out, capacity, n, control.control) != kOk ||
      appendText(out, capacity, n,
                 "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: ") != kOk ||
      appendNumber(out, capacity, n, static_cast<uint32_t>(b)) != kOk ||
      appendText(out, capacity, n, "\r\nSOAPAction: \"") != kOk ||
      appendText(out, capacity, n, type) != kOk || appendText(out, capacity, n, "#") != kOk ||
      appendText(out, capacity, n, name) != kOk ||
      appendText(out, capacity, n, "\"\r\nConnection: close\r\n\r\n") != kOk ||
      appendText(out, capacity, n, body) != kOk)
    return kErr;
  length = n;
  return kOk;
}

namespace {

int readNumber(const char* text, int length, uint32_t most, uint32_t& value) {
  if (length < 1 || length > 10) return kErr;
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return kErr;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (v > most) return kErr;
  value = static_cast<uint32_t>(v);
  return kOk;
}

int readPort(const char* text, int length, uint16_t& port) {
  uint32_t value;
  if (readNumber(text, length, 65535, value) != kOk || value == 0) return kErr;
  port = static_cast<uint16_t>(value);
  return kOk;
}

int readBoolean(const char* text, int length, bool& value) {
  if (equalNoCase(text, length, "1") || equalNoCase(text, length, "true") ||
      equalNoCase(text, length, "yes")) {
    value = true;
    return kOk;
  }
  if (equalNoCase(text, length, "0") || equalNoCase(text, length, "false") ||
      equalNoCase(text, length, "no")) {
    value = false;
    return kOk;
  }
  return kErr;
}

// The reply's arguments and what each action must bring back.
enum ReplyField {
  kReplyExternalAddress = 1,
  kReplyReservedPort = 2,
  kReplyInternalPort = 4,
  kReplyInternalClient = 8,
  kReplyEnabled = 16,
  kReplyLease = 32,
  kReplyErrorCode = 64,
};

int requiredFields(int action) {
  switch (action) {
    case kSoapGetExternalIPAddress:
      return kReplyExternalAddress;
    case kSoapAddAnyPortMapping:
      return kReplyReservedPort;
    case kSoapGetSpecificPortMappingEntry:
      return kReplyInternalPort | kReplyInternalClient;
    default:
      return 0;
  }
}

// One argument of a reply into reply: the field it filled, 0 for one not
// read, -1 when malformed.
int takeArgument(const XmlItem& end, const char* text, int length, SoapReply& reply) {
  if (xmlNameIs(end, "NewExternalIPAddress")) {
    if (length == 0) {
      reply.externalAddress = 0;
    } else if (parseIpv4Literal(text, length, reply.externalAddress) != kOk) {
      return -1;
    }
    return kReplyExternalAddress;
  }
  if (xmlNameIs(end, "NewReservedPort"))
    return readPort(text, length, reply.reservedPort) == kOk ? kReplyReservedPort : -1;
  if (xmlNameIs(end, "NewInternalPort"))
    return readPort(text, length, reply.internalPort) == kOk ? kReplyInternalPort : -1;
  if (xmlNameIs(end, "NewInternalClient"))
    return parseIpv4Literal(text, length, reply.internalClient) == kOk ? kReplyInternalClient : -1;
  if (xmlNameIs(end, "NewEnabled"))
    return readBoolean(text, length, reply.enabled) == kOk ? kReplyEnabled : -1;
  if (xmlNameIs(end, "NewLeaseDuration"))
    return readNumber(text, length, 0xFFFFFFFFu, reply.leaseSeconds) == kOk ? kReplyLease : -1;
  return 0;
}

bool argumentTaken(const XmlItem& end) {
  for (const char* name : {"NewExternalIPAddress", "NewReservedPort", "NewInternalPort",
                           "NewInternalClient", "NewEnabled", "NewLeaseDuration"})
    if (xmlNameIs(end, name)) return true;
  return false;
}

}  // namespace

int parseSoapReply(int action, int httpStatus, const char* body, int length, SoapReply& reply) {
  const char* name = actionName(action);
  if (name == nullptr || length < 0 || length > kSoapReplyLimit) return kErr;
  if (httpStatus != 200 && httpStatus != 500) return kErr;
  const bool fault = httpStatus == 500;
  char responseName[48];
  int responseLength = 0;
  appendText(responseName, sizeof responseName, responseLength, name);
  appendText(responseName, sizeof responseName, responseLength, "Response");

  // The path the arguments lie under: Envelope, Body, then the response or
  // Fault, detail, UPnPError.
  const char* const kSuccessPath[] = {"Envelope", "Body", responseName};
  const char* const kFaultPath[] = {"Envelope", "Body", "Fault", "detail", "UPnPError"};
  const char* const* path = fault ? kFaultPath : kSuccessPath;
  const int pathLength = fault ? 5 : 3;
  bool onPath[kXmlDepthLimit + 1] = {true};  // onPath[d]: the open element at depth d is on it
  bool pathSeen = false;

  SoapReply parsed{};
  int seen = 0;
  Leaf leaf;
  leaf.depth = 0;
  XmlScanner scanner;
  xmlBegin(scanner, body, length);
  XmlItem item;
  while (true) {
    const int token = xmlNext(scanner, item);
    if (token == kXmlBad) return kErr;
    if (token == kXmlDone) break;
    gather(leaf, item);
    if (token == kXmlStart) {
      const int d = item.depth;
      if (d == 1 && !xmlNameIs(item, "Envelope")) return kErr;
      // The body's first element decides: the other kind of reply is refused.
      if (d == 3 && onPath[2] && !xmlNameIs(item, path[2])) {
        if (xmlNameIs(item, "Fault") || xmlNameIs(item, responseName)) return kErr;
      }
      onPath[d] = onPath[d - 1] && d <= pathLength && xmlNameIs(item, path[d - 1]);
      if (onPath[d] && d == pathLength) {
        if (pathSeen) return kErr;
        pathSeen = true;
      }
      if (leaf.depth == 0 && d == pathLength + 1 && onPath[d - 1]) beginLeaf(leaf, d, 0);
    } else if (token == kXmlEnd) {
      const bool spoilt = leaf.depth == item.depth && leaf.bad;
      if (endLeaf(leaf, item)) {
        int field;
        if (fault) {
          field = 0;
          if (xmlNameIs(item, "errorCode")) {
            uint32_t code;
            if (readNumber(leaf.text, leaf.length, 999, code) != kOk || code == 0) return kErr;
            parsed.upnpError = static_cast<int>(code);
            field = kReplyErrorCode;
          }
        } else {
          field = takeArgument(item, leaf.text, leaf.length, parsed);
        }
        if (field < 0 || (seen & field) != 0) return kErr;
        seen |= field;
      } else if (spoilt && (fault ? xmlNameIs(item, "errorCode") : argumentTaken(item))) {
        // Only what is read must be readable: a description of the router's own
        // in another script, say, is passed over.
        return kErr;
      }
    }
  }
  if (!pathSeen) return kErr;
  if (fault ? (seen & kReplyErrorCode) == 0
            : (seen & requiredFields(action)) != requiredFields(action))
    return kErr;
  reply = parsed;
  return kOk;
}
