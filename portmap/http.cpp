#include "portmap/http.h"

#include <cstring>

#include "portmap/address.h"
#include "support/result.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes a URL may hold: printable ASCII without the blank.
bool urlByte(char c) { return c > 0x20 && c < 0x7F; }

int parsePort(const char* text, int length, uint16_t& port) {
  if (length < 1 || length > 5 || text[0] == '0') return kErr;
  uint32_t value = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return kErr;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value > 65535) return kErr;
  port = static_cast<uint16_t>(value);
  return kOk;
}

// A path (from "/", or empty) into url.path, its fragment dropped.
int setPath(HttpUrl& url, const char* path, int length) {
  for (int i = 0; i < length; ++i) {
    if (!urlByte(path[i])) return kErr;
    if (path[i] == '#') {
      length = i;
      break;
    }
  }
  if (length == 0) {
    std::strcpy(url.path, "/");
    return kOk;
  }
  if (path[0] != '/' || length >= kUrlSize) return kErr;
  std::memcpy(url.path, path, static_cast<size_t>(length));
  url.path[length] = '\0';
  return kOk;
}

}  // namespace

bool equalNoCase(const char* a, int length, const char* b) {
  for (int i = 0; i < length; ++i)
    if (b[i] == '\0' || lower(a[i]) != lower(b[i])) return false;
  return b[length] == '\0';
}

int parseHttpUrl(const char* text, int length, HttpUrl& url) {
  if (length < 8 || length >= kUrlSize || !equalNoCase(text, 7, "http://")) return kErr;
  int i = 7;
  int hostStart = i;
  while (i < length && text[i] != '/' && text[i] != ':' && text[i] != '#') ++i;
  HttpUrl parsed;
  if (parseIpv4Literal(text + hostStart, i - hostStart, parsed.address) != kOk) return kErr;
  parsed.port = 80;
  if (i < length && text[i] == ':') {
    int portStart = ++i;
    while (i < length && text[i] != '/' && text[i] != '#') ++i;
    if (parsePort(text + portStart, i - portStart, parsed.port) != kOk) return kErr;
  }
  if (setPath(parsed, text + i, length - i) != kOk) return kErr;
  url = parsed;
  return kOk;
}

int resolveHttpUrl(const HttpUrl& base, const char* reference, int length, HttpUrl& url) {
  if (length <= 0 || length >= kUrlSize) return kErr;
  if (length >= 7 && equalNoCase(reference, 7, "http://"))
    return parseHttpUrl(reference, length, url);
  if (reference[0] == '/') {
    if (length >= 2 && reference[1] == '/') return kErr;
    HttpUrl resolved = base;
    if (setPath(resolved, reference, length) != kOk) return kErr;
    url = resolved;
    return kOk;
  }
  // A relative path: no scheme may come before its first "/".
  for (int i = 0; i < length && reference[i] != '/'; ++i)
    if (reference[i] == ':') return kErr;
  char joined[kUrlSize];
  const char* lastSlash = std::strrchr(base.path, '/');
  const int keep = lastSlash == nullptr ? 0 : static_cast<int>(lastSlash - base.path) + 1;
  if (keep == 0 || keep + length >= kUrlSize) return kErr;
  std::memcpy(joined, base.path, static_cast<size_t>(keep));
  std::memcpy(joined + keep, reference, static_cast<size_t>(length));
  HttpUrl resolved = base;
  if (setPath(resolved, joined, keep + length) != kOk) return kErr;
  url = resolved;
  return kOk;
}

int appendText(char* out, int capacity, int& length, const char* text) {
  const size_t add = std::strlen(text);
  if (length < 0 || static_cast<size_t>(capacity - length) <= add) return kErr;
  std::memcpy(out + length, text, add + 1);
  length += static_cast<int>(add);
  return kOk;
}

