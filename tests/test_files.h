// Small file fixtures for the tests: a fresh directory per test and whole-file
// reads and writes, byte for byte, on both platforms.
#pragma once

#include <string>

// A directory of its own, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The full path of a file in the directory, with the platform's separators.
  std::string path(const std::string& name) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// Bytes shown as text with every byte outside printable ASCII as \xNN, so a
// failed comparison says where two byte strings differ.
std::string visible(const std::string& bytes);

// How many times `part` occurs in `text` (overlapping occurrences counted).
int countOf(const std::string& text, const std::string& part);
