/*
 * Gives each test a directory of its own and moves file contents as raw bytes, with no line-end
 * translation. Failures to open a file are not reported: a read then yields an empty string.
 */
#include "test_files.h"

#include <atomic>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // The counter separates directories within one process, the random stamp those of different
  // processes.
  static std::atomic<int> counter{0};
  // <chrono> cannot be used here: it holds a literal with no Shift-JIS form.
  static const unsigned stamp = std::random_device{}();
  fs::path dir = fs::temp_directory_path() /
                 ("kestro-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(dir);
  root_ = dir.string();
}

TempDir::~TempDir() {
  // A destructor must not throw, and Windows refuses to delete a file that is still open.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempDir::path(const std::string& name) const {
  return (fs::path(root_) / fs::path(name)).make_preferred().string();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) { return fs::exists(path); }

std::string visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, so a literal one cannot be mistaken for the start of \xNN.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  // Moving on by one byte finds overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}