int appendNumber(char* out, int capacity, int& length, uint32_t value) {
  char digits[11];
  int n = 10;
  digits[n] = '\0';
  do {
    digits[--n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return appendText(out, capacity, length, digits + n);
}

int appendHost(char* out, int capacity, int& length, const HttpUrl& url) {
  char address[kIpv4TextSize];
  formatIpv4(url.address, address);
  if (appendText(out, capacity, length, address) != kOk) return kErr;
  if (appendText(out, capacity, length, ":") != kOk) return kErr;
  return appendNumber(out, capacity, length, url.port);
}

int buildHttpGet(const HttpUrl& url, char* out, int capacity, int& length) {
  int n = 0;
  if (appendText(out, capacity, n, "GET ") != kOk ||
      appendText(out, capacity, n, url.path) != kOk ||
      appendText(out, capacity, n, " HTTP/1.1\r\nHost: ") != kOk ||
      appendHost(out, capacity, n, url) != kOk ||
      appendText(out, capacity, n, "\r\nConnection: close\r\n\r\n") != kOk)
    return kErr;
  length = n;
  return kOk;
}

namespace {

bool tokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A header value's bytes: printable ASCII, the blank and tab, and bytes past
// ASCII (some routers name themselves in UTF-8); never a control byte.
bool valueByte(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

}  // namespace

HttpParse parseHttpResponse(const char* data, int length, bool closed, int bodyLimit,
                            HttpResponse& response) {
  // The head ends at the first blank line; until it has come, only its size is judged.
  int headEnd = -1;
  for (int i = 0; i + 3 < length && i + 4 <= kHttpHeadLimit; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
      headEnd = i + 4;
      break;
    }
  }
  if (headEnd < 0) {
    if (length >= kHttpHeadLimit || closed) return kHttpMalformed;
    // A status line that cannot become one fails at once rather than at the deadline.
    const char kStart[] = "HTTP/1.";
    for (int i = 0; i < length && i < 7; ++i)
      if (data[i] != kStart[i]) return kHttpMalformed;
    return kHttpIncomplete;
  }
  if (headEnd < 16 || std::memcmp(data, "HTTP/1.", 7) != 0 || (data[7] != '0' && data[7] != '1') ||
      data[8] != ' ')
    return kHttpMalformed;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (data[i] < '0' || data[i] > '9') return kHttpMalformed;
    status = status * 10 + (data[i] - '0');
  }
  if (status < 100) return kHttpMalformed;
  int pos = 12;
  if (data[pos] == ' ') {
    while (data[pos] != '\r') {
      if (!valueByte(data[pos])) return kHttpMalformed;
      ++pos;
    }
  }
  if (data[pos] != '\r' || data[pos + 1] != '\n') return kHttpMalformed;
  pos += 2;

  long long contentLength = -1;
  while (pos < headEnd - 2) {
    const int lineStart = pos;
    while (data[pos] != '\r') {
      if (!valueByte(data[pos])) return kHttpMalformed;
      ++pos;
    }
    if (data[pos + 1] != '\n') return kHttpMalformed;
    const int lineEnd = pos;
    pos += 2;
    int colon = lineStart;
    while (colon < lineEnd && tokenByte(data[colon])) ++colon;
    if (colon == lineStart || colon == lineEnd || data[colon] != ':') return kHttpMalformed;
    int valueStart = colon + 1;
    while (valueStart < lineEnd && (data[valueStart] == ' ' || data[valueStart] == '\t'))
      ++valueStart;
    int valueEnd = lineEnd;
    while (valueEnd > valueStart && (data[valueEnd - 1] == ' ' || data[valueEnd - 1] == '\t'))
      --valueEnd;
    const char* name = data + lineStart;
    const int nameLength = colon - lineStart;
    const char* value = data + valueStart;
    const int valueLength = valueEnd - valueStart;
    if (equalNoCase(name, nameLength, "content-length")) {
      if (valueLength < 1 || valueLength > 9) return kHttpMalformed;
      long long n = 0;
      for (int i = 0; i < valueLength; ++i) {
        if (value[i] < '0' || value[i] > '9') return kHttpMalformed;
        n = n * 10 + (value[i] - '0');
      }
      if (contentLength >= 0 && contentLength != n) return kHttpMalformed;
      contentLength = n;
    } else if (equalNoCase(name, nameLength, "transfer-encoding")) {
      if (!equalNoCase(value, valueLength, "identity")) return kHttpMalformed;
    }
  }

  const int have = length - headEnd;
  if (contentLength >= 0) {
    if (contentLength > bodyLimit || have > contentLength) return kHttpMalformed;
    if (have < contentLength) return closed ? kHttpMalformed : kHttpIncomplete;
  } else {
    if (have > bodyLimit) return kHttpMalformed;
    if (!closed) return kHttpIncomplete;
  }
  response.status = status;
  response.bodyOffset = headEnd;
  response.bodyLength = have;
  return kHttpComplete;
}
