/*
 * Runs invertMapTable on real files in a temporary directory and checks its return value, the
 * message boxes it shows and the bytes left on disk. A test sets up the files, calls invert(),
 * which keeps the boxes in boxes_, and then compares file contents and the directory's names.
 * Success counts as 0, failure as 1 with a single failure box and the old destination kept. The
 * accepted line forms are rows of kLineCases; refusals and file errors have tests of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/map_invert.h"
#include "message_box_watch.h"
#include "platform/platform.h"
#include "platform_test_support.h"
#include "test_files.h"

namespace {

const SeenMessageBox kFailureBox = {utf8(u8"エラー"), utf8(u8"失敗しました"), ""};

// The names in a directory, to see that nothing is left beside the table.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives its entries in no fixed order, so they are sorted to be compared with
  // a written list.
  std::sort(names.begin(), names.end());
  return names;
}

class MapInvert : public ::testing::Test {
 protected:
  // Runs the inversion; the boxes it showed go to boxes_.
  int invert(const std::string& destination, const std::string& source) {
    // The watch has to exist before the call, because it sees only boxes shown while it lives.
    // Assigning the result of finish() replaces the boxes of the row before, so boxes_ belongs to
    // this call alone.
    MessageBoxWatch watch;
    int result = invertMapTable(destination.c_str(), source.c_str());
    boxes_ = watch.finish();
    return result;
  }
  // Exactly one box must have appeared, so a second box for the same failure also counts as wrong.
  // The reason is not compared, since it is filled on Linux only.
  bool showedFailure() const {
    return boxes_.size() == 1 && boxes_[0].caption == kFailureBox.caption &&
           boxes_[0].text == kFailureBox.text;
  }

  // Must stay the first member: members are initialized in the order of declaration, and both
  // paths below are built from it.
  TempDir dir_;
  std::string source_ = dir_.path("mapjp.ini");
  std::string destination_ = dir_.path("jpmap.ini");
  std::vector<SeenMessageBox> boxes_;
};

struct LineCase {
  const char* name;
  std::string source;
  std::string written;
};

// 126 + 1 + 126 = 253 bytes, the longest entry that is still converted; one more byte in the key
// makes the failing row further down.
const std::string k253 = std::string(126, 'k') + "=" + std::string(126, 'v');

// In the row about the byte after CR, "a=b" ends at the first CR and X is skipped; "c=d" ends at
// the next CR and the second CR is skipped. The LF then belongs to the last key, so "\ne=f"
// becomes "f=\ne". The zero-byte row passes its length, 12, because a string built from the bare
// literal would stop at the zero and never hold c=d.
const LineCase kLineCases[] = {
    {"key and value swap", "x=y\r\n", "y=x\r\n"},
    {"split at the first =", "x=y=z\r\n", "y=z=x\r\n"},
    {"empty value", "x=\r\n", "=x\r\n"},
    {"empty key", "=y\r\n", "y=\r\n"},
    {"nothing is trimmed", " a = b \r\n", " b = a \r\n"},
    {"Shift-JIS names", "prontera=プロンテラ\r\n", "プロンテラ=prontera\r\n"},
    {"section line copied with what follows it", "[Map] ; list\r\nx=y\r\n",
     "[Map] ; list\r\ny=x\r\n"},
    {"section line with = is not swapped", "[a=b]\r\n", "[a=b]\r\n"},
    {"comment line dropped, = or not", ";a=b\r\n; note\r\nc=d\r\n", "d=c\r\n"},
    {"line without = dropped", "abc\r\nx=y\r\n", "y=x\r\n"},
    {"blank lines dropped", "\r\n\r\nx=y\r\n\r\n", "y=x\r\n"},
    {"last line without CR LF", "a=b\r\nc=d", "b=a\r\nd=c\r\n"},
    {"LF-only line ends: one line", "a=b\nc=d\n", "b\nc=d\n=a\r\n"},
    {"the byte after CR is skipped whatever it is", "a=b\rXc=d\r\r\ne=f",
     "b=a\r\nd=c\r\nf=\ne\r\n"},
    {"CR as the last byte ends the text", "a=b\r", "b=a\r\n"},
    {"the text ends at the first zero byte", std::string("a=b\r\n\0c=d\r\n", 12), "b=a\r\n"},
    {"empty source", "", ""},
    {"a line of 253 bytes is converted", k253 + "\r\n",
     std::string(126, 'v') + "=" + std::string(126, 'k') + "\r\n"},
    {"long lines that are dropped anyway may be any length",
     ";" + std::string(400, 'c') + "\r\n" + std::string(400, 'n') + "\r\nx=y\r\n", "y=x\r\n"},
};

}  // namespace

TEST_F(MapInvert, ConvertsEveryLineByItsKind) {
  for (const LineCase& row : kLineCases) {
    writeFile(source_, row.source);
    // Emptied before each row, so the table written for the row before cannot pass for this one's.
    writeFile(destination_, "");
    EXPECT_EQ(invert(destination_, source_), 0) << row.name;
    EXPECT_TRUE(boxes_.empty()) << row.name;
    EXPECT_EQ(visible(readFile(destination_)), visible(row.written)) << row.name;
    EXPECT_EQ(readFile(source_), row.source) << row.name << ": the source is only read";
    EXPECT_EQ(namesIn(dir_.root()), (std::vector<std::string>{"jpmap.ini", "mapjp.ini"}))
        << row.name << ": nothing left beside the table";
  }
}

TEST_F(MapInvert, ALongerDestinationHoldsOnlyTheNewTable) {
  // The old file has 5013 bytes and the new table 12, so writing over its start without shortening
  // it would leave old text behind.
  writeFile(destination_, std::string(5000, 'o') + "\r\nold=entry\r\n");
  writeFile(source_, "[Map]\r\nx=y\r\n");
  EXPECT_EQ(invert(destination_, source_), 0);
  EXPECT_EQ(visible(readFile(destination_)), "[Map]\\x0D\\x0Ay=x\\x0D\\x0A");
}

TEST_F(MapInvert, AMissingSourceIsCreatedEmptyAndGivesAnEmptyTable) {
  // The old entry shows that the destination is really emptied, not skipped because there is
  // nothing to convert.
  writeFile(destination_, "old=entry\r\n");
  EXPECT_EQ(invert(destination_, source_), 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(fileExists(source_));
  EXPECT_EQ(readFile(source_), "");
  EXPECT_EQ(readFile(destination_), "");
}

// Lines that would have to be written but do not fit the working texts: a cut
// name would be another name, a dropped section would move its entries.
TEST_F(MapInvert, ALineTooLongToConvertFailsAndLeavesTheDestination) {
  // Both long lines are one byte over the limit: 127 + 1 + 126 and 1 + 252 + 1 are 254. In the
  // first row a good entry comes before the long one, so output sent straight to the destination
  // would already have replaced old=entry when the failure is met.
  const LineCase rows[] = {
      {"entry of 254 bytes", "x=y\r\n" + std::string(127, 'k') + "=" + std::string(126, 'v'), ""},
      {"section of 254 bytes", "[" + std::string(252, 's') + "]\r\nx=y\r\n", ""},
  };
  for (const LineCase& row : rows) {
    writeFile(source_, row.source);
    writeFile(destination_, "old=entry\r\n");
    EXPECT_EQ(invert(destination_, source_), 1) << row.name;
    EXPECT_TRUE(showedFailure()) << row.name;
    EXPECT_EQ(readFile(destination_), "old=entry\r\n") << row.name;
    EXPECT_EQ(namesIn(dir_.root()), (std::vector<std::string>{"jpmap.ini", "mapjp.ini"}))
        << row.name;
  }
}

TEST_F(MapInvert, TheSourceItselfAsDestinationIsRefused) {
  std::string sep(1, pathSeparator());
  struct Row {
    const char* name;
    std::string destination;
  };
  std::vector<Row> rows = {
      {"the same path", source_},
      {"the same file by another path", dir_.root() + sep + "." + sep + "mapjp.ini"},
  };
  // Where letter case matters, MAPJP.INI would name a separate file and there would be nothing to
  // refuse.
  if (fileNamesIgnoreCase())
    rows.push_back({"the same file in other letter case", dir_.path("MAPJP.INI")});
  for (const Row& row : rows) {
    writeFile(source_, "x=y\r\n");
    EXPECT_EQ(invert(row.destination, source_), 1) << row.name;
    EXPECT_TRUE(showedFailure()) << row.name;
    EXPECT_EQ(readFile(source_), "x=y\r\n") << row.name;
    // This test never creates destination_, so the source must be the only name in the directory.
    EXPECT_EQ(namesIn(dir_.root()), std::vector<std::string>{"mapjp.ini"}) << row.name;
  }
}

TEST_F(MapInvert, FilesThatCannotBeOpenedOrReplacedFailWithoutDamage) {
  std::filesystem::create_directory(dir_.path("folder"));
  struct Row {
    const char* name;
    std::string destination;
    std::string source;
  };
  const Row rows[] = {
      {"source is a folder", destination_, dir_.path("folder")},
      {"destination in a folder that does not exist", dir_.path("none") + pathSeparator() + "a.ini",
       source_},
      {"destination is a folder", dir_.path("folder"), source_},
      {"source with an empty name", destination_, ""},
  };
  for (const Row& row : rows) {
    // Both files are written anew for each row, so damage done by one row cannot show up as a
    // failure of the next.
    writeFile(source_, "x=y\r\n");
    writeFile(destination_, "old=entry\r\n");
    EXPECT_EQ(invert(row.destination, row.source), 1) << row.name;
    EXPECT_TRUE(showedFailure()) << row.name;
    EXPECT_EQ(readFile(source_), "x=y\r\n") << row.name;
    EXPECT_EQ(readFile(destination_), "old=entry\r\n") << row.name;
    // The folder made at the start is there in all rows; a "none" in this list would mean the
    // missing folder had been created.
    EXPECT_EQ(namesIn(dir_.root()),
              (std::vector<std::string>{"folder", "jpmap.ini", "mapjp.ini"}))
        << row.name;
  }
}

TEST_F(MapInvert, ASourceHeldByAWriterCannotBeOpened) {
  writeFile(source_, "x=y\r\n");
  writeFile(destination_, "old=entry\r\n");
  PlatformFile writer = openSharedWriteFile(source_.c_str());
  // Without the open writer the inversion would have no reason to fail, so the test stops here.
  // The checks that follow are EXPECTs, which go on after a failure, so closeFile is still
  // reached.
  ASSERT_NE(writer, kNoFile);
  EXPECT_EQ(invert(destination_, source_), 1);
  EXPECT_TRUE(showedFailure());
  closeFile(writer);
  EXPECT_EQ(readFile(destination_), "old=entry\r\n");
}
