#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

// The build stores every narrow literal as Shift-JIS; a build that loses the
// execution character set would put UTF-8 on the wire and in every file.
TEST(NarrowLiterals, AreShiftJis) {
  const std::string text = "サーバー起動\r\n";
  const std::string expected =
      "\x83\x54\x81\x5B\x83\x6F\x81\x5B\x8B\x4E\x93\xAE\x0D\x0A";
  EXPECT_EQ(visible(expected), visible(text));
}

TEST(NarrowLiterals, KeepSecondBytesThatLookLikeAscii) {
  EXPECT_EQ(visible("\x83\x5C\x83\x50\x83\x62\x83\x67"), visible("ソケット"));
  EXPECT_EQ(visible("\x83\xC0"), visible("β"));
  EXPECT_EQ(visible("\x81\x40"), visible("　"));
}

}  // namespace
