#include "portmap/xml_scan.h"

#include <cstring>

#include "support/result.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool nameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool nameByte(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool startsWith(const XmlScanner& s, int at, const char* text) {
  const int n = static_cast<int>(std::strlen(text));
  return at + n <= s.length && std::memcmp(s.data + at, text, static_cast<size_t>(n)) == 0;
}

// Where text first occurs at or after from, or -1.
int findFrom(const XmlScanner& s, int from, const char* text) {
  const int n = static_cast<int>(std::strlen(text));
  for (int i = from; i + n <= s.length; ++i)
    if (std::memcmp(s.data + i, text, static_cast<size_t>(n)) == 0) return i;
  return -1;
}

int fail(XmlScanner& s, XmlItem& item) {
  s.pos = -1;
  item.token = kXmlBad;
  return kXmlBad;
}

// The local name: what follows the last ":".
void setName(XmlItem& item, const char* name, int length) {
  int cut = 0;
  for (int i = 0; i < length; ++i)
    if (name[i] == ':') cut = i + 1;
  item.name = name + cut;
  item.nameLength = length - cut;
}

// A name at pos; its length, or 0 when there is none.
int readName(const XmlScanner& s, int pos) {
  if (pos >= s.length || !nameStart(s.data[pos])) return 0;
  int end = pos + 1;
  while (end < s.length && nameByte(s.data[end])) ++end;
  const int length = end - pos;
  if (s.data[pos + length - 1] == ':') return 0;
  return length;
}

// A valid entity at text[i] ("&...;"): its length, 0 when not valid; the byte
// it stands for in value.
int readEntity(const char* text, int length, int i, char& value) {
  static const struct {
    const char* name;
    char value;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& named : kNamed) {
    const int n = static_cast<int>(std::strlen(named.name));
    if (i + n <= length && std::memcmp(text + i, named.name, static_cast<size_t>(n)) == 0) {
      value = named.value;
      return n;
    }
  }
  if (i + 1 >= length || text[i + 1] != '#') return 0;
  int j = i + 2;
  const bool hex = j < length && text[j] == 'x';
  if (hex) ++j;
  long code = 0;
  const int digitsStart = j;
  while (j < length && text[j] != ';' && j - digitsStart < 7) {
    const char c = text[j];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    code = code * (hex ? 16 : 10) + digit;
    ++j;
  }
  if (j == digitsStart || j >= length || text[j] != ';') return 0;
  // Any well-formed reference passes the scanner; xmlAppendText takes ASCII only.
  value = code >= 0x20 && code < 0x7F ? static_cast<char>(code) : '\0';
  if (code == 0 || code > 0x10FFFF) return 0;
  return j + 1 - i;
}

// Text between markup: every "&" begins a valid entity, and "]]>" does not occur.
bool textValid(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (text[i] == '&') {
      char value;
      const int n = readEntity(text, length, i, value);
      if (n == 0) return false;
      i += n - 1;
    } else if (text[i] == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']') {
      return false;
    } else {
      const unsigned char b = static_cast<unsigned char>(text[i]);
      if (b < 0x20 && !blank(text[i])) return false;
    }
  }
  return true;
}

// The attributes and end of a start tag from pos: pos after ">" then, and
// whether it was "/>". kErr when malformed.
int readTagRest(XmlScanner& s, int& pos, bool& empty) {
  while (true) {
    const int before = pos;
    while (pos < s.length && blank(s.data[pos])) ++pos;
    if (pos >= s.length) return kErr;
    if (s.data[pos] == '>') {
      ++pos;
      empty = false;
      return kOk;
    }
    if (s.data[pos] == '/') {
      if (pos + 1 >= s.length || s.data[pos + 1] != '>') return kErr;
      pos += 2;
      empty = true;
      return kOk;
    }
    if (pos == before) return kErr;  // an attribute must follow a blank
    const int nameLength = readName(s, pos);
    if (nameLength == 0) return kErr;
    pos += nameLength;
    while (pos < s.length && blank(s.data[pos])) ++pos;
    if (pos >= s.length || s.data[pos] != '=') return kErr;
    ++pos;
    while (pos < s.length && blank(s.data[pos])) ++pos;
    if (pos >= s.length || (s.data[pos] != '"' && s.data[pos] != '\'')) return kErr;
    const char quote = s.data[pos++];
    const int valueStart = pos;
    while (pos < s.length && s.data[pos] != quote) {
      if (s.data[pos] == '<') return kErr;
      ++pos;
    }
    if (pos >= s.length || !textValid(s.data + valueStart, pos - valueStart)) return kErr;
    ++pos;
  }
}

}  // namespace

void xmlBegin(XmlScanner& scanner, const char* data, int length) {
  scanner.data = data;
  scanner.length = length < 0 ? 0 : length;
  scanner.pos = 0;
  scanner.depth = 0;
  scanner.rootSeen = false;
  scanner.pendingEnd = false;
  // A byte order mark before the prolog.
  if (scanner.length >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) scanner.pos = 3;
}

