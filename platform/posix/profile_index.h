// The index of one parsed settings or table file, as the Linux settings-file
// services look values up in it: the entries of the file's first section of
// each name, the first entry of each key in it, in one flat table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/ini_text.h"

// A lookup in a table nobody touched for a second (the usual case: one report
// a second per client, with the kernel's work between) pays for every line of
// memory it touches, so a cell holds the folded key and the value themselves
// when they fit, as most do: a lookup then touches one cell.
struct ProfileIndexCell {
  uint32_t hash;  // of section number and folded key; 0 marks an empty cell
  uint32_t section;
  uint32_t keyLength;
  uint32_t valueLength;
  uint32_t spareOffset;  // when not held here: where key and value are in spare
  uint8_t hasValue;      // the line holds '='
  uint8_t held;          // key and value are in bytes
  char bytes[42];
};
static_assert(sizeof(ProfileIndexCell) == 64, "one cell, one cache line");

// Section names are looked up by string_view, folded into a buffer on the
// stack instead of a new string.
struct IniNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct IniNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

struct ProfileIndex {
  std::vector<ProfileIndexCell> cells;  // a power of two, at most half full
  std::string spare;                    // keys and values too long for their cell
  std::unordered_map<std::string, uint32_t, IniNameHash, IniNameEqual> sections;  // folded name -> number
};

// Fills an empty index from the parsed text; the index holds its own copies.
void buildProfileIndex(ProfileIndex& index, const IniText& ini);

// The number of the first section of that name (blanks around it ignored), or
// -1 when the file has none.
int64_t findProfileSection(const ProfileIndex& index, std::string_view section);

// The value of key (blanks around it ignored) in the section of that number,
// quotes removed; false when the key is missing or its line holds no '='.
bool findProfileEntry(const ProfileIndex& index, uint32_t section, std::string_view key,
                      std::string_view& value);
