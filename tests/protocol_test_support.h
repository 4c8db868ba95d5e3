// What the protocol tests share: name tables in plain functions with small
// fixed tables, so the readers run without settings files; checks that a
// record read from any bytes is sound; and deterministic hostile input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "config/name_tables.h"
#include "protocols/protocols.h"
#include "support/text.h"
#include "test_files.h"

namespace tabledouble {

struct Pair {
  const char* key;
  const char* value;
};

// CharServers: names to keys and keys to names in one table.
inline const Pair kServers[] = {
    {"Chaos", "cha"},
    {"cha", "Chaos"},
    {"Loki", "lok"},
    {"lok", "Loki"},
    // A key that fills its field.
    {"Long", "abcdefghijklmn"},
};

inline const Pair kJobsByName[] = {
    {"剣", "1"},
    {"騎", "7"},
    {"剣士見習い", "9"},
};

inline const Pair kJobsByNumber[] = {
    {"1", "剣"},
    {"7", "騎"},
    {"-1", "無"},
};

// Official to local.
inline const Pair kMapsToLocal[] = {
    {"prontera", "プロンテラ"},
    {"geffen", "ゲフェン"},
};

// Local to official; one local name leads to the login screen.
inline const Pair kMapsToOfficial[] = {
    {"プロンテラ", "prontera"},
    {"ゲフェン", "geffen"},
    {"ログイン画面", "login"},
    {"長い名前", "abcdefghijklmnopqrstuvwxyz01234"},
};

// How often each lookup ran, so a test can tell a lookup that was skipped
// from one that found nothing.
struct Calls {
  int serverKey = 0;
  int serverName = 0;
  int jobId = 0;
  int jobShort = 0;
  int mapLocalName = 0;
  int mapName = 0;
};
inline Calls calls;

template <size_t N>
const char* find(const Pair (&table)[N], const char* key) {
  for (const Pair& pair : table)
    if (std::strcmp(pair.key, key) == 0) return pair.value;
  return nullptr;
}

// Cut as the real lookups cut: to size - 1 bytes, on a character boundary.
inline void put(const char* found, const char* fallback, char* out, int size) {
  copyField(out, size, found != nullptr ? found : fallback);
}

inline void serverKey(const char* serverName, char* out, int size) {
  ++calls.serverKey;
  put(find(kServers, serverName), "", out, size);
}
inline void serverName(const char* serverKey, char* out, int size) {
  ++calls.serverName;
  put(find(kServers, serverKey), "?server?", out, size);
}
inline int jobId(const char* jobShort) {
  ++calls.jobId;
  const char* found = find(kJobsByName, jobShort);
  return found != nullptr ? parseDecimal(found, -1) : 0;
}
inline void jobShort(int jobId, char* out, int size) {
  ++calls.jobShort;
  const char* key = jobId == 1 ? "1" : jobId == 7 ? "7" : jobId == -1 ? "-1" : "";
  put(find(kJobsByNumber, key), "職", out, size);
}
inline void mapLocalName(const char* mapName, char* out, int size) {
  ++calls.mapLocalName;
  put(find(kMapsToLocal, mapName), mapName, out, size);
}
inline void mapName(const char* mapLocalName, char* out, int size) {
  ++calls.mapName;
  put(find(kMapsToOfficial, mapLocalName), "", out, size);
}

inline const NameTables tables = {serverKey, serverName, jobId, jobShort, mapLocalName, mapName};

}  // namespace tabledouble