int xmlNext(XmlScanner& s, XmlItem& item) {
  item = XmlItem{};
  if (s.pos < 0) return fail(s, item);
  if (s.pendingEnd) {
    s.pendingEnd = false;
    const int d = s.depth--;
    setName(item, s.data + s.openStart[d - 1], s.openLength[d - 1]);
    item.token = kXmlEnd;
    item.depth = d;
    return kXmlEnd;
  }
  while (true) {
    if (s.pos >= s.length) {
      if (s.depth != 0 || !s.rootSeen) return fail(s, item);
      item.token = kXmlDone;
      return kXmlDone;
    }
    if (s.data[s.pos] != '<') {
      int end = s.pos;
      while (end < s.length && s.data[end] != '<') ++end;
      const char* text = s.data + s.pos;
      const int length = end - s.pos;
      s.pos = end;
      if (s.depth == 0) {
        // Outside the root only blanks.
        for (int i = 0; i < length; ++i)
          if (!blank(text[i])) return fail(s, item);
        continue;
      }
      if (!textValid(text, length)) return fail(s, item);
      item.token = kXmlText;
      item.text = text;
      item.textLength = length;
      item.depth = s.depth;
      return kXmlText;
    }
    if (startsWith(s, s.pos, "<!--")) {
      const int end = findFrom(s, s.pos + 4, "--");
      if (end < 0 || !startsWith(s, end, "-->")) return fail(s, item);
      s.pos = end + 3;
      continue;
    }
    if (startsWith(s, s.pos, "<?")) {
      const int end = findFrom(s, s.pos + 2, "?>");
      if (end < 0 || readName(s, s.pos + 2) == 0) return fail(s, item);
      s.pos = end + 2;
      continue;
    }
    if (startsWith(s, s.pos, "<![CDATA[")) {
      if (s.depth == 0) return fail(s, item);
      const int start = s.pos + 9;
      const int end = findFrom(s, start, "]]>");
      if (end < 0) return fail(s, item);
      s.pos = end + 3;
      item.token = kXmlText;
      item.text = s.data + start;
      item.textLength = end - start;
      item.cdata = true;
      item.depth = s.depth;
      return kXmlText;
    }
    if (startsWith(s, s.pos, "</")) {
      const int nameAt = s.pos + 2;
      const int nameLength = readName(s, nameAt);
      if (nameLength == 0 || s.depth == 0) return fail(s, item);
      const int d = s.depth;
      if (s.openLength[d - 1] != nameLength ||
          std::memcmp(s.data + s.openStart[d - 1], s.data + nameAt,
                      static_cast<size_t>(nameLength)) != 0)
        return fail(s, item);
      int pos = nameAt + nameLength;
      while (pos < s.length && blank(s.data[pos])) ++pos;
      if (pos >= s.length || s.data[pos] != '>') return fail(s, item);
      s.pos = pos + 1;
      s.depth = d - 1;
      setName(item, s.data + nameAt, nameLength);
      item.token = kXmlEnd;
      item.depth = d;
      return kXmlEnd;
    }
    // A start tag; "<!" of anything else (DOCTYPE above all) is refused here.
    const int nameAt = s.pos + 1;
    const int nameLength = readName(s, nameAt);
    if (nameLength == 0) return fail(s, item);
    if (s.depth == 0 && s.rootSeen) return fail(s, item);
    if (s.depth == kXmlDepthLimit) return fail(s, item);
    int pos = nameAt + nameLength;
    bool empty = false;
    if (readTagRest(s, pos, empty) != kOk) return fail(s, item);
    s.pos = pos;
    s.rootSeen = true;
    s.openStart[s.depth] = nameAt;
    s.openLength[s.depth] = nameLength;
    ++s.depth;
    s.pendingEnd = empty;
    setName(item, s.data + nameAt, nameLength);
    item.token = kXmlStart;
    item.depth = s.depth;
    return kXmlStart;
  }
}

int xmlAppendText(const XmlItem& item, char* out, int capacity, int& length) {
  for (int i = 0; i < item.textLength; ++i) {
    char c = item.text[i];
    if (c == '&' && !item.cdata) {
      const int n = readEntity(item.text, item.textLength, i, c);
      if (n == 0) return kErr;
      i += n - 1;
    }
    if (!(c >= 0x20 && c < 0x7F) && !blank(c)) return kErr;
    if (length + 1 >= capacity) return kErr;
    out[length++] = c;
  }
  out[length] = '\0';
  return kOk;
}

void xmlTrim(char* out, int& length) {
  int start = 0;
  while (start < length && blank(out[start])) ++start;
  int end = length;
  while (end > start && blank(out[end - 1])) --end;
  std::memmove(out, out + start, static_cast<size_t>(end - start));
  length = end - start;
  out[length] = '\0';
}

bool xmlNameIs(const XmlItem& item, const char* name) {
  return static_cast<int>(std::strlen(name)) == item.nameLength &&
         std::memcmp(item.name, name, static_cast<size_t>(item.nameLength)) == 0;
}
