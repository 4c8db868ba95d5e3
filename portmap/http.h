// The little HTTP a router's UPnP side needs: URLs of the form
// http://a.b.c.d[:port]/path, the requests we send and the responses we read.
// Only IP literals are taken: a name would need a lookup, and the relay's one
// event loop may not block on one. Everything a router sends is bounded and
// read strictly: a router is as untrusted as a client.
#pragma once

#include <cstdint>

// The longest URL taken, terminator included, and its path part.
constexpr int kUrlSize = 256;

struct HttpUrl {
  uint32_t address;     // host byte order
  uint16_t port;        // 80 when the URL names none
  char path[kUrlSize];  // from the first "/" on, query included; "/" when empty
};

// An absolute URL: "http://" (any case), an IPv4 literal, an optional ":port"
// (1 to 65535, no leading zero), then nothing or a path from "/". No user
// part, no name, no IPv6, no blank or control byte; a fragment ("#...") is
// dropped. At most kUrlSize - 1 bytes. kOk or kErr.
int parseHttpUrl(const char* text, int length, HttpUrl& url);

// A reference as a description gives it (controlURL), taken against base: an
// absolute URL as above, a path from "/" on base's host and port, or a
// relative path beside the last "/" of base's path. Scheme-relative ("//...")
// and other schemes are refused. kOk or kErr.
int resolveHttpUrl(const HttpUrl& base, const char* reference, int length, HttpUrl& url);

// "GET path HTTP/1.1" with Host and Connection: close. Writes into out
// (capacity bytes) and sets length; kErr when it does not fit.
int buildHttpGet(const HttpUrl& url, char* out, int capacity, int& length);

// A response read so far, with the peer closed or not.
enum HttpParse {
  kHttpComplete,    // status and body known
  kHttpIncomplete,  // more bytes are needed
  kHttpMalformed,   // not a response we take: give up on this router
};

// What a complete response holds: the status and where the body lies in the
// bytes handed in.
struct HttpResponse {
  int status;
  int bodyOffset;
  int bodyLength;
};

// The most a head (status line and headers, with the blank line) may take.
constexpr int kHttpHeadLimit = 8 * 1024;

// Reads a response: "HTTP/1.0" or "HTTP/1.1", a three-digit status, headers
// ending in CRLF up to the blank line, within kHttpHeadLimit. A
// Content-Length (decimal, at most one, not above bodyLimit) fixes the body,
// and bytes past it make the response malformed; without one the body runs to
// the close and may not pass bodyLimit. A Transfer-Encoding other than
// identity is refused (chunked bodies are not read).
HttpParse parseHttpResponse(const char* data, int length, bool closed, int bodyLimit,
                            HttpResponse& response);

// Appends text to out at length when it fits (capacity bytes, a terminator
// kept); kErr otherwise. The builders of this folder are made from it.
int appendText(char* out, int capacity, int& length, const char* text);
int appendNumber(char* out, int capacity, int& length, uint32_t value);
// "a.b.c.d:port": a Host header's value.
int appendHost(char* out, int capacity, int& length, const HttpUrl& url);

// ASCII letters compared without their case.
bool equalNoCase(const char* a, int length, const char* b);
