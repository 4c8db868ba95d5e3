// Rewrites a UTF-8 C++ source so that every non-ASCII character inside a
// string literal becomes its Shift-JIS (code page 932) bytes as \x escapes.
// The program's literals are Shift-JIS: g++ stores them so with
// -fexec-charset=CP932, which clang does not offer; the fuzz build compiles
// these rewritten copies with clang, so the fuzzed code sees the very bytes
// the shipped program holds.
//
//   kestro_cp932 INPUT OUTPUT
//
// Comments and code outside literals are copied unchanged. A \x escape is
// greedy, so where the next character of the literal is a hex digit the
// literal is closed and reopened ("\x83\xC0" "1"). A non-ASCII character in a
// character literal or a raw string cannot be written this way and is an error.
#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

int utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

struct Converter {
  iconv_t cd;
  std::string file;
  int line = 1;

  bool toCp932(const std::string& utf8, std::string& out) {
    char input[8];
    std::memcpy(input, utf8.data(), utf8.size());
    char output[16];
    char* in = input;
    char* o = output;
    size_t inLeft = utf8.size(), outLeft = sizeof output;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1)) return false;
    out.assign(output, sizeof output - outLeft);
    return true;
  }

  [[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, what);
    std::exit(1);
  }

  std::string convert(const std::string& s) {
    std::string out;
    out.reserve(s.size() + s.size() / 4);
    size_t i = 0;
    bool inNumber = false;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\n') ++line;
      // Comments.
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
        size_t end = s.find('\n', i);
        if (end == std::string::npos) end = s.size();
        out.append(s, i, end - i);
        i = end;
        continue;
      }
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        size_t end = s.find("*/", i + 2);
        end = end == std::string::npos ? s.size() : end + 2;
        for (size_t k = i; k < end; ++k) line += s[k] == '\n';
        out.append(s, i, end - i);
        i = end;
        continue;
      }
      // A digit separator is not a character literal.
      if (!inNumber && c >= '0' && c <= '9' && (i == 0 || !isIdentifierChar(s[i - 1]))) inNumber = true;
      if (inNumber && !(isIdentifierChar(c) || c == '.' || c == '\'')) inNumber = false;
      if (c == '\'' && !inNumber) {
        size_t end = i + 1;
        while (end < s.size() && s[end] != '\'') {
          if (s[end] == '\\') ++end;
          if (static_cast<unsigned char>(s[end]) >= 0x80) fail("non-ASCII character literal");
          ++end;
        }
        out.append(s, i, end + 1 - i);
        i = end + 1;
        continue;
      }
      if (c == '"') {
        // A raw string: R"delimiter( ... )delimiter".
        if (i > 0 && s[i - 1] == 'R' && (i < 2 || !isIdentifierChar(s[i - 2]) || s[i - 2] == '8' ||
                                         s[i - 2] == 'u' || s[i - 2] == 'U' || s[i - 2] == 'L')) {
          size_t open = s.find('(', i);
          if (open == std::string::npos) fail("unterminated raw string");
          std::string closing = ")" + s.substr(i + 1, open - i - 1) + "\"";
          size_t end = s.find(closing, open);
          if (end == std::string::npos) fail("unterminated raw string");
          end += closing.size();
          for (size_t k = i; k < end; ++k) {
            if (static_cast<unsigned char>(s[k]) >= 0x80) fail("non-ASCII text in a raw string");
            line += s[k] == '\n';
          }
          out.append(s, i, end - i);
          i = end;
          continue;
        }
        // u8, u, U and L literals have encodings of their own: left as they are.
        size_t prefixStart = i;
        while (prefixStart > 0 && isIdentifierChar(s[prefixStart - 1])) --prefixStart;
        const std::string prefix = s.substr(prefixStart, i - prefixStart);
        if (prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L") {
          size_t end = i + 1;
          while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
          out.append(s, i, end + 1 - i);
          i = end + 1;
          continue;
        }
        out += '"';
        ++i;
        bool afterEscape = false;  // the last thing written was one of our \x escapes
        while (i < s.size() && s[i] != '"') {
          unsigned char b = static_cast<unsigned char>(s[i]);
          if (s[i] == '\n') fail("unterminated string literal");
          if (b >= 0x80) {
            int length = utf8Length(b);
            std::string bytes;
            if (!toCp932(s.substr(i, static_cast<size_t>(length)), bytes))
              fail("a character with no Shift-JIS form");
            for (unsigned char sj : bytes) {
              char escape[8];
              std::snprintf(escape, sizeof escape, "\\x%02X", sj);
              out += escape;
            }
            afterEscape = true;
            i += static_cast<size_t>(length);
            continue;
          }
          if (afterEscape && isHexDigit(s[i])) out += "\"\"";
          afterEscape = false;
          if (s[i] == '\\') {
            out += s[i++];
            if (i < s.size()) out += s[i++];
            continue;
          }
          out += s[i++];
        }
        if (i >= s.size()) fail("unterminated string literal");
        out += '"';
        ++i;
        continue;
      }
      out += c;
      ++i;
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kestro_cp932 INPUT OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kestro_cp932: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  Converter converter;
  converter.file = argv[1];
  converter.cd = iconv_open("CP932", "UTF-8");
  if (converter.cd == reinterpret_cast<iconv_t>(-1)) {
    std::fprintf(stderr, "kestro_cp932: no UTF-8 to CP932 conversion: %s\n", std::strerror(errno));
    return 1;
  }
  std::string converted = converter.convert(text.str());
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << converted;
  if (!out.good()) {
    std::fprintf(stderr, "kestro_cp932: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
