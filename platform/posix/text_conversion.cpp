// Shift-JIS to UTF-8 for the terminal, which stands in for the desktop here.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/posix.h"

namespace {

// Opened once: the status file converts every client's names each time it is
// written, and opening the converter costs more than converting a name.
iconv_t converter() {
  static iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return cd;
}

}  // namespace

int shiftJisToUtf8(const char* text, char* out, int size, bool oneLine) {
  if (size <= 0) return 0;
  size_t outLeft = static_cast<size_t>(size - 1);
  char* outPos = out;
  iconv_t cd = converter();
  size_t inLeft = std::strlen(text);
  char* inPos = const_cast<char*>(text);
  while (inLeft > 0 && outLeft > 0) {
    if (cd != reinterpret_cast<iconv_t>(-1) &&
        iconv(cd, &inPos, &inLeft, &outPos, &outLeft) != static_cast<size_t>(-1))
      break;
    if (cd != reinterpret_cast<iconv_t>(-1) && errno == E2BIG) break;
    // An invalid or cut-off byte: show it as '?' and go on after it.
    *outPos++ = '?';
    --outLeft;
    ++inPos;
    --inLeft;
  }
  *outPos = '\0';
  int length = static_cast<int>(outPos - out);
  if (oneLine) {
    // Each line break (CR LF, or a lone CR or LF) becomes one space.
    int kept = 0;
    for (int i = 0; i < length; ++i) {
      if (out[i] == '\r' && i + 1 < length && out[i + 1] == '\n') continue;
      out[kept++] = (out[i] == '\r' || out[i] == '\n') ? ' ' : out[i];
    }
    out[kept] = '\0';
    length = kept;
  }
  return length;
}

std::string utf8Line(const char* text) {
  // Every Shift-JIS byte becomes at most three bytes of UTF-8.
  std::string out(std::strlen(text) * 3 + 1, '\0');
  out.resize(
      static_cast<size_t>(shiftJisToUtf8(text, out.data(), static_cast<int>(out.size()), true)));
  return out;
}
