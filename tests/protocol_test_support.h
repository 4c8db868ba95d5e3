// What the protocol tests share: name tables in plain functions with small
// fixed tables, so the readers run without settings files; checks that a
// record read from any bytes is sound; and deterministic hostile input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/name_tables.h"
#include "protocols/protocols.h"
#include "relay/client.h"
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
inline ClientSlot staleRecord() {
  ClientSlot slot{};
  resetClientRecord(slot);
  int* const numbers[] = {&slot.jobId,  &slot.baseLevel,  &slot.jobLevel, &slot.exp,
                          &slot.expMax, &slot.expPerHour, &slot.jobExp,   &slot.jobExpMax,
                          &slot.hp,     &slot.hpMax,      &slot.sp,       &slot.spMax,
                          &slot.weight, &slot.weightMax,  &slot.auxValue};
  for (int* number : numbers) *number = 4242;
  slot.status = 4242;
  std::strcpy(slot.charId, "stale");
  std::strcpy(slot.text, "stale");
  std::strcpy(slot.charName, "stale");
  std::strcpy(slot.jobShort, "st");
  std::strcpy(slot.serverName, "stale");
  std::strcpy(slot.serverKey, "stale");
  std::strcpy(slot.mapName, "stale");
  std::strcpy(slot.mapLocalName, "stale");
  std::strcpy(slot.mapFile, "stale");
  return slot;
}

struct RecordText {
  const char* field;
  const char* text;
  int width;
};

inline std::vector<RecordText> recordTexts(const ClientSlot& slot) {
  return {
      {"charId", slot.charId, kCharIdSize},
      {"text", slot.text, kTextSize},
      {"charName", slot.charName, kCharNameSize},
      {"jobShort", slot.jobShort, kJobShortSize},
      {"serverName", slot.serverName, kServerNameSize},
      {"serverKey", slot.serverKey, kServerKeySize},
      {"mapName", slot.mapName, kMapNameSize},
      {"mapLocalName", slot.mapLocalName, kMapLocalNameSize},
      {"mapFile", slot.mapFile, kMapFileSize},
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
inline void expectSoundTexts(const ClientSlot& slot, const std::string& name) {
  for (const RecordText& t : recordTexts(slot)) {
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

// A slot with guard bytes on both sides, to catch writes past the record.
struct GuardedSlot {
  unsigned char before[64];
  ClientSlot slot;
  unsigned char after[64];

  explicit GuardedSlot(const ClientSlot& initial) : slot(initial) {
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

using ReportReader = void (*)(const char* report, CharacterRecord& record, const NameTables& tables);
using EntryWriter = int (*)(const CharacterRecord& record, std::string& out);

// A writer appends exactly the entry and returns its length.
inline void expectWrites(EntryWriter write, const ClientSlot& slot, const std::string& entry,
                         const std::string& name) {
  std::string out = "before";
  int written = write(slot, out);
  EXPECT_EQ(visible("before" + entry), visible(out)) << name;
  EXPECT_EQ(static_cast<int>(entry.size()), written) << name;
}

// A status the writers have no form for writes nothing at all.
inline void expectNothingForStatuses(EntryWriter write, ClientSlot slot,
                                     std::initializer_list<int> statuses) {
  for (int status : statuses) {
    slot.status = status;
    std::string out = "before";
    EXPECT_EQ(0, write(slot, out)) << "status " << status;
    EXPECT_EQ("before", out) << "status " << status;
  }
}

// formatEntry reaches this writer for its family.
inline void expectDispatched(int kind, EntryWriter write, const ClientSlot& slot) {
  std::string direct;
  std::string dispatched;
  write(slot, direct);
  EXPECT_EQ(static_cast<int>(direct.size()), formatEntry(kind, slot, dispatched));
  EXPECT_EQ(visible(direct), visible(dispatched));
}

// Reads a report, in a block of exactly its size, into a slot with guards on
// both sides; nothing may be written past the record and every text must be
// sound. With `scramble`, the stale texts start unterminated, so a text the
// reader fails to set shows up as one without a terminator.
inline ClientSlot readGuarded(ReportReader read, const std::string& report, ClientSlot initial,
                              bool scramble, const std::string& name) {
  GuardedSlot guarded(initial);
  if (scramble) {
    for (const RecordText& t : recordTexts(guarded.slot))
      std::memset(const_cast<char*>(t.text), 'Z', static_cast<size_t>(t.width));
  }
  ExactText text(report);
  read(text.get(), guarded.slot, tabledouble::tables);
  EXPECT_TRUE(guarded.guardsIntact()) << name;
  expectSoundTexts(guarded.slot, name);
  return guarded.slot;
}

// Every family's entry written from the record stays within its bound, and
// each writer returns what it appended. The entries, by family number.
inline std::vector<std::string> expectBoundedEntries(const ClientSlot& slot,
                                                     const std::string& name) {
  const size_t bounds[kKindCount] = {0, kRoGpsEntryBound, kRagPosEntryBound, kAcoNaviEntryBound};
  std::vector<std::string> entries(kKindCount);
  for (int kind = KindRoGps; kind <= KindAcoNavi; ++kind) {
    int written = formatEntry(kind, slot, entries[kind]);
    EXPECT_EQ(static_cast<int>(entries[kind].size()), written) << name << ", family " << kind;
    EXPECT_LE(entries[kind].size(), bounds[kind]) << name << ", family " << kind;
  }
  return entries;
}

}  // namespace protocoltest
