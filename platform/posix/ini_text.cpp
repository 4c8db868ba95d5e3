/*
 * Turns INI text into a list of classified lines and rebuilds the text around a single edit.
 * splitIniLines must run first: the two find functions only walk ini.lines and return indexes into
 * it, and its names and values are views into ini.bytes. An edit parses its own copy, looks up the
 * section and then the key, and uses the byte offsets of the line found to change the text. Name
 * matching, folding and the bracket search step over double-byte characters in the same way.
 */
#include "platform/posix/ini_text.h"

#include <cstring>

#include "support/text.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1A; }

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last ']' of a line that is a real bracket, not a second byte.
size_t lastClosingBracket(std::string_view s) {
  size_t found = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    // A lead byte that ends the text has no partner, so it is handled as a single byte and nothing
    // past the end is read.
    if (isShiftJisLeadByte(static_cast<unsigned char>(s[i])) && i + 1 < s.size()) {
      i += 2;
      continue;
    }
    if (s[i] == ']') found = i;
    ++i;
  }
  return found;
}

// Needs two bytes, so a lone quote stays a value. Only the outer pair goes: ''a'' becomes 'a'.
std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
      value[value.size() - 1] == value[0])
    return value.substr(1, value.size() - 2);
  return value;
}

// A zero byte in the file ends the text, as it does for any C string.
std::string_view beforeZeroByte(std::string_view text) {
  if (text.empty()) return text;  // a key without '=' has no bytes to look at
  return text.substr(0, strnlen(text.data(), text.size()));
}

}  // namespace

std::string_view trimIniBlanks(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end && isBlank(s[begin])) ++begin;
  while (end > begin && isBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

bool iniNamesEqual(std::string_view a, std::string_view b) {
  // Equal sizes also keep the reads of b below in range, since only a's size is checked there.
  if (a.size() != b.size()) return false;
  size_t i = 0;
  while (i < a.size()) {
    if (isShiftJisLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
      i += 2;
      continue;
    }
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    ++i;
  }
  return true;
}

void foldIniNameInPlace(char* text, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (isShiftJisLeadByte(static_cast<unsigned char>(text[i])) && i + 1 < size) {
      i += 2;
      continue;
    }
    text[i] = foldAscii(text[i]);
    ++i;
  }
}

std::string foldedIniName(std::string_view name) {
  std::string folded(name);
  foldIniNameInPlace(folded.data(), folded.size());
  return folded;
}

// Every pass moves pos forward, because an empty line still has its break to step over. A break at
// the very end opens no further line: "a=1" with CR LF gives one line with start 0, end 3 and next
// 5.
void splitIniLines(IniText& ini) {
  const std::string& b = ini.bytes;
  ini.lines.clear();
  size_t pos = 0;
  while (pos < b.size()) {
    IniLine line{};
    line.start = pos;
    size_t end = pos;
    while (end < b.size() && b[end] != '\r' && b[end] != '\n') ++end;
    line.end = end;
    // CR LF is taken as one break; otherwise its LF would count as an extra blank line. Only a
    // last line without a break gets next equal to end, which withIniValue relies on.
    if (end < b.size() && b[end] == '\r' && end + 1 < b.size() && b[end + 1] == '\n')
      line.next = end + 2;
    else
      line.next = end < b.size() ? end + 1 : end;

    std::string_view content = trimIniBlanks(std::string_view(b).substr(pos, end - pos));
    if (content.empty()) {
      line.kind = IniLineKind::Blank;
    } else {
      // A '[' line without a closing bracket falls through and becomes an entry. The bracket found
      // is at index 1 or later, so the length below cannot underflow.
      size_t bracket = content[0] == '[' ? lastClosingBracket(content) : std::string_view::npos;
      if (bracket != std::string_view::npos) {
        // Whatever follows the closing bracket is not part of the name.
        line.kind = IniLineKind::Section;
        line.name = trimIniBlanks(content.substr(1, bracket - 1));
      } else {
        line.kind = IniLineKind::Entry;
        // '=' is never the second byte of a double-byte character.
        size_t equals = content.find('=');
        // The first '=' splits the line, so "a=b=c" has the value "b=c". Comment lines have no
        // kind of their own: "; note" becomes an entry with that name and no value.
        if (equals == std::string_view::npos) {
          line.name = content;
        } else {
          line.name = trimIniBlanks(content.substr(0, equals));
          line.value = trimIniBlanks(content.substr(equals + 1));
          line.hasValue = true;
        }
      }
    }
    ini.lines.push_back(line);
    pos = line.next;
  }
}

