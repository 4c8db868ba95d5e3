// A small strict scanner for the XML a router sends (its device description
// and its SOAP replies): elements, attributes skipped, text, comments,
// processing instructions and CDATA. No DOCTYPE (so no entities of the
// router's own), no name outside ASCII, at most kXmlDepthLimit open elements;
// every end tag must close the element it names. It walks the bytes handed in
// and copies nothing: a caller takes what it needs from the items.
#pragma once

constexpr int kXmlDepthLimit = 24;

enum XmlToken {
  kXmlStart,  // an element opens (an empty element gives a start and an end)
  kXmlEnd,    // an element closes
  kXmlText,   // text inside an element, as written (entities not yet read)
  kXmlDone,   // the root element has closed and only blanks, comments and
              // processing instructions follow
  kXmlBad,    // not well-formed, or past the limits: the document is refused
};

struct XmlItem {
  int token;
  const char* name;  // kXmlStart, kXmlEnd: the local name, its prefix dropped
  int nameLength;
  const char* text;  // kXmlText
  int textLength;
  bool cdata;  // kXmlText from a CDATA section: no entities in it
  int depth;   // open elements, this one included for kXmlStart and kXmlEnd
};

struct XmlScanner {
  const char* data;
  int length;
  int pos;
  int depth;
  bool rootSeen;
  bool pendingEnd;                // an empty element's end is still to be given
  int openStart[kXmlDepthLimit];  // each open element's name, its prefix kept
  int openLength[kXmlDepthLimit];
};

void xmlBegin(XmlScanner& scanner, const char* data, int length);
// The next item; after kXmlDone or kXmlBad every call gives the same again.
int xmlNext(XmlScanner& scanner, XmlItem& item);

// Text of an item, entities replaced (&amp; &lt; &gt; &quot; &apos; and
// character references to printable ASCII) and appended to out at length
// (capacity bytes, terminated). Only printable ASCII is taken, since every
// value read here is an address, a number or a URL. kErr when a byte or an
// entity is not taken or the text does not fit.
int xmlAppendText(const XmlItem& item, char* out, int capacity, int& length);

// out's text without blanks at either end, terminated.
void xmlTrim(char* out, int& length);

// Whether an item's local name is name.
bool xmlNameIs(const XmlItem& item, const char* name);
