#include "portmap/natpmp.h"

#include <cstring>

#include "support/result.h"

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) { return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2); }

// ::ffff:a.b.c.d
void putMapped(uint8_t* p, uint32_t address) {
  std::memset(p, 0, 10);
  p[10] = 0xFF;
  p[11] = 0xFF;
  put32(p + 12, address);
}

bool isMapped(const uint8_t* p) {
  for (int i = 0; i < 10; ++i)
    if (p[i] != 0) return false;
  return p[10] == 0xFF && p[11] == 0xFF;
}

}  // namespace

int encodeNatPmpExternalRequest(uint8_t* out, int capacity) {
  if (capacity < kNatPmpExternalRequestSize) return -1;
  out[0] = 0;
  out[1] = kNatPmpOpExternal;
  return kNatPmpExternalRequestSize;
}

int encodeNatPmpMapRequest(uint16_t internalPort, uint16_t suggestedPort, uint32_t lifetime,
                           uint8_t* out, int capacity) {
  if (capacity < kNatPmpMapRequestSize) return -1;
  out[0] = 0;
  out[1] = kNatPmpOpMapTcp;
  put16(out + 2, 0);
  put16(out + 4, internalPort);
  put16(out + 6, suggestedPort);
  put32(out + 8, lifetime);
  return kNatPmpMapRequestSize;
}

int decodeNatPmpResponse(const uint8_t* data, int length, NatPmpResponse& response) {
  if (length < kNatPmpErrorResponseSize || data[0] != 0) return kErr;
  const int opcode = data[1] - 128;
  if (opcode != kNatPmpOpExternal && opcode != kNatPmpOpMapTcp) return kErr;
  const int full =
      opcode == kNatPmpOpExternal ? kNatPmpExternalResponseSize : kNatPmpMapResponseSize;
  NatPmpResponse parsed{};
  parsed.opcode = opcode;
  parsed.result = get16(data + 2);
  parsed.epoch = get32(data + 4);
  if (length != full && !(parsed.result != kNatPmpSuccess && length == kNatPmpErrorResponseSize))
    return kErr;
  if (length == full && parsed.result == kNatPmpSuccess) {
    if (opcode == kNatPmpOpExternal) {
      parsed.externalAddress = get32(data + 8);
    } else {
      parsed.internalPort = get16(data + 8);
      parsed.externalPort = get16(data + 10);
      parsed.lifetime = get32(data + 12);
    }
  }
  response = parsed;
  return kOk;
}

int encodePcpMapRequest(const PcpMapRequest& request, uint8_t* out, int capacity) {
  if (capacity < kPcpMapSize) return -1;
  std::memset(out, 0, kPcpMapSize);
  out[0] = 2;
  out[1] = kPcpOpMap;
  put32(out + 4, request.lifetime);
  putMapped(out + 8, request.clientAddress);
  std::memcpy(out + 24, request.nonce, kPcpNonceSize);
  out[36] = kPcpProtocolTcp;
  put16(out + 40, request.internalPort);
  put16(out + 42, request.suggestedPort);
  putMapped(out + 44, request.suggestedAddress);
  return kPcpMapSize;
}

int decodePcpResponse(const uint8_t* data, int length, PcpMapResponse& response) {
  if (length < 2) return kErr;
  PcpMapResponse parsed{};
  if (data[0] == 0) {
    // A NAT-PMP gateway answers a request of a version it does not know in its own form.
    if (length != kNatPmpErrorResponseSize && length != kNatPmpExternalResponseSize &&
        length != kNatPmpMapResponseSize)
      return kErr;
    if (data[1] < 128) return kErr;
    parsed.natPmpOnly = true;
    parsed.result = get16(data + 2);
    response = parsed;
    return kOk;
  }
  if (data[0] != 2 || data[1] != (0x80 | kPcpOpMap)) return kErr;
  if (length < kPcpHeaderSize || length > kPcpMessageLimit || length % 4 != 0) return kErr;
  parsed.result = data[3];
  parsed.lifetime = get32(data + 4);
  parsed.epoch = get32(data + 8);
  if (length == kPcpHeaderSize) {
    if (parsed.result == kPcpSuccess) return kErr;
    response = parsed;
    return kOk;
  }
  if (length < kPcpMapSize) return kErr;
  std::memcpy(parsed.nonce, data + 24, kPcpNonceSize);
  parsed.protocol = data[36];
  parsed.internalPort = get16(data + 40);
  parsed.externalPort = get16(data + 42);
  if (isMapped(data + 44)) {
    parsed.externalAddress = get32(data + 56);
  } else if (parsed.result == kPcpSuccess) {
    return kErr;
  }
  // The options: each whole, none past the end.
  int pos = kPcpMapSize;
  while (pos < length) {
    if (pos + 4 > length) return kErr;
    const int dataLength = get16(data + pos + 2);
    const int padded = (dataLength + 3) / 4 * 4;
    if (padded > length - pos - 4) return kErr;
    pos += 4 + padded;
  }
  response = parsed;
  return kOk;
}
