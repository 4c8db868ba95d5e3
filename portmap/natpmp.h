// NAT-PMP (RFC 6886) and PCP (RFC 6887) datagrams to and from the default
// gateway's port 5351. Every size is exact: a datagram of another size is
// refused, not cut or padded. Multi-byte fields are in network byte order on
// the wire and in host order in the records.
#pragma once

#include <cstdint>

constexpr int kNatPmpPort = 5351;

// NAT-PMP.
constexpr int kNatPmpExternalRequestSize = 2;
constexpr int kNatPmpMapRequestSize = 12;
constexpr int kNatPmpExternalResponseSize = 12;
constexpr int kNatPmpMapResponseSize = 16;
// An error reply may stop after the epoch (as the unsupported-version reply does).
constexpr int kNatPmpErrorResponseSize = 8;

constexpr int kNatPmpOpExternal = 0;
constexpr int kNatPmpOpMapTcp = 2;

enum NatPmpResult {
  kNatPmpSuccess = 0,
  kNatPmpUnsupportedVersion = 1,
  kNatPmpNotAuthorized = 2,
  kNatPmpNetworkFailure = 3,
  kNatPmpOutOfResources = 4,
  kNatPmpUnsupportedOpcode = 5,
};

// The external address request: version 0, opcode 0.
int encodeNatPmpExternalRequest(uint8_t* out, int capacity);
// A TCP mapping request; lifetime 0 with suggested port 0 removes the mapping
// of internalPort.
int encodeNatPmpMapRequest(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime,
                           uint8_t* out, int capacity);
// Both return the datagram's size, or -1 when capacity is too small.

struct NatPmpResponse {
  int opcode;  // of the request answered (0 or 2)
  int result;  // NatPmpResult, or any other value the gateway sent
  uint32_t epoch;
  uint32_t externalAddress;  // opcode 0, result 0
  uint16_t internalPort;     // opcode 2, result 0
  uint16_t externalPort;     //   "
  uint32_t lifetime;         //   "
};

// Version 0, opcode 128 + 0 or 128 + 2, and the size of that reply: 12 or 16
// bytes, or 8 for a reply whose result is not a success. kOk or kErr.
int decodeNatPmpResponse(const uint8_t* data, int length, NatPmpResponse& response);

// PCP.
constexpr int kPcpNonceSize = 12;
constexpr int kPcpMapSize = 60;  // header 24, MAP 36
constexpr int kPcpHeaderSize = 24;
constexpr int kPcpMessageLimit = 1100;
constexpr int kPcpOpMap = 1;
constexpr int kPcpProtocolTcp = 6;

enum PcpResult {
  kPcpSuccess = 0,
  kPcpUnsupportedVersion = 1,
  kPcpNotAuthorized = 2,
  kPcpMalformedRequest = 3,
  kPcpUnsupportedOpcode = 4,
  kPcpUnsupportedOption = 5,
  kPcpMalformedOption = 6,
  kPcpNetworkFailure = 7,
  kPcpNoResources = 8,
  kPcpUnsupportedProtocol = 9,
  kPcpUserExceededQuota = 10,
  kPcpCannotProvideExternal = 11,
  kPcpAddressMismatch = 12,
  kPcpExcessiveRemotePeers = 13,
};

struct PcpMapRequest {
  uint32_t lifetime;       // 0 removes the mapping
  uint32_t clientAddress;  // the local address of our socket toward the gateway
  uint8_t nonce[kPcpNonceSize];
  uint16_t internalPort;
  uint16_t suggestedPort;     // 0: any
  uint32_t suggestedAddress;  // 0: any IPv4 address (sent as ::ffff:0.0.0.0)
};

// A MAP request for TCP, version 2, no options: 60 bytes, or -1 when capacity
// is too small. The addresses go as IPv4-mapped IPv6 addresses.
int encodePcpMapRequest(const PcpMapRequest& request, uint8_t* out, int capacity);

struct PcpMapResponse {
  bool natPmpOnly;  // the gateway answered in NAT-PMP (version 0): it speaks no PCP
  int result;       // PcpResult, or a NAT-PMP result when natPmpOnly
  uint32_t lifetime;
  uint32_t epoch;
  uint8_t nonce[kPcpNonceSize];
  int protocol;
  uint16_t internalPort;
  uint16_t externalPort;
  uint32_t externalAddress;  // IPv4 only: a success with any other address is refused
};

// Version 2, the response bit with opcode MAP, then either the MAP fields
// (60 bytes) followed by whole options (each 4 bytes of head and its data
// padded to 4, within 1,100 bytes in all), or, for a result that is not a
// success, the header alone (24 bytes). A version 0 reply of 8, 12 or 16 bytes
// is a NAT-PMP gateway's answer (natPmpOnly). kOk or kErr.
int decodePcpResponse(const uint8_t* data, int length, PcpMapResponse& response);
