#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "portmap/natpmp.h"
#include "support/result.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sent(const uint8_t* data, int length) {
  return length < 0 ? Bytes{} : Bytes(data, data + length);
}

TEST(PortmapNatPmp, EncodesTheRequestsByteForByte) {
  uint8_t out[64];
  EXPECT_EQ((Bytes{0x00, 0x00}), sent(out, encodeNatPmpExternalRequest(out, sizeof out)));
  // Version 0, opcode 2 (TCP), reserved, internal port 5963, suggested 5963, 3600 s.
  EXPECT_EQ((Bytes{0x00, 0x02, 0x00, 0x00, 0x17, 0x4B, 0x17, 0x4B, 0x00, 0x00, 0x0E, 0x10}),
            sent(out, encodeNatPmpMapRequest(5963, 5963, 3600, out, sizeof out)));
  // The removal: lifetime 0 and suggested port 0.
  EXPECT_EQ((Bytes{0x00, 0x02, 0x00, 0x00, 0x17, 0x4B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
            sent(out, encodeNatPmpMapRequest(5963, 0, 0, out, sizeof out)));
  EXPECT_EQ(-1, encodeNatPmpExternalRequest(out, 1));
  EXPECT_EQ(-1, encodeNatPmpMapRequest(5963, 5963, 3600, out, 11));
}

struct NatPmpRow {
  const char* name;
  Bytes bytes;
  bool taken;
  NatPmpResponse expected;
};

const NatPmpRow kNatPmpRows[] = {
    {"the outside address",
     {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0xCB, 0x00, 0x71, 0x07},
     true,
     {kNatPmpOpExternal, kNatPmpSuccess, 0x1234, 0xCB007107, 0, 0, 0}},
    {"a mapping",
     {0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x17, 0x4B, 0x9C, 0x41, 0x00, 0x00, 0x0E,
      0x10},
     true,
     {kNatPmpOpMapTcp, kNatPmpSuccess, 16, 0, 5963, 40001, 3600}},
    {"a refusal in full size",
     {0x00, 0x82, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x17, 0x4B, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00},
     true,
     {kNatPmpOpMapTcp, kNatPmpNotAuthorized, 16, 0, 0, 0, 0}},
    {"a short refusal",
     {0x00, 0x80, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05},
     true,
     {kNatPmpOpExternal, kNatPmpNetworkFailure, 5, 0, 0, 0, 0}},
    {"a short success", {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}, false, {}},
    {"an outside address of 11 bytes",
     {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0xCB, 0x00, 0x71},
     false,
     {}},
    {"an outside address of 13 bytes",
     {0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0xCB, 0x00, 0x71, 0x07, 0x00},
     false,
     {}},
    {"a mapping of 12 bytes",
     {0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x17, 0x4B, 0x9C, 0x41},
     false,
     {}},
    {"a mapping of 17 bytes",
     {0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x17, 0x4B, 0x9C, 0x41, 0x00, 0x00, 0x0E,
      0x10, 0x00},
     false,
     {}},
    {"a request, not a response",
     {0x00, 0x02, 0x00, 0x00, 0x17, 0x4B, 0x17, 0x4B, 0x00, 0x00, 0x0E, 0x10},
     false,
     {}},
    {"a UDP mapping",
     {0x00, 0x81, 0x00, 0x00, 0, 0, 0, 1, 0x17, 0x4B, 0x17, 0x4B, 0, 0, 0x0E, 0x10},
     false,
     {}},
    {"version 1",
     {0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0xCB, 0x00, 0x71, 0x07},
     false,
     {}},
    {"empty", {}, false, {}},
};

TEST(PortmapNatPmp, DecodesOnlyResponsesOfTheirExactSize) {
  for (const NatPmpRow& row : kNatPmpRows) {
    NatPmpResponse response{};
    const int result =
        decodeNatPmpResponse(row.bytes.data(), static_cast<int>(row.bytes.size()), response);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.name;
    if (!row.taken || result != kOk) continue;
    EXPECT_EQ(row.expected.opcode, response.opcode) << row.name;
    EXPECT_EQ(row.expected.result, response.result) << row.name;
    EXPECT_EQ(row.expected.epoch, response.epoch) << row.name;
    EXPECT_EQ(row.expected.externalAddress, response.externalAddress) << row.name;
    EXPECT_EQ(row.expected.internalPort, response.internalPort) << row.name;
    EXPECT_EQ(row.expected.externalPort, response.externalPort) << row.name;
    EXPECT_EQ(row.expected.lifetime, response.lifetime) << row.name;
  }
}

const uint8_t kNonce[kPcpNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(PortmapPcp, EncodesTheMapRequestByteForByte) {
  PcpMapRequest request{};
  request.lifetime = 3600;
  request.clientAddress = 0xC0A80114;  // 192.168.1.20
  std::memcpy(request.nonce, kNonce, sizeof kNonce);
  request.internalPort = 5963;
  request.suggestedPort = 5963;
  request.suggestedAddress = 0;
  uint8_t out[128];
  const Bytes expected = {// Version 2, R 0 and opcode MAP, reserved, lifetime 3600.
                          0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x10,
                          // Client address ::ffff:192.168.1.20.
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0, 0xA8, 0x01, 0x14,
                          // Nonce.
                          1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                          // Protocol TCP, reserved, internal port, suggested external port.
                          0x06, 0x00, 0x00, 0x00, 0x17, 0x4B, 0x17, 0x4B,
                          // Suggested external address: any IPv4 (::ffff:0.0.0.0).
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  ASSERT_EQ(static_cast<size_t>(kPcpMapSize), expected.size());
  EXPECT_EQ(expected, sent(out, encodePcpMapRequest(request, out, sizeof out)));
  EXPECT_EQ(-1, encodePcpMapRequest(request, out, kPcpMapSize - 1));
}

// A MAP response: header, then the MAP fields, each given.
Bytes pcpResponse(uint8_t result, uint32_t lifetime, uint16_t externalPort, const Bytes& address,
                  const Bytes& options = {}) {
  Bytes b = {0x02,
             0x81,
             0x00,
             result,
             static_cast<uint8_t>(lifetime >> 24),
             static_cast<uint8_t>(lifetime >> 16),
             static_cast<uint8_t>(lifetime >> 8),
             static_cast<uint8_t>(lifetime),
             0x00,
             0x00,
             0x01,
             0x00};
  b.resize(24, 0);
  b.insert(b.end(), kNonce, kNonce + kPcpNonceSize);
  const Bytes rest = {0x06,
                      0,
                      0,
                      0,
                      0x17,
                      0x4B,
                      static_cast<uint8_t>(externalPort >> 8),
                      static_cast<uint8_t>(externalPort)};
  b.insert(b.end(), rest.begin(), rest.end());
  b.insert(b.end(), address.begin(), address.end());
  b.insert(b.end(), options.begin(), options.end());
  return b;
}

Bytes cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

const Bytes kMappedOutside = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xCB, 0x00, 0x71, 0x07};
const Bytes kIpv6Outside = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct PcpRow {
  const char* name;
  Bytes bytes;
  bool taken;
  bool natPmpOnly;
  int result;
  uint32_t lifetime;
  uint16_t externalPort;
  uint32_t externalAddress;
};

const PcpRow kPcpRows[] = {
    {"a mapping", pcpResponse(0, 3600, 40001, kMappedOutside), true, false, kPcpSuccess, 3600,
     40001, 0xCB007107},
    {"a mapping with an option",
     pcpResponse(0, 7200, 5963, kMappedOutside, {0x80, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00, 0x00}),
     true, false, kPcpSuccess, 7200, 5963, 0xCB007107},
    {"a refusal with the MAP fields", pcpResponse(kPcpNotAuthorized, 0, 0, Bytes(16, 0)), true,
     false, kPcpNotAuthorized, 0, 0, 0},
    {"a refusal of the header alone",
     {0x02, 0x81, 0x00, kPcpUnsupportedOpcode, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0,    0,    0},
     true,
     false,
     kPcpUnsupportedOpcode,
     0,
     0,
     0},
    {"a NAT-PMP gateway's answer",
     {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07},
     true,
     true,
     kNatPmpUnsupportedVersion,
     0,
     0,
     0},
    {"a success of the header alone",
     {0x02, 0x81, 0x00, 0x00, 0, 0, 0x0E, 0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     false,
     false,
     0,
     0,
     0,
     0},
    {"an IPv6 outside address", pcpResponse(0, 3600, 40001, kIpv6Outside), false, false, 0, 0, 0,
     0},
    {"cut in the MAP fields", cut(pcpResponse(0, 3600, 40001, kMappedOutside), 56), false, false, 0,
     0, 0, 0},
    {"a size not a multiple of 4", pcpResponse(0, 3600, 40001, kMappedOutside, {0x80, 0, 0}), false,
     false, 0, 0, 0, 0},
    {"an option running past the end",
     pcpResponse(0, 3600, 40001, kMappedOutside, {0x80, 0x00, 0x00, 0x08, 0, 0, 0, 0}), false,
     false, 0, 0, 0, 0},
    {"past 1,100 bytes",
     pcpResponse(0, 3600, 40001, kMappedOutside,
                 [] {
                   Bytes option = {0x80, 0x00, 0x04, 0x00};
                   option.resize(4 + 1024 + 16, 0);
                   return option;
                 }()),
     false, false, 0, 0, 0, 0},
    {"a request, not a response",
     {0x02, 0x01, 0x00, 0x00, 0, 0, 0x0E, 0x10},
     false,
     false,
     0,
     0,
     0,
     0},
    {"a success without an outside address", pcpResponse(0, 3600, 40001, Bytes(16, 0)), false,
     false, 0, 0, 0, 0},
    {"version 1", {0x01, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, false, false, 0, 0, 0, 0},
    {"a NAT-PMP answer of 9 bytes",
     {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00},
     false,
     false,
     0,
     0,
     0,
     0},
    {"one byte", {0x02}, false, false, 0, 0, 0, 0},
};

TEST(PortmapPcp, DecodesOnlyWholeResponses) {
  for (const PcpRow& row : kPcpRows) {
    PcpMapResponse response{};
    const int result =
        decodePcpResponse(row.bytes.data(), static_cast<int>(row.bytes.size()), response);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.name;
    if (!row.taken || result != kOk) continue;
    EXPECT_EQ(row.natPmpOnly, response.natPmpOnly) << row.name;
    EXPECT_EQ(row.result, response.result) << row.name;
    if (row.natPmpOnly) continue;
    EXPECT_EQ(row.lifetime, response.lifetime) << row.name;
    EXPECT_EQ(row.externalPort, response.externalPort) << row.name;
    EXPECT_EQ(row.externalAddress, response.externalAddress) << row.name;
    if (row.bytes.size() >= static_cast<size_t>(kPcpMapSize)) {
      EXPECT_EQ(0, std::memcmp(kNonce, response.nonce, kPcpNonceSize)) << row.name;
      EXPECT_EQ(kPcpProtocolTcp, response.protocol) << row.name;
      EXPECT_EQ(5963, response.internalPort) << row.name;
      EXPECT_EQ(256u, response.epoch) << row.name;
    }
  }
}

}  // namespace