namespace protocoltest {

// A record as a reader would find it after earlier reports: every number and
// every text different from anything a reader writes.
inline CharacterRecord staleRecord() {
  CharacterRecord record{};
  resetCharacterRecord(record);
  int* const numbers[] = {&record.jobId,  &record.baseLevel,  &record.jobLevel, &record.exp,
                          &record.expMax, &record.expPerHour, &record.jobExp,   &record.jobExpMax,
                          &record.hp,     &record.hpMax,      &record.sp,       &record.spMax,
                          &record.weight, &record.weightMax,  &record.auxValue};
  for (int* number : numbers) *number = 4242;
  record.status = 4242;
  char* const texts[] = {record.charId,    record.text,    record.charName,     record.serverName,
                         record.serverKey, record.mapName, record.mapLocalName, record.mapFile};
  for (char* text : texts) std::strcpy(text, "stale");
  std::strcpy(record.jobShort, "st");
  return record;
}

// The active record the writer tests start from: one character with every
// field set, the same in every family's tests, with the family's own text.
inline CharacterRecord activeRecord(const char* text) {
  CharacterRecord record{};
  resetCharacterRecord(record);
  record.status = StatusActive;
  std::strcpy(record.charId, "id123");
  std::strcpy(record.text, text);
  std::strcpy(record.charName, "Alice");
  std::strcpy(record.serverName, "Chaos");
  std::strcpy(record.serverKey, "cha");
  std::strcpy(record.mapName, "prontera");
  std::strcpy(record.mapLocalName, "プロンテラ");
  std::strcpy(record.mapFile, "prontera.rsw");
  std::strcpy(record.jobShort, "剣");
  record.jobId = 1;
  record.baseLevel = 55;
  record.jobLevel = 40;
  record.hp = 100;
  record.hpMax = 200;
  record.sp = 30;
  record.spMax = 40;
  record.exp = 1000;
  record.expMax = 2000;
  record.jobExp = 300;
  record.jobExpMax = 400;
  record.weight = 500;
  record.weightMax = 600;
  record.expPerHour = 1234;
  record.auxValue = 5;
  return record;
}

struct RecordText {
  const char* field;
  const char* text;
  int width;
};

inline std::vector<RecordText> recordTexts(const CharacterRecord& record) {
  return {
      {"charId", record.charId, kCharIdSize},
      {"text", record.text, kTextSize},
      {"charName", record.charName, kCharNameSize},
      {"jobShort", record.jobShort, kJobShortSize},
      {"serverName", record.serverName, kServerNameSize},
      {"serverKey", record.serverKey, kServerKeySize},
      {"mapName", record.mapName, kMapNameSize},
      {"mapLocalName", record.mapLocalName, kMapLocalNameSize},
      {"mapFile", record.mapFile, kMapFileSize},
  };
}

// True when the text ends in the first byte of a double-byte character.
inline bool endsInLeadByte(const char* text) {
  int position = 0;
  while (text[position] != '\0') {
    if (isShiftJisLeadByte(static_cast<unsigned char>(text[position]))) {
      if (text[position + 1] == '\0') return true;
      position += 2;
    } else {
      position += 1;
    }
  }
  return false;
}

// Every text of the record ends within its width, on a character boundary,
// and holds no \x01 (every reader splits its fields there).
inline void expectSoundTexts(const CharacterRecord& record, const std::string& name) {
  for (const RecordText& t : recordTexts(record)) {
    const void* end = std::memchr(t.text, '\0', static_cast<size_t>(t.width));
    ASSERT_NE(nullptr, end) << name << ": " << t.field << " not terminated within its width";
    EXPECT_FALSE(endsInLeadByte(t.text)) << name << ": " << t.field << " ends in a lead byte";
    EXPECT_EQ(nullptr, std::strchr(t.text, '\x01')) << name << ": " << t.field << " holds \\x01";
  }
}

// The longest entries the writers can make from a record whose texts fit
// their widths (a number is at most 11 bytes).
constexpr size_t kNumberBound = 11;
constexpr size_t kRoGpsEntryBound =
    11 /* separators */ + 11 /* "KESTRO0.5β" */ + (kCharIdSize - 1 + 2) + (kServerNameSize - 1) +
    (kCharNameSize - 1 + 2) + (kMapLocalNameSize - 1 + 2) + 4 * kNumberBound +
    (2 + kJobShortSize - 1 + 2 + 2 * kNumberBound) + (kTextSize - 1 + 2);
constexpr size_t kRagPosEntryBound = 3 /* "R=1" */ + 3 + (kCharIdSize - 1) + 3 + (kTextSize - 1) +
                                     1 + 13 * (kNumberBound + 1) + (kCharNameSize - 1 + 1) +
                                     (kMapLocalNameSize - 1 + 1) + (kMapFileSize - 1 + 1) +
                                     (kServerNameSize - 1 + 1) + (kNumberBound + 1) + 1;
constexpr size_t kAcoNaviEntryBound = 21 /* separators */ + 7 /* "Unknown" */ + (kCharIdSize - 1) +
                                      (kServerNameSize - 1) + (kMapLocalNameSize - 1) +
                                      (kCharNameSize - 1) + 13 * kNumberBound +
                                      (kJobShortSize - 1) + 5 + (kTextSize - 1);

// A deterministic byte source (xorshift32), the same on every platform.
class ByteSource {
 public:
  explicit ByteSource(uint32_t seed) : state_(seed != 0 ? seed : 1) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int below(int bound) { return static_cast<int>(next() % static_cast<uint32_t>(bound)); }

