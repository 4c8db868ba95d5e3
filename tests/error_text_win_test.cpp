// The Windows words of a failed call's error buffer: the system's text where
// it has one, the Windows Sockets code's name where it has none (Wine has no
// text for most of them), and the number as the last resort.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

TEST(ErrorText, NamesEveryCodeThatHasNoText) {
  struct Row {
    const char* name;
    int code;
    const char* neverSaid;  // what a missing text would leave
  };
  const Row rows[] = {
      {"a file that is missing", 2, "open C:\\x.log: error 2"},
      {"a port in use", 10048, "open C:\\x.log: error 10048"},
      {"a socket layer not started", 10093, "open C:\\x.log: error 10093"},
  };
  for (const Row& row : rows) {
    char error[kErrorTextSize] = "";
    describeError(error, "open", "C:\\x.log", row.code);
    std::string text = error;
    EXPECT_EQ(0u, text.rfind("open C:\\x.log: ", 0)) << row.name << ": " << text;
    EXPECT_GT(text.size(), std::string("open C:\\x.log: ").size() + 2) << row.name;
    EXPECT_NE(row.neverSaid, text) << row.name;
    // One line, without the system's own line end.
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << row.name << ": " << text;
  }
  char error[kErrorTextSize] = "";
  describeError(error, "bind", nullptr, 0x7654321);
  EXPECT_STREQ("bind: error 124076833", error);
}

}  // namespace
