// The map-table inversion on arbitrary source files.
//
// The destination exists beforehand with content of its own. Checked,
// besides what the sanitizers see: the result agrees with a plain model of
// the conversion (lines end at CR and the byte after it is skipped, the text
// ends at its first zero byte; section lines are copied, comments and lines
// without "=" dropped, other lines swapped around their first "="); a line
// that must be written but does not fit the 253-byte working text fails the
// whole conversion; a failure shows its message box and leaves the
// destination as it was, a success shows none.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/map_invert.h"
#include "fuzz_support.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The conversion as the table format describes it; false when a line to be
// written is too long.
bool model(const std::string& source, std::string& out) {
  const std::string text = source.substr(0, source.find('\0'));
  size_t position = 0;
  while (position < text.size()) {
    size_t cr = text.find('\r', position);
    if (cr == std::string::npos) cr = text.size();
    const std::string line = text.substr(position, cr - position);
    position = cr + 2;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.size() > static_cast<size_t>(kLongestInvertedLine)) return false;
      out += line + "\r\n";
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (line.size() > static_cast<size_t>(kLongestInvertedLine)) return false;
    out += line.substr(equals + 1) + "=" + line.substr(0, equals) + "\r\n";
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  const std::string sourcePath = freshScratchPath("official");
  const std::string destinationPath = freshScratchPath("local");
  const std::string oldDestination = "[old]\r\nold=content\r\n";
  spit(sourcePath, source);
  spit(destinationPath, oldDestination);

  const int boxesBefore = messageBoxesShown;
  const int result = invertMapTable(destinationPath.c_str(), sourcePath.c_str());
  const bool boxShown = messageBoxesShown != boxesBefore;
  std::string expected;
  const bool fits = model(source, expected);
  const std::string destination = slurp(destinationPath);

  if (result != 0 && result != 1) fuzzFailure("result is neither 0 nor 1");
  if ((result == 1) != boxShown) fuzzFailure("message box and result disagree");
  if (fits && result != 0) fuzzFailure("a convertible table failed");
  if (!fits && result != 1) fuzzFailure("a line too long was not refused");
  if (result == 0 && destination != expected) fuzzFailure("the destination differs from the conversion");
  if (result == 1 && destination != oldDestination) fuzzFailure("a failure changed the destination");
  if (slurp(sourcePath) != source) fuzzFailure("the source was changed");

  unlink(sourcePath.c_str());
  unlink(destinationPath.c_str());
  return 0;
}
