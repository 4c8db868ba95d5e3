#include "fuzz_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/internal.h"

int messageBoxesShown = 0;

void showMessageBox(const char*, const char*, MessageBoxIcon, const char*) { ++messageBoxesShown; }

// The platform's message box file is replaced here as a whole; its console
// lines have nowhere to go while fuzzing.
void writeConsoleLine(const char*) {}
void writeConsoleErrorUtf8(const char*) {}

const std::string& fuzzScratchDir() {
  static const std::string dir = [] {
    // Memory-backed when there is /dev/shm: inputs are written at fuzzing speed.
    struct stat st {};
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/kestro-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fuzzFailure("no scratch directory");
    // Every input removes its files; the directory goes when the run ends.
    static std::string made;
    made = pattern;
    atexit([] { rmdir(made.c_str()); });
    return pattern;
  }();
  return dir;
}

std::string freshScratchPath(const char* stem) {
  static unsigned long counter = 0;
  return fuzzScratchDir() + "/" + stem + "-" + std::to_string(counter++) + ".ini";
}

void fuzzFailure(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  abort();
}