int findIniSection(const IniText& ini, std::string_view name) {
  for (size_t i = 0; i < ini.lines.size(); ++i)
    if (ini.lines[i].kind == IniLineKind::Section && iniNamesEqual(ini.lines[i].name, name))
      return static_cast<int>(i);
  return -1;
}

int findIniKey(const IniText& ini, int section, std::string_view key) {
  // section must be a real index: -1 would wrap to 0 here and match entries above the first
  // header.
  for (size_t i = static_cast<size_t>(section) + 1; i < ini.lines.size(); ++i) {
    const IniLine& line = ini.lines[i];
    if (line.kind == IniLineKind::Section) break;
    if (line.kind == IniLineKind::Entry && iniNamesEqual(line.name, key))
      return static_cast<int>(i);
  }
  return -1;
}

// Quotes come off before the cut. The other way round, a zero byte inside the quotes would remove
// the closing one and leave the opening one in the value.
std::string_view iniValueOf(const IniLine& line) { return beforeZeroByte(unquote(line.value)); }

int32_t iniInteger(const char* text) {
  const char* p = text;
  while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t base = 10;
  // p[1] is read only when p[0] is '0', so the test never passes the terminator. A plain leading
  // zero is decimal: "010" gives 10.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
    base = 8;
    p += 2;
  } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
    base = 2;
    p += 2;
  }
  uint32_t value = 0;
  for (;; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9')
      digit = static_cast<uint32_t>(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      digit = static_cast<uint32_t>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      digit = static_cast<uint32_t>(*p - 'A' + 10);
    else
      break;
    // A digit too large for the base ends the number like any other byte: "12a" gives 12 and
    // "0b12" gives 1.
    if (digit >= base) break;
    value = value * base + digit;
  }
  // Negating while unsigned keeps the wrap defined: 1 becomes 0xFFFFFFFF, which converts to -1.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

std::string iniLineBreakOf(std::string_view bytes) {
  size_t at = bytes.find_first_of("\r\n");
  if (at == std::string_view::npos) return "\r\n";
  if (bytes[at] == '\n') return "\n";
  return at + 1 < bytes.size() && bytes[at + 1] == '\n' ? "\r\n" : "\r";
}

std::string withIniValue(const std::string& bytes, std::string_view section, std::string_view key,
                         std::string_view value) {
  IniText ini;
  ini.bytes = bytes;
  splitIniLines(ini);
  // Edits go into a second copy, so the views in ini.lines stay valid while b changes.
  std::string b = bytes;
  std::string entry = std::string(key) + "=" + std::string(value);
  const std::string lineBreak = iniLineBreakOf(b);

  int sectionLine = findIniSection(ini, section);
  if (sectionLine < 0) {
    if (!b.empty() && b.back() != '\n' && b.back() != '\r') b += lineBreak;
    b += "[" + std::string(section) + "]" + lineBreak + entry + lineBreak;
    return b;
  }

  int keyLine = findIniKey(ini, sectionLine, key);
  if (keyLine >= 0) {
    // The key keeps its spelling in the file; the line gets the new value.
    const IniLine& line = ini.lines[static_cast<size_t>(keyLine)];
    // The range stops before the line break, which is kept. Indentation and blanks around '=' go:
    // "  Key = 1" set to 2 becomes "Key=2".
    b.replace(line.start, line.end - line.start, std::string(line.name) + "=" + std::string(value));
    return b;
  }

  // A new key goes after the section's last line that is not blank, so blank
  // lines that separate it from the next section stay where they are.
  size_t last = static_cast<size_t>(sectionLine);
  // Starting from the header puts the key directly below it when the section has no entries.
  for (size_t i = last + 1; i < ini.lines.size() && ini.lines[i].kind != IniLineKind::Section; ++i)
    if (ini.lines[i].kind != IniLineKind::Blank) last = i;
  const IniLine& after = ini.lines[last];
  std::string added;
  if (after.next == after.end) added += lineBreak;  // that line had no line break
  added += entry + lineBreak;
  b.insert(after.next, added);
  return b;
}
