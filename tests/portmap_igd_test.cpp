#include <gtest/gtest.h>

#include <string>

#include "portmap/igd.h"
#include "portmap/xml_scan.h"
#include "support/result.h"

namespace {

int size(const std::string& text) { return static_cast<int>(text.size()); }

// Every item of a document, as "<name", ">name", "'text'" and "done" or "bad".
std::string items(const std::string& xml) {
  XmlScanner scanner;
  xmlBegin(scanner, xml.data(), size(xml));
  std::string out;
  for (int guard = 0; guard < 1000; ++guard) {
    XmlItem item;
    const int token = xmlNext(scanner, item);
    if (token == kXmlDone) return out + "done";
    if (token == kXmlBad) return out + "bad";
    if (token == kXmlStart)
      out += "<" + std::string(item.name, static_cast<size_t>(item.nameLength)) + " ";
    if (token == kXmlEnd)
      out += ">" + std::string(item.name, static_cast<size_t>(item.nameLength)) + " ";
    if (token == kXmlText) {
      char text[64];
      int length = 0;
      if (xmlAppendText(item, text, sizeof text, length) != kOk) return out + "text refused";
      out += "'" + std::string(text, static_cast<size_t>(length)) + "' ";
    }
  }
  return out + "no end";
}

struct ScanRow {
  std::string xml;
  const char* items;
};

const ScanRow kScanRows[] = {
    {"<a>x</a>", "<a 'x' >a done"},
    {"<?xml version=\"1.0\"?>\r\n<s:a xmlns:s=\"u\"><s:b/></s:a>\r\n", "<a <b >b >a done"},
    {"\xEF\xBB\xBF<a></a>", "<a >a done"},
    {"<a k='v' l = \"w>\">&amp;&lt;&#65;&#x42;</a>", "<a '&<AB' >a done"},
    {"<a><!-- <b> --><![CDATA[<&>]]></a>", "<a '<&>' >a done"},
    {"<a>x</a> <!-- after --> <?pi?>", "<a 'x' >a done"},
    {"", "bad"},
    {"   ", "bad"},
    {"<a>", "<a bad"},
    {"<a></b>", "<a bad"},
    {"<a><b></a></b>", "<a <b bad"},
    {"<a/><b/>", "<a >a bad"},
    {"text<a/>", "bad"},
    {"<a/>text", "<a >a bad"},
    {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "bad"},
    {"<a>&e;</a>", "<a bad"},
    {"<a>&amp</a>", "<a bad"},
    {"<a>&#0;</a>", "<a bad"},
    {"<a k=v></a>", "bad"},
    {"<a k=\"v\"l=\"w\"></a>", "bad"},
    {"<a k=\"<\"></a>", "bad"},
    {"<a k=\"v></a>", "bad"},
    {"<1a></1a>", "bad"},
    {"<a><!-- -- --></a>", "<a bad"},
    {"<a><![CDATA[x</a>", "<a bad"},
    {"<a>x]]>y</a>", "<a bad"},
    {"<a>\x01</a>", "<a bad"},
    {"<a:></a:>", "bad"},
    {"< a></a>", "bad"},
};

TEST(PortmapXml, ScansOnlyWellFormedDocuments) {
  for (const ScanRow& row : kScanRows) EXPECT_EQ(row.items, items(row.xml)) << row.xml;
}

TEST(PortmapXml, BoundsTheDepth) {
  std::string fits, deep;
  for (int i = 0; i < kXmlDepthLimit; ++i) fits = "<a>" + fits + "</a>";
  for (int i = 0; i < kXmlDepthLimit + 1; ++i) deep = "<a>" + deep + "</a>";
  EXPECT_EQ("done", items(fits).substr(items(fits).size() - 4));
  EXPECT_EQ("bad", items(deep).substr(items(deep).size() - 3));
}

TEST(PortmapXml, RefusesTextBeyondAsciiOrTooLong) {
  // The scanner passes text in any script; a value taken from it must be ASCII.
  EXPECT_EQ("<a text refused", items("<a>ルーター</a>"));
  EXPECT_EQ("<a text refused", items("<a>&#12354;</a>"));
  EXPECT_EQ("<a text refused", items("<a>" + std::string(64, 'x') + "</a>"));
  EXPECT_EQ("<a '" + std::string(63, 'x') + "' >a done",
            items("<a>" + std::string(63, 'x') + "</a>"));
}

std::string service(const char* type, const char* control) {
  return std::string("<service><serviceType>") + type +
         "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId><controlURL>" + control +
         "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>";
}

// A description in the shape miniupnpd gives, with the services handed in.
std::string description(const std::string& services, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>1</minor></specVersion>" +
         urlBase +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>ルーター &amp; Co.</friendlyName>"
         "<serviceList>" +
         service("urn:schemas-microsoft-com:service:OSInfo:1", "/ctl/OSInfo") +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
         service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg") +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList>" +
         services +
         "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

const char kIp1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char kIp2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char kPpp1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

struct DescriptionRow {
  const char* name;
  std::string xml;
  bool taken;
  int service;
  const char* path;
  uint16_t port;
};

const DescriptionRow kDescriptionRows[] = {
    {"WANIPConnection:1", description(service(kIp1, "/ctl/IPConn")), true, kServiceWanIp1,
     "/ctl/IPConn", 5000},
    {"WANIPConnection:2 before :1",
     description(service(kIp1, "/ctl/v1") + service(kIp2, "/ctl/v2")), true, kServiceWanIp2,
     "/ctl/v2", 5000},
    {"WANIPConnection before WANPPPConnection",
     description(service(kPpp1, "/ctl/ppp") + service(kIp1, "/ctl/ip")), true, kServiceWanIp1,
     "/ctl/ip", 5000},
    {"WANPPPConnection:1 alone", description(service(kPpp1, "/ctl/ppp")), true, kServiceWanPpp1,
     "/ctl/ppp", 5000},
    {"a relative control URL", description(service(kIp1, "ctl/IPConn")), true, kServiceWanIp1,
     "/igd/ctl/IPConn", 5000},
    {"an absolute control URL with blanks around it",
     description(service(kIp1, "\r\n  http://192.168.1.1:6000/ctl  ")), true, kServiceWanIp1,
     "/ctl", 6000},
    {"a URLBase",
     description(service(kIp1, "ctl/IPConn"), "<URLBase>http://192.168.1.1:7000/base/</URLBase>"),
     true, kServiceWanIp1, "/base/ctl/IPConn", 7000},
    {"a service we cannot take is passed over for one we can",
     description(service(kIp2, "http://gateway/ctl") + service(kIp1, "/ctl/ip")), true,
     kServiceWanIp1, "/ctl/ip", 5000},
    {"a control URL on another address", description(service(kIp1, "http://203.0.113.9/ctl")),
     false, 0, nullptr, 0},
    {"a control URL naming a host", description(service(kIp1, "http://router.lan:5000/ctl")), false,
     0, nullptr, 0},
    {"a URLBase naming a host",
     description(service(kIp1, "ctl"), "<URLBase>http://router.lan:5000/</URLBase>"), false, 0,
     nullptr, 0},
    {"no connection service", description(""), false, 0, nullptr, 0},
    {"an empty control URL", description(service(kIp1, "")), false, 0, nullptr, 0},
    {"a control URL holding an element",
     description("<service><serviceType>" + std::string(kIp1) +
                 "</serviceType><controlURL><b>/ctl</b></controlURL></service>"),
     false, 0, nullptr, 0},
    {"two service types in one service",
     description("<service><serviceType>" + std::string(kIp1) + "</serviceType><serviceType>" +
                 kIp1 + "</serviceType><controlURL>/ctl</controlURL></service>"),
     false, 0, nullptr, 0},
    {"a control URL too long",
     description(service(kIp1, ("/" + std::string(kUrlSize, 'c')).c_str())), false, 0, nullptr, 0},
    {"cut", description(service(kIp1, "/ctl/IPConn")).substr(0, 600), false, 0, nullptr, 0},
    {"another root", "<scpd>" + service(kIp1, "/ctl") + "</scpd>", false, 0, nullptr, 0},
    {"mismatched tags", "<root><device>" + service(kIp1, "/ctl") + "</root></device>", false, 0,
     nullptr, 0},
    {"past the size bound",
     description(service(kIp1, "/ctl/IPConn") + "<!--" + std::string(kDescriptionLimit, '-') +
                 "-->"),
     false, 0, nullptr, 0},
};

TEST(PortmapIgd, FindsTheConnectionServiceInTheDescription) {
  HttpUrl location{};
  const std::string text = "http://192.168.1.1:5000/igd/rootDesc.xml";
  ASSERT_EQ(kOk, parseHttpUrl(text.data(), size(text), location));
  for (const DescriptionRow& row : kDescriptionRows) {
    IgdControl control{};
    const int result = parseIgdDescription(row.xml.data(), size(row.xml), location, control);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.name;
    if (!row.taken || result != kOk) continue;
    EXPECT_EQ(row.service, control.service) << row.name;
    EXPECT_STREQ(row.path, control.control.path) << row.name;
    EXPECT_EQ(row.port, control.control.port) << row.name;
    EXPECT_EQ(0xC0A80101u, control.control.address) << row.name;
  }
}

IgdControl controlAt(int service) {
  IgdControl control{};
  control.service = service;
  const std::string text = "http://192.168.1.1:5000/ctl/IPConn";
  parseHttpUrl(text.data(), size(text), control.control);
  return control;
}

std::string post(const char* type, const char* action, const std::string& arguments) {
  const std::string body = std::string(
                               "<?xml version=\"1.0\"?>\r\n"
                               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                               "<s:Body><u:") +
                           action + " xmlns:u=\"" + type + "\">" + arguments + "</u:" + action +
                           "></s:Body></s:Envelope>\r\n";
  return std::string(
             "POST /ctl/IPConn HTTP/1.1\r\n"
             "Host: 192.168.1.1:5000\r\n"
             "Content-Type: text/xml; charset=\"utf-8\"\r\n"
             "Content-Length: ") +
         std::to_string(body.size()) + "\r\nSOAPAction: \"" + type + "#" + action +
         "\"\r\nConnection: close\r\n\r\n" + body;
}

const char kAddArguments[] =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>5963</NewExternalPort>"
    "<NewProtocol>TCP</NewProtocol><NewInternalPort>5963</NewInternalPort>"
    "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
    "<NewPortMappingDescription>KESTRO</NewPortMappingDescription>"
    "<NewLeaseDuration>3600</NewLeaseDuration>";
const char kPortArguments[] =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>5963</NewExternalPort>"
    "<NewProtocol>TCP</NewProtocol>";

struct RequestRow {
  int service;
  int action;
  std::string expected;
};

const RequestRow kRequestRows[] = {
    {kServiceWanIp1, kSoapGetExternalIPAddress, post(kIp1, "GetExternalIPAddress", "")},
    {kServiceWanIp1, kSoapAddPortMapping, post(kIp1, "AddPortMapping", kAddArguments)},
    {kServiceWanPpp1, kSoapAddPortMapping, post(kPpp1, "AddPortMapping", kAddArguments)},
    {kServiceWanIp2, kSoapAddAnyPortMapping, post(kIp2, "AddAnyPortMapping", kAddArguments)},
    {kServiceWanIp1, kSoapDeletePortMapping, post(kIp1, "DeletePortMapping", kPortArguments)},
    {kServiceWanIp2, kSoapGetSpecificPortMappingEntry,
     post(kIp2, "GetSpecificPortMappingEntry", kPortArguments)},
};

TEST(PortmapIgd, BuildsEachActionsRequest) {
  SoapMapping mapping{5963, 5963, 0xC0A80114, 3600};
  for (const RequestRow& row : kRequestRows) {
    char out[4096];
    int length = 0;
    ASSERT_EQ(
        kOk, buildSoapRequest(controlAt(row.service), row.action, mapping, out, sizeof out, length))
        << row.action;
    EXPECT_EQ(row.expected, std::string(out, static_cast<size_t>(length))) << row.action;
  }
}

TEST(PortmapIgd, BuildsAPermanentMappingAndRefusesWhatCannotBeSent) {
  char out[4096];
  int length = 0;
  SoapMapping permanent{40001, 5963, 0x0A000002, 0};
  ASSERT_EQ(kOk, buildSoapRequest(controlAt(kServiceWanIp1), kSoapAddPortMapping, permanent, out,
                                  sizeof out, length));
  const std::string request(out, static_cast<size_t>(length));
  EXPECT_NE(std::string::npos, request.find("<NewExternalPort>40001</NewExternalPort>"));
  EXPECT_NE(std::string::npos, request.find("<NewInternalClient>10.0.0.2</NewInternalClient>"));
  EXPECT_NE(std::string::npos, request.find("<NewLeaseDuration>0</NewLeaseDuration>"));
  // AddAnyPortMapping is IGD 2's alone.
  EXPECT_EQ(kErr, buildSoapRequest(controlAt(kServiceWanIp1), kSoapAddAnyPortMapping, permanent,
                                   out, sizeof out, length));
  EXPECT_EQ(kErr,
            buildSoapRequest(controlAt(kServiceWanIp1), 99, permanent, out, sizeof out, length));
  EXPECT_EQ(kErr, buildSoapRequest(controlAt(kServiceNone), kSoapAddPortMapping, permanent, out,
                                   sizeof out, length));
  EXPECT_EQ(kErr, buildSoapRequest(controlAt(kServiceWanIp1), kSoapAddPortMapping, permanent, out,
                                   200, length));
}

std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

std::string fault(const std::string& code) {
  return envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      code +
      "</errorCode><errorDescription>Conflict</errorDescription></UPnPError></detail></s:Fault>");
}

struct SoapReplyRow {
  const char* name;
  int action;
  int status;
  std::string body;
  bool taken;
  SoapReply expected;
};

const SoapReplyRow kSoapReplyRows[] = {
    {"the outside address",
     kSoapGetExternalIPAddress,
     200,
     envelope("<u:GetExternalIPAddressResponse "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress></"
              "u:GetExternalIPAddressResponse>"),
     true,
     {0, 0xCB007107, 0, 0, 0, false, 0}},
    {"no outside address yet",
     kSoapGetExternalIPAddress,
     200,
     envelope("<u:GetExternalIPAddressResponse><NewExternalIPAddress></NewExternalIPAddress>"
              "</u:GetExternalIPAddressResponse>"),
     true,
     {0, 0, 0, 0, 0, false, 0}},
    {"an added mapping",
     kSoapAddPortMapping,
     200,
     envelope("<u:AddPortMappingResponse xmlns:u=\"x\"/>"),
     true,
     {0, 0, 0, 0, 0, false, 0}},
    {"the port AddAnyPortMapping gave",
     kSoapAddAnyPortMapping,
     200,
     envelope("<u:AddAnyPortMappingResponse><NewReservedPort>40003</NewReservedPort>"
              "</u:AddAnyPortMappingResponse>"),
     true,
     {0, 0, 40003, 0, 0, false, 0}},
    {"an entry already there",
     kSoapGetSpecificPortMappingEntry,
     200,
     envelope("<u:GetSpecificPortMappingEntryResponse><NewInternalPort>5963</NewInternalPort>"
              "<NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
              "<NewPortMappingDescription>ルーター</NewPortMappingDescription>"
              "<NewLeaseDuration>1800</NewLeaseDuration></u:GetSpecificPortMappingEntryResponse>"),
     true,
     {0, 0, 0, 5963, 0xC0A80114, true, 1800}},
    {"conflict", kSoapAddPortMapping, 500, fault("718"), true, {718, 0, 0, 0, 0, false, 0}},
    {"only permanent leases",
     kSoapAddPortMapping,
     500,
     fault(" 725 "),
     true,
     {725, 0, 0, 0, 0, false, 0}},
    {"no such entry",
     kSoapGetSpecificPortMappingEntry,
     500,
     fault("714"),
     true,
     {714, 0, 0, 0, 0, false, 0}},
    {"a fault without a code",
     kSoapAddPortMapping,
     500,
     envelope("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"),
     false,
     {}},
    {"a code not a number", kSoapAddPortMapping, 500, fault("71x"), false, {}},
    {"a code out of range", kSoapAddPortMapping, 500, fault("1000"), false, {}},
    {"a fault with status 200", kSoapAddPortMapping, 200, fault("718"), false, {}},
    {"a response with status 500",
     kSoapAddPortMapping,
     500,
     envelope("<u:AddPortMappingResponse/>"),
     false,
     {}},
    {"another action's response",
     kSoapAddPortMapping,
     200,
     envelope("<u:DeletePortMappingResponse/>"),
     false,
     {}},
    {"status 404", kSoapAddPortMapping, 404, envelope("<u:AddPortMappingResponse/>"), false, {}},
    {"the reserved port missing",
     kSoapAddAnyPortMapping,
     200,
     envelope("<u:AddAnyPortMappingResponse/>"),
     false,
     {}},
    {"a reserved port of 0",
     kSoapAddAnyPortMapping,
     200,
     envelope("<u:AddAnyPortMappingResponse><NewReservedPort>0</NewReservedPort></"
              "u:AddAnyPortMappingResponse>"),
     false,
     {}},
    {"a reserved port past 65535",
     kSoapAddAnyPortMapping,
     200,
     envelope("<u:AddAnyPortMappingResponse><NewReservedPort>65536</NewReservedPort></"
              "u:AddAnyPortMappingResponse>"),
     false,
     {}},
    {"a host name for the outside address",
     kSoapGetExternalIPAddress,
     200,
     envelope(
         "<u:GetExternalIPAddressResponse><NewExternalIPAddress>wan.example</NewExternalIPAddress>"
         "</u:GetExternalIPAddressResponse>"),
     false,
     {}},
    {"an argument twice",
     kSoapGetExternalIPAddress,
     200,
     envelope(
         "<u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
         "<NewExternalIPAddress>203.0.113.8</NewExternalIPAddress></"
         "u:GetExternalIPAddressResponse>"),
     false,
     {}},
    {"an argument holding an element",
     kSoapGetExternalIPAddress,
     200,
     envelope("<u:GetExternalIPAddressResponse><NewExternalIPAddress><a/>203.0.113.7</"
              "NewExternalIPAddress>"
              "</u:GetExternalIPAddressResponse>"),
     false,
     {}},
    {"two responses",
     kSoapAddPortMapping,
     200,
     envelope("<u:AddPortMappingResponse/><u:AddPortMappingResponse/>"),
     false,
     {}},
    {"no envelope", kSoapAddPortMapping, 200, "<u:AddPortMappingResponse/>", false, {}},
    {"cut",
     kSoapGetExternalIPAddress,
     200,
     envelope(
         "<u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
         "</u:GetExternalIPAddressResponse>")
         .substr(0, 250),
     false,
     {}},
    {"not XML", kSoapAddPortMapping, 200, "<html><body>Error</body>", false, {}},
    {"past the size bound",
     kSoapAddPortMapping,
     200,
     envelope("<u:AddPortMappingResponse/><!--" + std::string(kSoapReplyLimit, '-') + "-->"),
     false,
     {}},
};

TEST(PortmapIgd, ReadsTheReplyOrTheUpnpError) {
  for (const SoapReplyRow& row : kSoapReplyRows) {
    SoapReply reply{};
    const int result =
        parseSoapReply(row.action, row.status, row.body.data(), size(row.body), reply);
    EXPECT_EQ(row.taken ? kOk : kErr, result) << row.name;
    if (!row.taken || result != kOk) continue;
    EXPECT_EQ(row.expected.upnpError, reply.upnpError) << row.name;
    EXPECT_EQ(row.expected.externalAddress, reply.externalAddress) << row.name;
    EXPECT_EQ(row.expected.reservedPort, reply.reservedPort) << row.name;
    EXPECT_EQ(row.expected.internalPort, reply.internalPort) << row.name;
    EXPECT_EQ(row.expected.internalClient, reply.internalClient) << row.name;
    EXPECT_EQ(row.expected.enabled, reply.enabled) << row.name;
    EXPECT_EQ(row.expected.leaseSeconds, reply.leaseSeconds) << row.name;
  }
}

}  // namespace
