#include "platform/posix/profile_index.h"

#include <cstring>

namespace {

uint32_t entryHash(uint32_t section, std::string_view foldedKey) {
  uint32_t h = 2166136261u ^ (section * 0x9E3779B9u);
  for (char c : foldedKey) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  return h != 0 ? h : 1;
}

std::string_view cellKey(const ProfileIndex& index, const ProfileIndexCell& cell) {
  const char* base = cell.held ? cell.bytes : index.spare.data() + cell.spareOffset;
  return std::string_view(base, cell.keyLength);
}

std::string_view cellValue(const ProfileIndex& index, const ProfileIndexCell& cell) {
  const char* base = cell.held ? cell.bytes : index.spare.data() + cell.spareOffset;
  return std::string_view(base + cell.keyLength, cell.valueLength);
}

const ProfileIndexCell* findCell(const ProfileIndex& index, uint32_t section,
                                 std::string_view foldedKey) {
  if (index.cells.empty()) return nullptr;
  uint32_t hash = entryHash(section, foldedKey);
  size_t mask = index.cells.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const ProfileIndexCell& cell = index.cells[at];
    if (cell.hash == 0) return nullptr;
    if (cell.hash == hash && cell.section == section && cellKey(index, cell) == foldedKey)
      return &cell;
  }
}

// The folded name in buffer when it fits there, else in spare.
std::string_view foldInto(std::string_view name, char* buffer, size_t size, std::string& spare) {
  if (name.size() > size) {
    spare = foldedIniName(name);
    return spare;
  }
  std::memcpy(buffer, name.data(), name.size());
  foldIniNameInPlace(buffer, name.size());
  return std::string_view(buffer, name.size());
}

}  // namespace

void buildProfileIndex(ProfileIndex& index, const IniText& ini) {
  struct Entry {
    uint32_t section;
    std::string key;
    std::string_view value;
    bool hasValue;
  };
  std::vector<Entry> entries;
  bool inFirst = false;
  uint32_t section = 0;
  for (const IniLine& line : ini.lines) {
    if (line.kind == IniLineKind::Section) {
      auto inserted = index.sections.try_emplace(foldedIniName(line.name),
                                                 static_cast<uint32_t>(index.sections.size()));
      // Only the first section of a name is ever searched.
      inFirst = inserted.second;
      section = inserted.first->second;
    } else if (line.kind == IniLineKind::Entry && inFirst) {
      entries.push_back({section, foldedIniName(line.name), iniValueOf(line), line.hasValue});
    }
  }
  size_t size = 8;
  while (size < entries.size() * 2) size *= 2;
  index.cells.assign(size, ProfileIndexCell{});
  size_t mask = size - 1;
  for (const Entry& entry : entries) {
    // The first entry of a key is the one found.
    if (findCell(index, entry.section, entry.key) != nullptr) continue;
    ProfileIndexCell cell{};
    cell.hash = entryHash(entry.section, entry.key);
    cell.section = entry.section;
    cell.keyLength = static_cast<uint32_t>(entry.key.size());
    cell.valueLength = static_cast<uint32_t>(entry.value.size());
    cell.hasValue = entry.hasValue;
    if (entry.key.size() + entry.value.size() <= sizeof cell.bytes) {
      cell.held = 1;
      std::memcpy(cell.bytes, entry.key.data(), entry.key.size());
      if (!entry.value.empty())
        std::memcpy(cell.bytes + entry.key.size(), entry.value.data(), entry.value.size());
    } else {
      cell.spareOffset = static_cast<uint32_t>(index.spare.size());
      index.spare.append(entry.key);
      index.spare.append(entry.value);
    }
    size_t at = cell.hash & mask;
    while (index.cells[at].hash != 0) at = (at + 1) & mask;
    index.cells[at] = cell;
  }
}

int64_t findProfileSection(const ProfileIndex& index, std::string_view section) {
  char folded[64];
  std::string spare;
  auto found = index.sections.find(foldInto(trimIniBlanks(section), folded, sizeof folded, spare));
  return found == index.sections.end() ? -1 : found->second;
}

bool findProfileEntry(const ProfileIndex& index, uint32_t section, std::string_view key,
                      std::string_view& value) {
  std::string_view keyName = trimIniBlanks(key);
  if (keyName.empty()) return false;
  char folded[128];
  std::string spare;
  const ProfileIndexCell* cell =
      findCell(index, section, foldInto(keyName, folded, sizeof folded, spare));
  if (cell == nullptr || !cell->hasValue) return false;
  value = cellValue(index, *cell);
  return true;
}
