// The Linux settings-file services on arbitrary file bytes.
//
// One input: a few section and key names and a value from small alphabets
// (letters, digits, blanks and double-byte characters, so that names can be
// written at all), a buffer size, then the file's bytes. Checked, besides
// what the sanitizers see: a text read is terminated within the buffer, just
// after the bytes it says it put there; a write changes at most one line of the
// file or only adds lines, every other key reads as before, and the written
// key reads back as written.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/profile.h"

namespace {

std::string name(FuzzedDataProvider& input, bool blanksAllowed) {
  static const char* const kPieces[] = {"a", "B", "k", "set", "Detail", "7", "_", "職", "ソ", "表"};
  std::string text;
  int pieces = input.ConsumeIntegralInRange<int>(1, 4);
  if (blanksAllowed && input.ConsumeBool()) text += ' ';
  for (int i = 0; i < pieces; ++i) text += kPieces[input.ConsumeIntegralInRange<int>(0, 9)];
  if (blanksAllowed && input.ConsumeBool()) text += ' ';
  return text;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string readText(const char* section, const char* key, const std::string& path) {
  char out[1100];
  readProfileText(section, key, "\x01none", out, sizeof out, path.c_str());
  return out;
}

bool sameName(std::string a, std::string b) {
  auto fold = [](std::string& s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
        ++i;
        continue;
      }
      if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
    }
  };
  fold(a);
  fold(b);
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  struct Name {
    std::string section, key;
  };
  std::vector<Name> names;
  int count = input.ConsumeIntegralInRange<int>(1, 6);
  for (int i = 0; i < count; ++i) names.push_back({name(input, true), name(input, true)});
  const std::string value = name(input, false);
  const int bufferSize = input.ConsumeIntegralInRange<int>(1, 300);
  const int written = input.ConsumeIntegralInRange<int>(0, count - 1);
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  const std::string path = freshScratchPath("profile");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Reads: terminated within the buffer, the length as returned.
  std::vector<std::string> before;
  for (const Name& n : names) {
    std::vector<char> out(static_cast<size_t>(bufferSize) + 16, '\x7f');
    int length = readProfileText(n.section.c_str(), n.key.c_str(), "fallback value", out.data(),
                                 bufferSize, path.c_str());
    if (length < 0 || length > bufferSize - 1) fuzzFailure("read length outside the buffer");
    // A zero byte inside a value is passed on like any other byte.
    if (out[static_cast<size_t>(length)] != '\0') fuzzFailure("read text not terminated at its length");
    for (size_t i = static_cast<size_t>(bufferSize); i < out.size(); ++i)
      if (out[i] != '\x7f') fuzzFailure("read wrote past the buffer");
    readProfileInt(n.section.c_str(), n.key.c_str(), 5, path.c_str());
    before.push_back(readText(n.section.c_str(), n.key.c_str(), path));
  }

  // One write: at most one line changed, or lines only added.
  const Name& target = names[static_cast<size_t>(written)];
  writeProfileText(target.section.c_str(), target.key.c_str(), value.c_str(), path.c_str());
  const std::string after = slurp(path);
  size_t prefix = 0;
  while (prefix < bytes.size() && prefix < after.size() && bytes[prefix] == after[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < bytes.size() - prefix && suffix < after.size() - prefix &&
         bytes[bytes.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const std::string removed = bytes.substr(prefix, bytes.size() - prefix - suffix);
  if (removed.find_first_of("\r\n") != std::string::npos) fuzzFailure("a write changed more than one line");

  // The written key reads back; every other one reads as before.
  if (!target.key.empty() && target.key.find_first_not_of(' ') != std::string::npos &&
      readText(target.section.c_str(), target.key.c_str(), path) != value)
    fuzzFailure("the written value does not read back");
  for (size_t i = 0; i < names.size(); ++i) {
    if (sameName(names[i].section, target.section) && sameName(names[i].key, target.key)) continue;
    if (readText(names[i].section.c_str(), names[i].key.c_str(), path) != before[i])
      fuzzFailure("a write changed another key");
  }
  unlink(path.c_str());
  return 0;
}
