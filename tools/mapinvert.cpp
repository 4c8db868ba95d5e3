// kestro-mapinvert: the detail settings dialog's "create from the official →
// Japanese file" button for Linux, where there is no dialog. It writes the
// local-to-official map table DESTINATION from the official-to-local table
// SOURCE; a failure prints the message box's text on stderr.
#include <cstdio>
#include <cstring>

#include "config/map_invert.h"

namespace {

constexpr char kUsage[] =
    "usage: kestro-mapinvert DESTINATION SOURCE\n"
    "       kestro-mapinvert --help\n"
    "Writes the local-to-official map table DESTINATION (Japanese name=official name)\n"
    "from the official-to-local map table SOURCE (official name=Japanese name).\n"
    "Exit status: 0 done, 1 failed, 2 wrong call.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return invertMapTable(argv[1], argv[2]) == kOk ? 0 : 1;
}
