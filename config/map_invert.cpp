#include "config/map_invert.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/log.h"
#include "support/result.h"
#include "support/text.h"

namespace {

constexpr int kWorkTextSize = 256;
static_assert(kLongestInvertedLine + 3 == kWorkTextSize, "the line, CR LF and the terminator");

// Room for the destination's name and the suffix of the file written beside it.
constexpr int kBesidePathSize = 512;

// The box, with the failed call's reason (when one failed) for the console.
int fail(const char* reason = nullptr) {
  showErrorBox(kInvertFailedText, kInvertFailedCaption, kBoxNoIcon, reason);
  return kErr;
}

int readWhole(PlatformFile file, std::string& text, char* error) {
  char chunk[4096];
  for (;;) {
    int got = readFileBytes(file, chunk, sizeof chunk, error);
    if (got < 0) return kErr;
    if (got == 0) return kOk;
    text.append(chunk, static_cast<size_t>(got));
  }
}

// Appends what one line becomes (nothing for a dropped line) to out. Returns
// kErr for a line that would have to be written but does not fit the working
// texts.
int convertLine(const char* start, int length, std::string& out) {
  if (length == 0) return kOk;
  bool section = start[0] == '[';
  if (!section && start[0] == ';') return kOk;
  int equals = section ? -1 : findByte(start, '=', length);
  if (!section && equals < 0) return kOk;
  if (length > kLongestInvertedLine) return kErr;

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
  return kOk;
}

int convertText(const std::string& source, std::string& out) {
  // The text ends at its first zero byte.
  size_t end = std::strlen(source.c_str());
  const char* text = source.c_str();
  size_t position = 0;
  while (position < end) {
    size_t cr = position;
    while (cr < end && text[cr] != '\r') ++cr;
    if (convertLine(text + position, static_cast<int>(cr - position), out) != kOk) return kErr;
    // The CR and the byte after it, whatever that is.
    position = cr + 2;
  }
  return kOk;
}

}  // namespace

int invertMapTable(const char* destination, const char* source) {
  if (equalText(destination, source, -1) == 0) return fail();
  // The same file under another spelling would be replaced by its own
  // inversion: refused like the same spelling.
  if (sameExistingFile(destination, source)) return fail();

  // Empty while no call failed: a line too long to convert has no reason of
  // the system's.
  char error[kErrorTextSize] = "";
  PlatformFile in = openSharedReadFile(source, error);
  if (in == kNoFile) return fail(error);
  char beside[kBesidePathSize];
  PlatformFile out = createFileBeside(destination, beside, sizeof beside);
  // A folder that takes no new file may still hold a destination that can be
  // written: it is then rewritten in place, the only way left to save it.
  bool inPlace = out == kNoFile;
  if (inPlace) out = openSharedWriteFile(destination, error);
  if (out == kNoFile) {
    closeFile(in);
    return fail(error);
  }

  std::string text;
  std::string inverted;
  int result = readWhole(in, text, error);
  closeFile(in);
  if (result == kOk) result = convertText(text, inverted);
  if (result == kOk)
    result = writeFileBytes(out, inverted.data(), static_cast<int>(inverted.size()), error);
  if (result == kOk && inPlace) result = setFileEndHere(out, error);
  if (result == kOk) result = flushFile(out, error);
  closeFile(out);
  if (result == kOk && !inPlace) result = moveFileOver(beside, destination, error);
  if (result != kOk) {
    if (!inPlace) removeFile(beside);
    return fail(error);
  }
  return kOk;
}
