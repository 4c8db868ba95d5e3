// IPv4 addresses as the port-mapping code meets them: the literals a router
// writes into its URLs and replies, what an outside address says about the
// line, and the default gateway from the kernel's routing table text.
// Addresses are held in host byte order throughout (192.168.1.1 is
// 0xC0A80101).
#pragma once

#include <cstdint>

// The longest dotted address, terminator included ("255.255.255.255").
constexpr int kIpv4TextSize = 16;

// Reads a dotted IPv4 literal: exactly four decimal parts, each 0 to 255 with
// no leading zero (a router's "010.1.1.1" could mean octal to someone else, so
// it means nothing here), nothing before or after. kOk or kErr.
int parseIpv4Literal(const char* text, int length, uint32_t& address);

// Writes the dotted form into out (kIpv4TextSize bytes) and returns its length.
int formatIpv4(uint32_t address, char* out);

// What an outside address tells the player.
enum ExternalAddressKind {
  kAddressPublic,    // reachable from the internet: a mapping helps
  kAddressPrivate,   // 10/8, 172.16/12, 192.168/16: a second router stands in front
  kAddressShared,    // 100.64/10: the line shares its IPv4 address, nothing can be forwarded
  kAddressUnusable,  // 0/8, loopback, link-local, multicast and above: no outside address
};

ExternalAddressKind classifyExternalAddress(uint32_t address);

// The gateway of the default route in the text of /proc/self/net/route: the
// header line ("Iface\tDestination\tGateway ..."), then one line a route with
// the interface, destination, gateway, flags, reference count, use, metric and
// mask, the addresses as eight hexadecimal digits of the raw 32-bit value in
// the machine's byte order (kernelLittleEndian says which: the caller asks the
// compiler, the text does not say). A default route is destination and mask
// 0, flags up and gateway, a gateway not 0; of several the lowest metric wins,
// the first among equals. A line that does not read as a route, or a text
// longer than kRouteTextLimit, makes the whole text unreadable: kErr, as when
// there is no default route.
constexpr int kRouteTextLimit = 64 * 1024;
int parseDefaultGateway(const char* text, int length, bool kernelLittleEndian, uint32_t& gateway);
