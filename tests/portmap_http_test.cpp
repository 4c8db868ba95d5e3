#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "portmap/http.h"
#include "portmap/ssdp.h"
#include "support/result.h"

namespace {

int size(const std::string& text) { return static_cast<int>(text.size()); }

struct UrlRow {
  std::string text;
  bool taken;
  uint32_t address;
  uint16_t port;
  const char* path;
};

const UrlRow kUrlRows[] = {
    {"http://192.168.1.1:5000/rootDesc.xml", true, 0xC0A80101, 5000, "/rootDesc.xml"},
    {"HTTP://10.0.0.1/", true, 0x0A000001, 80, "/"},
    {"http://10.0.0.1", true, 0x0A000001, 80, "/"},
    {"http://10.0.0.1:65535/a?b=c", true, 0x0A000001, 65535, "/a?b=c"},
    {"http://10.0.0.1/desc.xml#part", true, 0x0A000001, 80, "/desc.xml"},
    {"http://router.local:5000/rootDesc.xml", false, 0, 0, nullptr},
    {"http://fritz.box/igd.xml", false, 0, 0, nullptr},
    {"https://192.168.1.1/rootDesc.xml", false, 0, 0, nullptr},
    {"ftp://192.168.1.1/", false, 0, 0, nullptr},
    {"http://[fe80::1]:5000/", false, 0, 0, nullptr},
    {"http://user@192.168.1.1/", false, 0, 0, nullptr},
    {"http://192.168.1.1:0/", false, 0, 0, nullptr},
    {"http://192.168.1.1:65536/", false, 0, 0, nullptr},
    {"http://192.168.1.1:05000/", false, 0, 0, nullptr},
    {"http://192.168.1.1:/", false, 0, 0, nullptr},
    {"http://192.168.1.1:50a/", false, 0, 0, nullptr},
    {"http://192.168.1.1/a b", false, 0, 0, nullptr},
    {"http://192.168.1.1/a\r\nHost: x", false, 0, 0, nullptr},
    {"http://", false, 0, 0, nullptr},
    {"http://192.168.1.1/" + std::string(kUrlSize, 'a'), false, 0, 0, nullptr},
};

TEST(PortmapHttp, TakesOnlyIpLiteralHttpUrls) {
  for (const UrlRow& row : kUrlRows) {
    HttpUrl url{};
    const int result = parseHttpUrl(row.text.data(), size(row.text), url);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.text;
    if (!row.taken || result != kOk) continue;
    EXPECT_EQ(row.address, url.address) << row.text;
    EXPECT_EQ(row.port, url.port) << row.text;
    EXPECT_STREQ(row.path, url.path) << row.text;
  }
}

struct ResolveRow {
  const char* reference;
  bool taken;
  const char* path;
  uint32_t address;
};

const ResolveRow kResolveRows[] = {
    {"/ctl/IPConn", true, "/ctl/IPConn", 0xC0A80101},
    {"ctl/IPConn", true, "/igd/ctl/IPConn", 0xC0A80101},
    {"http://192.168.1.1:5000/upnp/control", true, "/upnp/control", 0xC0A80101},
    {"http://192.168.1.254:49000/upnp/control", true, "/upnp/control", 0xC0A801FE},
    {"http://gateway/upnp/control", false, nullptr, 0},
    {"//192.168.1.1/ctl", false, nullptr, 0},
    {"https://192.168.1.1/ctl", false, nullptr, 0},
    {"mailto:x", false, nullptr, 0},
    {"", false, nullptr, 0},
};

TEST(PortmapHttp, ResolvesAControlUrlAgainstItsBase) {
  HttpUrl base{};
  const std::string text = "http://192.168.1.1:5000/igd/rootDesc.xml";
  ASSERT_EQ(kOk, parseHttpUrl(text.data(), size(text), base));
  for (const ResolveRow& row : kResolveRows) {
    HttpUrl url{};
    const int result =
        resolveHttpUrl(base, row.reference, static_cast<int>(std::strlen(row.reference)), url);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.reference;
    if (!row.taken || result != kOk) continue;
    EXPECT_STREQ(row.path, url.path) << row.reference;
    EXPECT_EQ(row.address, url.address) << row.reference;
    if (row.reference[0] != 'h') {
      EXPECT_EQ(5000, url.port) << row.reference;
    }
  }
}

TEST(PortmapHttp, BuildsTheDescriptionRequest) {
  HttpUrl url{};
  const std::string text = "http://192.168.1.1:5000/rootDesc.xml";
  ASSERT_EQ(kOk, parseHttpUrl(text.data(), size(text), url));
  char out[256];
  int length = 0;
  ASSERT_EQ(kOk, buildHttpGet(url, out, sizeof out, length));
  EXPECT_EQ(std::string("GET /rootDesc.xml HTTP/1.1\r\n"
                        "Host: 192.168.1.1:5000\r\n"
                        "Connection: close\r\n"
                        "\r\n"),
            std::string(out, static_cast<size_t>(length)));
  // One byte short of the request and its terminator: refused, not cut.
  EXPECT_EQ(kErr, buildHttpGet(url, out, length, length));
}

struct ResponseRow {
  const char* name;
  std::string bytes;
  bool closed;
  HttpParse result;
  int status;
  std::string body;
};

const std::string kOkHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";

const ResponseRow kResponseRows[] = {
    {"a body of its Content-Length", kOkHead + "Content-Length: 5\r\n\r\nhello", false,
     kHttpComplete, 200, "hello"},
    {"HTTP/1.0, no reason", "HTTP/1.0 500\r\nCONTENT-LENGTH:  3 \r\n\r\nabc", false, kHttpComplete,
     500, "abc"},
    {"a body to the close", kOkHead + "\r\n<root/>", true, kHttpComplete, 200, "<root/>"},
    {"the same two Content-Lengths", kOkHead + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab",
     false, kHttpComplete, 200, "ab"},
    {"Transfer-Encoding identity", kOkHead + "Transfer-Encoding: identity\r\n\r\nab", true,
     kHttpComplete, 200, "ab"},
    {"a body still coming", kOkHead + "Content-Length: 5\r\n\r\nhel", false, kHttpIncomplete, 0,
     ""},
    {"a head still coming", "HTTP/1.1 200 OK\r\nContent-Le", false, kHttpIncomplete, 0, ""},
    {"a body without length, open", kOkHead + "\r\nabc", false, kHttpIncomplete, 0, ""},
    {"nothing yet", "", false, kHttpIncomplete, 0, ""},
    {"cut by the close", kOkHead + "Content-Length: 5\r\n\r\nhel", true, kHttpMalformed, 0, ""},
    {"a head cut by the close", "HTTP/1.1 200 OK\r\n", true, kHttpMalformed, 0, ""},
    {"bytes past Content-Length", kOkHead + "Content-Length: 2\r\n\r\nabc", false, kHttpMalformed,
     0, ""},
    {"two different Content-Lengths", kOkHead + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nab",
     false, kHttpMalformed, 0, ""},
    {"Content-Length past the bound", kOkHead + "Content-Length: 101\r\n\r\n", false,
     kHttpMalformed, 0, ""},
    {"a body to the close past the bound", kOkHead + "\r\n" + std::string(101, 'x'), false,
     kHttpMalformed, 0, ""},
    {"Content-Length not a number", kOkHead + "Content-Length: 1x\r\n\r\na", false, kHttpMalformed,
     0, ""},
    {"Content-Length negative", kOkHead + "Content-Length: -1\r\n\r\n", false, kHttpMalformed, 0,
     ""},
    {"chunked", kOkHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
     kHttpMalformed, 0, ""},
    {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, kHttpMalformed, 0, ""},
    {"not HTTP, early", "SSH-2.0", false, kHttpMalformed, 0, ""},
    {"HTTP/2", "HTTP/2 200\r\n\r\n", true, kHttpMalformed, 0, ""},
    {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", true, kHttpMalformed, 0, ""},
    {"a header without a colon", kOkHead + "Broken\r\n\r\n", true, kHttpMalformed, 0, ""},
    {"a bare line feed", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", false, kHttpMalformed, 0,
     ""},
    {"a header of control bytes",
     kOkHead + "X: a\x01"
               "b\r\n\r\n",
     true, kHttpMalformed, 0, ""},
    {"a head past its bound", "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpHeadLimit, 'a'), false,
     kHttpMalformed, 0, ""},
};

TEST(PortmapHttp, ReadsAResponseStrictlyWithinItsBounds) {
  for (const ResponseRow& row : kResponseRows) {
    HttpResponse response{};
    const HttpParse result =
        parseHttpResponse(row.bytes.data(), size(row.bytes), row.closed, 100, response);
    EXPECT_EQ(row.result, result) << row.name;
    if (result != kHttpComplete || row.result != kHttpComplete) continue;
    EXPECT_EQ(row.status, response.status) << row.name;
    EXPECT_EQ(row.body, row.bytes.substr(static_cast<size_t>(response.bodyOffset),
                                         static_cast<size_t>(response.bodyLength)))
        << row.name;
  }
}

TEST(PortmapSsdp, BuildsTheSearchForBothVersions) {
  char out[512];
  int length = 0;
  ASSERT_EQ(kOk, buildSsdpSearch(kIgdVersion1, out, sizeof out, length));
  EXPECT_EQ(std::string("M-SEARCH * HTTP/1.1\r\n"
                        "HOST: 239.255.255.250:1900\r\n"
                        "MAN: \"ssdp:discover\"\r\n"
                        "MX: 2\r\n"
                        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                        "\r\n"),
            std::string(out, static_cast<size_t>(length)));
  ASSERT_EQ(kOk, buildSsdpSearch(kIgdVersion2, out, sizeof out, length));
  EXPECT_EQ(std::string("M-SEARCH * HTTP/1.1\r\n"
                        "HOST: 239.255.255.250:1900\r\n"
                        "MAN: \"ssdp:discover\"\r\n"
                        "MX: 2\r\n"
                        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
                        "\r\n"),
            std::string(out, static_cast<size_t>(length)));
  EXPECT_EQ(kErr, buildSsdpSearch(3, out, sizeof out, length));
  EXPECT_EQ(kErr, buildSsdpSearch(kIgdVersion1, out, 40, length));
}

const std::string kSt1 = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";

struct ReplyRow {
  const char* name;
  std::string bytes;
  bool taken;
  int version;
  uint32_t address;
  uint16_t port;
  const char* path;
};

const ReplyRow kReplyRows[] = {
    {"miniupnpd's reply",
     "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n" + kSt1 +
         "USN: uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\n"
         "SERVER: Debian/12 UPnP/1.1 MiniUPnPd/2.3.3\r\n"
         "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
     true, kIgdVersion1, 0xC0A80101, 5000, "/rootDesc.xml"},
    {"IGD 2, names in any case, no final blank line",
     "HTTP/1.1 200 OK\r\nst: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
     "Location:http://10.0.0.138:49152/gatedesc.xml\r\n",
     true, kIgdVersion2, 0x0A00008A, 49152, "/gatedesc.xml"},
    {"a host name",
     "HTTP/1.1 200 OK\r\n" + kSt1 + "LOCATION: http://router.lan:5000/rootDesc.xml\r\n\r\n", false,
     0, 0, 0, nullptr},
    {"two locations",
     "HTTP/1.1 200 OK\r\n" + kSt1 +
         "LOCATION: http://192.168.1.1/a\r\nLOCATION: http://192.168.1.2/b\r\n\r\n",
     false, 0, 0, 0, nullptr},
    {"no location", "HTTP/1.1 200 OK\r\n" + kSt1 + "\r\n", false, 0, 0, 0, nullptr},
    {"no ST", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1/a\r\n\r\n", false, 0, 0, 0, nullptr},
    {"another device type",
     "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
     "LOCATION: http://192.168.1.1/a\r\n\r\n",
     false, 0, 0, 0, nullptr},
    {"not a 200", "HTTP/1.1 404 Not Found\r\n" + kSt1 + "LOCATION: http://192.168.1.1/a\r\n\r\n",
     false, 0, 0, 0, nullptr},
    {"a search, not a reply",
     "M-SEARCH * HTTP/1.1\r\n" + kSt1 + "LOCATION: http://192.168.1.1/a\r\n\r\n", false, 0, 0, 0,
     nullptr},
    {"a cut line", "HTTP/1.1 200 OK\r\n" + kSt1 + "LOCATION: http://192.168.1.1/a", false, 0, 0, 0,
     nullptr},
    {"bytes after the blank line",
     "HTTP/1.1 200 OK\r\n" + kSt1 + "LOCATION: http://192.168.1.1/a\r\n\r\nmore", false, 0, 0, 0,
     nullptr},
    {"a header without a colon",
     "HTTP/1.1 200 OK\r\n" + kSt1 + "LOCATION http://192.168.1.1/a\r\n\r\n", false, 0, 0, 0,
     nullptr},
    {"a zero byte in a header",
     "HTTP/1.1 200 OK\r\n" + kSt1 + std::string("X: a\0b\r\n", 8) +
         "LOCATION: http://192.168.1.1/a\r\n\r\n",
     false, 0, 0, 0, nullptr},
    {"past the size bound",
     "HTTP/1.1 200 OK\r\n" + kSt1 + "X: " + std::string(kSsdpReplyLimit, 'a') +
         "\r\nLOCATION: http://192.168.1.1/a\r\n\r\n",
     false, 0, 0, 0, nullptr},
};

TEST(PortmapSsdp, ReadsAGatewaysReplyStrictly) {
  for (const ReplyRow& row : kReplyRows) {
    SsdpReply reply{};
    const int result = parseSsdpReply(row.bytes.data(), size(row.bytes), reply);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.name;
    if (!row.taken || result != kOk) continue;
    EXPECT_EQ(row.version, reply.version) << row.name;
    EXPECT_EQ(row.address, reply.location.address) << row.name;
    EXPECT_EQ(row.port, reply.location.port) << row.name;
    EXPECT_STREQ(row.path, reply.location.path) << row.name;
  }
}

}  // namespace