 private:
  uint32_t state_;
};

// Bytes that mean something to some reader, drawn more often than others:
// separators, quotes, slashes, commas, brackets, tabs, digits, signs, and
// first and second bytes of double-byte characters.
inline char hostileByte(ByteSource& source) {
  static const char kMeaningful[] =
      "\x01\x01\x01\x02\x02\x03\x04\"\"//,,[]\t h-0123456789 "
      "\x81\x9F\xE0\xFC\x40\x7E\x80\xFC\x83\x8C";
  if (source.below(4) == 0) return static_cast<char>(1 + source.below(255));
  return kMeaningful[source.below(static_cast<int>(sizeof kMeaningful - 1))];
}

// Random bytes, no terminator inside; at most 1023 of them.
inline std::string hostileText(ByteSource& source, int maxLength) {
  std::string text;
  int length = source.below(maxLength + 1);
  for (int i = 0; i < length; ++i) text += hostileByte(source);
  return text;
}

// A valid report with its structure damaged: separators dropped or doubled,
// bytes replaced, the end cut off.
inline std::string mangled(ByteSource& source, const std::string& valid) {
  std::string text;
  for (char c : valid) {
    bool separator = c == '\x01' || c == '\x02' || c == '"' || c == '/' || c == ',';
    int roll = source.below(16);
    if (separator && roll == 0) continue;    // dropped
    if (separator && roll == 1) text += c;   // doubled
    if (roll == 2) c = hostileByte(source);  // replaced
    text += c;
  }
  if (source.below(3) == 0)
    text.resize(static_cast<size_t>(source.below(static_cast<int>(text.size()) + 1)));
  if (text.size() > 1023) text.resize(1023);
  return text;
}

// The report in a heap block of exactly its size, so a read past its
// terminator leaves the block (and is caught by an address-checking build).
class ExactText {
 public:
  explicit ExactText(const std::string& text) : bytes_(new char[text.size() + 1]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[text.size()] = '\0';
  }
  const char* get() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// A record with guard bytes on both sides, to catch writes past it.
struct GuardedRecord {
  unsigned char before[64];
  CharacterRecord record;
  unsigned char after[64];

