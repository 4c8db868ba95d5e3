#include "config/map_invert.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr int kWorkTextSize = 256;
static_assert(kLongestInvertedLine + 3 == kWorkTextSize, "the line, CR LF and the terminator");

// Room for the destination's name and the suffix of the file written beside it.
constexpr int kBesidePathSize = 512;

int fail() {
  showErrorBox(kInvertFailedText, kInvertFailedCaption, kBoxNoIcon);
  return 1;
}

int readWhole(PlatformFile file, std::string& text) {
  char chunk[4096];
  for (;;) {
    int got = readFileBytes(file, chunk, sizeof chunk);
    if (got < 0) return 1;
    if (got == 0) return 0;
    text.append(chunk, static_cast<size_t>(got));
  }
}

// Appends what one line becomes (nothing for a dropped line) to out. Returns
// 1 for a line that would have to be written but does not fit the working
// texts.
int convertLine(const char* start, int length, std::string& out) {
  if (length == 0) return 0;
  bool section = start[0] == '[';
  if (!section && start[0] == ';') return 0;
  int equals = section ? -1 : findByte(start, '=', length);
  if (!section && equals < 0) return 0;
  if (length > kLongestInvertedLine) return 1;

  char line[kWorkTextSize];
  std::memcpy(line, start, static_cast<size_t>(length));
  line[length] = '\0';
  char written[kWorkTextSize];
  int n = 0;
  if (section) {
    std::memcpy(written, line, static_cast<size_t>(length));
    n = length;
  } else {
    int after = length - equals - 1;
    std::memcpy(written, line + equals + 1, static_cast<size_t>(after));
    n = after;
    written[n++] = '=';
    std::memcpy(written + n, line, static_cast<size_t>(equals));
    n += equals;
  }
  written[n++] = '\r';
  written[n++] = '\n';
  written[n] = '\0';
  out.append(written, static_cast<size_t>(n));
  return 0;
}

int convertText(const std::string& source, std::string& out) {
  // The text ends at its first zero byte.
  size_t end = std::strlen(source.c_str());
  const char* text = source.c_str();
  size_t position = 0;
  while (position < end) {
    size_t cr = position;
    while (cr < end && text[cr] != '\r') ++cr;
    if (convertLine(text + position, static_cast<int>(cr - position), out) != 0) return 1;
    // The CR and the byte after it, whatever that is.
    position = cr + 2;
  }
  return 0;
}

}  // namespace

int invertMapTable(const char* destination, const char* source) {
  if (equalText(destination, source, -1) == 0) return fail();
  // The same file under another spelling would be replaced by its own
  // inversion: refused like the same spelling.
  if (sameExistingFile(destination, source)) return fail();

  PlatformFile in = openSharedReadFile(source);
  if (in == kNoFile) return fail();
  char beside[kBesidePathSize];
  PlatformFile out = createFileBeside(destination, beside, sizeof beside);
  // A folder that takes no new file may still hold a destination that can be
  // written: it is then rewritten in place, the only way left to save it.
  bool inPlace = out == kNoFile;
  if (inPlace) out = openSharedWriteFile(destination);
  if (out == kNoFile) {
    closeFile(in);
    return fail();
  }

  std::string text;
  std::string inverted;
  int failed = readWhole(in, text);
  closeFile(in);
  if (failed == 0) failed = convertText(text, inverted);
  if (failed == 0)
    failed = writeFileBytes(out, inverted.data(), static_cast<int>(inverted.size()));
  if (failed == 0 && inPlace) failed = setFileEndHere(out);
  if (failed == 0) failed = flushFile(out);
  closeFile(out);
  if (failed == 0 && !inPlace) failed = moveFileOver(beside, destination);
  if (failed != 0) {
    if (!inPlace) removeFile(beside);
    return fail();
  }
  return 0;
}
