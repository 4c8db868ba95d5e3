// SSDP discovery of an Internet Gateway Device: the M-SEARCH we multicast to
// 239.255.255.250:1900 and the unicast reply a gateway sends back.
#pragma once

#include "portmap/http.h"

// The device types searched for: IGD version 1 and version 2 (a version 2
// device also answers for version 1, but some answer only for what was asked).
enum IgdVersion { kIgdVersion1 = 1, kIgdVersion2 = 2 };

// The search datagram for one version (MX 2, so every answer comes well within
// an exchange's deadline). Writes into out, sets length; kErr when it does not fit.
int buildSsdpSearch(int version, char* out, int capacity, int& length);

// The most of a reply read: a datagram past it is refused, not cut.
constexpr int kSsdpReplyLimit = 2048;

struct SsdpReply {
  int version;       // of the ST header: kIgdVersion1 or kIgdVersion2
  HttpUrl location;  // the device description
};

// Reads one datagram: "HTTP/1.1 200", headers ending in CRLF (up to the blank
// line, or the end of the datagram after a whole line), an ST naming one of the
// two device types, and exactly one LOCATION that is an IP-literal http URL.
// kOk or kErr.
int parseSsdpReply(const char* data, int length, SsdpReply& reply);
