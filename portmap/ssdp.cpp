#include "portmap/ssdp.h"

#include <cstring>

#include "support/result.h"

namespace {

const char kIgdType1[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char kIgdType2[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

}  // namespace

int buildSsdpSearch(int version, char* out, int capacity, int& length) {
  if (version != kIgdVersion1 && version != kIgdVersion2) return kErr;
  int n = 0;
  if (appendText(out, capacity, n,
                 "M-SEARCH * HTTP/1.1\r\n"
                 "HOST: 239.255.255.250:1900\r\n"
                 "MAN: \"ssdp:discover\"\r\n"
                 "MX: 2\r\n"
                 "ST: ") != kOk ||
      appendText(out, capacity, n, version == kIgdVersion1 ? kIgdType1 : kIgdType2) != kOk ||
      appendText(out, capacity, n, "\r\n\r\n") != kOk)
    return kErr;
  length = n;
  return kOk;
}

int parseSsdpReply(const char* data, int length, SsdpReply& reply) {
  if (length < 0 || length > kSsdpReplyLimit) return kErr;
  const char kStatus[] = "HTTP/1.1 200";
  const int statusLength = static_cast<int>(sizeof kStatus - 1);
  if (length < statusLength + 2 || std::memcmp(data, kStatus, statusLength) != 0) return kErr;
  if (data[statusLength] != ' ' && data[statusLength] != '\r') return kErr;
  int pos = statusLength;
  int version = 0;
  int locations = 0;
  SsdpReply parsed{};
  bool statusLine = true;
  while (pos < length) {
    const int lineStart = pos;
    while (pos < length && data[pos] != '\r') {
      const unsigned char b = static_cast<unsigned char>(data[pos]);
      if (b < 0x20 && b != '\t') return kErr;
      ++pos;
    }
    if (pos + 1 >= length || data[pos + 1] != '\n') return kErr;
    const int lineEnd = pos;
    pos += 2;
    if (statusLine) {
      statusLine = false;
      continue;
    }
    if (lineEnd == lineStart) {
      if (pos != length) return kErr;  // a reply carries no body
      break;
    }
    const char* colon = static_cast<const char*>(
        std::memchr(data + lineStart, ':', static_cast<size_t>(lineEnd - lineStart)));
    if (colon == nullptr || colon == data + lineStart) return kErr;
    const int nameLength = static_cast<int>(colon - (data + lineStart));
    int valueStart = lineStart + nameLength + 1;
    while (valueStart < lineEnd && (data[valueStart] == ' ' || data[valueStart] == '\t'))
      ++valueStart;
    int valueEnd = lineEnd;
    while (valueEnd > valueStart && (data[valueEnd - 1] == ' ' || data[valueEnd - 1] == '\t'))
      --valueEnd;
    const char* value = data + valueStart;
    const int valueLength = valueEnd - valueStart;
    if (equalNoCase(data + lineStart, nameLength, "st")) {
      if (equalNoCase(value, valueLength, kIgdType1)) {
        version = kIgdVersion1;
      } else if (equalNoCase(value, valueLength, kIgdType2)) {
        version = kIgdVersion2;
      } else {
        return kErr;
      }
    } else if (equalNoCase(data + lineStart, nameLength, "location")) {
      if (++locations > 1 || parseHttpUrl(value, valueLength, parsed.location) != kOk) return kErr;
    }
  }
  if (version == 0 || locations != 1) return kErr;
  parsed.version = version;
  reply = parsed;
  return kOk;
}