  explicit GuardedRecord(const CharacterRecord& initial) : record(initial) {
    std::memset(before, 0x5A, sizeof before);
    std::memset(after, 0x5A, sizeof after);
  }
  bool guardsIntact() const {
    for (unsigned char b : before)
      if (b != 0x5A) return false;
    for (unsigned char b : after)
      if (b != 0x5A) return false;
    return true;
  }
};

inline int countByte(const std::string& text, char c) {
  int count = 0;
  for (char x : text)
    if (x == c) ++count;
  return count;
}

using ReportReader = void (*)(const char* report, CharacterRecord& record,
                              const NameTables& tables);
using EntryWriter = int (*)(const CharacterRecord& record, std::string& out);

// A writer appends exactly the entry and returns its length.
inline void expectWrites(EntryWriter write, const CharacterRecord& record, const std::string& entry,
                         const std::string& name) {
  std::string out = "before";
  int written = write(record, out);
  EXPECT_EQ(visible("before" + entry), visible(out)) << name;
  EXPECT_EQ(static_cast<int>(entry.size()), written) << name;
}

// A status the writers have no form for writes nothing at all.
inline void expectNothingForStatuses(EntryWriter write, CharacterRecord record,
                                     std::initializer_list<int> statuses) {
  for (int status : statuses) {
    record.status = status;
    std::string out = "before";
    EXPECT_EQ(0, write(record, out)) << "status " << status;
    EXPECT_EQ("before", out) << "status " << status;
  }
}

// formatEntry reaches this writer for its family.
inline void expectDispatched(int kind, EntryWriter write, const CharacterRecord& record) {
  std::string direct;
  std::string dispatched;
  write(record, direct);
  EXPECT_EQ(static_cast<int>(direct.size()), formatEntry(kind, record, dispatched));
  EXPECT_EQ(visible(direct), visible(dispatched));
}

// Reads a report, in a block of exactly its size, into a record with guards
// on both sides; nothing may be written past the record and every text must
// be sound. With `scramble`, the stale texts start unterminated, so a text
// the reader fails to set shows up as one without a terminator.
inline CharacterRecord readGuarded(ReportReader read, const std::string& report,
                                   const CharacterRecord& initial, bool scramble,
                                   const std::string& name) {
  GuardedRecord guarded(initial);
  if (scramble) {
    for (const RecordText& t : recordTexts(guarded.record))
      std::memset(const_cast<char*>(t.text), 'Z', static_cast<size_t>(t.width));
  }
  ExactText text(report);
  read(text.get(), guarded.record, tabledouble::tables);
  EXPECT_TRUE(guarded.guardsIntact()) << name;
  expectSoundTexts(guarded.record, name);
  return guarded.record;
}

// Every family's entry written from the record stays within its bound, and
// each writer returns what it appended. The entries, by family number.
inline std::vector<std::string> expectBoundedEntries(const CharacterRecord& record,
                                                     const std::string& name) {
  const size_t bounds[kKindCount] = {0, kRoGpsEntryBound, kRagPosEntryBound, kAcoNaviEntryBound};
  std::vector<std::string> entries(kKindCount);
  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    int written = formatEntry(kind, record, entries[kind]);
    EXPECT_EQ(static_cast<int>(entries[kind].size()), written) << name << ", family " << kind;
    EXPECT_LE(entries[kind].size(), bounds[kind]) << name << ", family " << kind;
  }
  return entries;
}

// One writer case: a change to the shared active record, and the entry it
// must give.
struct WriteCase {
  const char* name;
  void (*change)(CharacterRecord&);
  std::string entry;
};

// The writer's entry for each case, made from the shared active record with
// the case's change.
inline void expectWriteCases(EntryWriter write, const char* text, std::span<const WriteCase> rows) {
  for (const WriteCase& row : rows) {
    CharacterRecord record = activeRecord(text);
    row.change(record);
    expectWrites(write, record, row.entry, row.name);
  }
}

// The entry one family's writer makes of what another family's reader read
// from a report into a stale record.
inline std::string writtenFrom(ReportReader read, const char* report, EntryWriter write) {
  CharacterRecord record = staleRecord();
  read(report, record, tabledouble::tables);
  std::string entry;
  write(record, entry);
  return entry;
}

// What a family's cut keeps of a received text that begins with its prefix.
struct CutCase {
  const char* name;
  std::string_view text;
  bool keep;
  std::string_view kept;  // when kept
};

// The family row's cut for each case: a kept part always lies inside the
// text, and is exactly the bytes the case names.
inline void expectCuts(int kind, std::span<const CutCase> rows) {
  const Family* family = familyOf(kind);
  ASSERT_NE(nullptr, family) << "family " << kind;
  for (const CutCase& row : rows) {
    const std::string text(row.text);
    const int length = static_cast<int>(text.size());
    KeptPart part = family->cut(text.c_str(), length);
    EXPECT_EQ(row.keep, part.keep) << row.name;
    if (!row.keep || !part.keep) continue;
    ASSERT_TRUE(part.start >= 0 && part.length >= 0 && part.start + part.length <= length)
        << row.name << ": kept " << part.start << "+" << part.length << " of " << length;
    EXPECT_EQ(visible(std::string(row.kept)), visible(text.substr(part.start, part.length)))
        << row.name;
  }
}

// Whether a stored report keeps its family's framing, so that it is relayed
// unchanged.
struct FramingCase {
  const char* name;
  std::string report;
  bool framed;
};

inline void expectFraming(int kind, std::span<const FramingCase> rows) {
  for (const FramingCase& row : rows)
    EXPECT_EQ(row.framed, reportFramed(kind, row.report.c_str())) << row.name;
}

// Whether the text a receive begins with lacks its report's end, as intake
// asks it of whichever family's prefix the text starts with.
struct LacksEndCase {
  std::string text;
  bool lacksEnd;
};

inline void expectLacksEnd(int kind, std::span<const LacksEndCase> rows) {
  for (const LacksEndCase& row : rows) {
    const int length = static_cast<int>(row.text.size());
    ASSERT_EQ(kind, classifyReport(row.text.data(), length)) << visible(row.text);
    EXPECT_EQ(row.lacksEnd, reportLacksEnd(row.text.data(), length)) << visible(row.text);
  }
}

// How a family's row reads a text that a receive ended in: whether it lacks
// its end, where the search for its end begins once the next bytes are
// joined to it (-1: the text does not say), and how many more bytes belong
// to a report that is ignored whole.
struct RestCase {
  const char* name;
  std::string_view text;
  bool lacksEnd;
  int restFrom;     // for a text that lacks its end
  int ignoredRest;  // likewise
};

inline void expectRests(int kind, std::span<const RestCase> rows) {
  const Family* family = familyOf(kind);
  ASSERT_NE(nullptr, family) << "family " << kind;
  for (const RestCase& row : rows) {
    const std::string text(row.text);
    const int length = static_cast<int>(text.size());
    ASSERT_EQ(kind, classifyReport(text.data(), length)) << row.name;
    EXPECT_EQ(row.lacksEnd, family->lacksEnd(text.data(), length)) << row.name;
    if (!row.lacksEnd) continue;
    EXPECT_EQ(row.restFrom, family->restFrom(text.data(), length)) << row.name;
    EXPECT_EQ(row.ignoredRest, family->ignoredRest(text.data(), length)) << row.name;
  }
}

// A family's whole message around a list of entries.
struct WrapCase {
  const char* name;
  int count;
  std::string entries;
  std::string message;
};

inline void expectWraps(int kind, std::span<const WrapCase> rows) {
  const Family* family = familyOf(kind);
  ASSERT_NE(nullptr, family) << "family " << kind;
  for (const WrapCase& row : rows) {
    std::string message;
    family->wrap(row.count, row.entries, message);
    EXPECT_EQ(visible(row.message), visible(message)) << row.name;
  }
}

// Each field of a standard report in turn filled with one byte to the
// longest a report may be, each such report checked.
inline void forEachLongField(int fieldCount, std::string_view fillers,
                             std::string (*reportWith)(int index, const std::string& field),
                             void (*check)(const std::string& report, const std::string& name)) {
  for (int index = 0; index < fieldCount; ++index) {
    for (char filler : fillers) {
      std::string report = reportWith(index, std::string(1023, filler));
      report.resize(1023);
      check(report,
            "long field " + std::to_string(index) + " of " + visible(std::string(1, filler)));
    }
  }
}

}  // namespace protocoltest
