// The UPnP Internet Gateway Device side: its device description (which
// connection service to talk to, and where) and the SOAP actions on that
// service, with the replies read back.
#pragma once

#include <cstdint>

#include "portmap/http.h"

// The services taken, best first when a description lists several.
enum IgdService {
  kServiceNone = 0,
  kServiceWanPpp1,  // urn:schemas-upnp-org:service:WANPPPConnection:1
  kServiceWanIp1,   // urn:schemas-upnp-org:service:WANIPConnection:1
  kServiceWanIp2,   // urn:schemas-upnp-org:service:WANIPConnection:2 (IGD 2: AddAnyPortMapping)
};

// The service type URN of a service ("" for kServiceNone).
const char* igdServiceType(int service);

struct IgdControl {
  int service;      // an IgdService other than kServiceNone
  HttpUrl control;  // where its SOAP actions are posted
};

// The most of a description read.
constexpr int kDescriptionLimit = 64 * 1024;

// Reads a device description fetched from location: a well-formed document
// (xml_scan.h) whose root is "root", holding somewhere a "service" element
// whose serviceType is one of the three and whose controlURL, taken against
// the root's URLBase when it has one and the location otherwise, is an
// IP-literal http URL on the location's own address (a router sends its
// control elsewhere only to make us post where we should not). The best
// service that resolves is taken, the first of equals. kOk or kErr.
int parseIgdDescription(const char* xml, int length, const HttpUrl& location, IgdControl& control);

enum SoapAction {
  kSoapGetExternalIPAddress,
  kSoapAddPortMapping,
  kSoapAddAnyPortMapping,
  kSoapDeletePortMapping,
  kSoapGetSpecificPortMappingEntry,
};

// The arguments of an action: the mapping is always TCP, to any remote host,
// enabled, described as "KESTRO". Each action takes what it needs of them.
struct SoapMapping {
  uint16_t externalPort;
  uint16_t internalPort;
  uint32_t internalClient;  // the local address of the control connection
  uint32_t leaseSeconds;    // 0: a permanent mapping (IGD 1)
};

// The whole HTTP POST of an action: request line, Host, Content-Type,
// Content-Length, SOAPAction, Connection: close, then the envelope. Writes into
// out, sets length; kErr when it does not fit or the action does not exist on
// the service (AddAnyPortMapping is IGD 2's).
int buildSoapRequest(const IgdControl& control, int action, const SoapMapping& mapping, char* out,
                     int capacity, int& length);

// The most of a SOAP reply's body read.
constexpr int kSoapReplyLimit = 16 * 1024;

struct SoapReply {
  int upnpError;             // 0 for a success, otherwise the UPnPError errorCode (718, 725, ...)
  uint32_t externalAddress;  // GetExternalIPAddress; 0 when the router has none
  uint16_t reservedPort;     // AddAnyPortMapping
  uint16_t internalPort;     // GetSpecificPortMappingEntry
  uint32_t internalClient;   //   "
  bool enabled;              //   "
  uint32_t leaseSeconds;     //   "
};

// The UPnP error codes the lease logic acts on.
constexpr int kUpnpNoSuchEntry = 714;
constexpr int kUpnpConflict = 718;
constexpr int kUpnpOnlyPermanentLeases = 725;

// Reads the body of a reply with its HTTP status: 200 with an envelope whose
// body holds the action's response and every argument the action returns
// (well-formed, in range), or 500 with a fault whose detail holds a UPnPError
// and its errorCode (1 to 999). kOk, with a UPnP error or without; kErr for
// anything else.
int parseSoapReply(int action, int httpStatus, const char* body, int length, SoapReply& reply);
