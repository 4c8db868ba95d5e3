/*
 * Keeps a hash table that leads from a socket to its table slot, and a two-level bitmap of free
 * slots. Each create function first frees what the struct held, so a struct must start out zeroed
 * or with live pointers. The hash table stores slot numbers and reads the sockets from the slots
 * themselves, so a slot is indexed after its socket is set and unindexed before it is cleared. A
 * change to a free bit updates its summary bit in the same call, and the search for the lowest
 * slot relies on that.
 */
#include "relay/slot_index.h"

#include <bit>
#include <cstdlib>

namespace {

// Needs bits of 1 or more: with 0 the shift would be by 64, which is undefined for a 64-bit value.
size_t homeCell(const SocketIndex& index, SocketHandle socket) {
  // Fibonacci hashing spreads handles that are multiples of 4 (Windows) as
  // well as small consecutive numbers (Linux).
  return static_cast<size_t>((static_cast<uint64_t>(socket) * 0x9E3779B97F4A7C15ull) >>
                             (64 - index.bits));
}

size_t cellMask(const SocketIndex& index) { return (static_cast<size_t>(1) << index.bits) - 1; }

}  // namespace

void releaseSocketIndex(SocketIndex& index) {
  std::free(index.cells);
  index = {nullptr, 0};
}

bool createSocketIndex(SocketIndex& index, int slotCount) {
  releaseSocketIndex(index);
  // With at most half the cells taken, a probe meets an empty cell and ends: 3000 slots ask for
  // 6000 cells and get bits = 13, which is 8192.
  int bits = 1;
  while ((static_cast<size_t>(1) << bits) < static_cast<size_t>(slotCount) * 2) ++bits;
  int* cells = static_cast<int*>(std::calloc(static_cast<size_t>(1) << bits, sizeof(int)));
  if (cells == nullptr) return false;
  index = {cells, bits};
  return true;
}

void indexSlot(SocketIndex& index, const ClientSlot* slots, int slotNumber) {
  if (index.bits == 0 || slotNumber < 0) return;
  size_t cell = homeCell(index, slots[slotNumber].socket);
  while (index.cells[cell] != 0) cell = (cell + 1) & cellMask(index);
  index.cells[cell] = slotNumber + 1;
}

void unindexSlot(SocketIndex& index, const ClientSlot* slots, int slotNumber) {
  if (index.bits == 0 || slotNumber < 0) return;
  size_t mask = cellMask(index);
  size_t hole = homeCell(index, slots[slotNumber].socket);
  while (index.cells[hole] != 0 && index.cells[hole] != slotNumber + 1) hole = (hole + 1) & mask;
  if (index.cells[hole] == 0) return;
  index.cells[hole] = 0;
  // Cells after the hole that could not sit at their home cell move back, so
  // that no search stops at the hole short of them.
  for (size_t next = (hole + 1) & mask; index.cells[next] != 0; next = (next + 1) & mask) {
    size_t home = homeCell(index, slots[index.cells[next] - 1].socket);
    // An entry may move back unless its home lies after the hole on the way to it. With the hole
    // at 2 and next at 3, home 2 moves and home 3 stays. With the hole at 7 of 8 cells and next
    // wrapped to 0, home 7 moves and home 0 stays.
    bool reachable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
    if (reachable) {
      index.cells[hole] = index.cells[next];
      index.cells[next] = 0;
      hole = next;
    }
  }
}

int findIndexedSlot(const SocketIndex& index, const ClientSlot* slots, int slotCount,
                    SocketHandle socket) {
  size_t mask = cellMask(index);
  for (size_t cell = homeCell(index, socket); index.cells[cell] != 0; cell = (cell + 1) & mask) {
    int slotNumber = index.cells[cell] - 1;
    if (slotNumber < slotCount && slots[slotNumber].socket == socket) return slotNumber;
  }
  return -1;
}

void releaseFreeSlots(FreeSlots& slots) {
  std::free(slots.words);
  std::free(slots.summary);
  slots = {nullptr, nullptr, 0, 0};
}

void setFreeBit(FreeSlots& slots, int slotNumber, bool free) {
  if (slots.wordCount == 0 || slotNumber < 0) return;
  int word = slotNumber / 64;
  uint64_t bit = static_cast<uint64_t>(1) << (slotNumber % 64);
  if (free)
    slots.words[word] |= bit;
  else
    slots.words[word] &= ~bit;
  uint64_t summaryBit = static_cast<uint64_t>(1) << (word % 64);
  if (slots.words[word] != 0)
    slots.summary[word / 64] |= summaryBit;
  else
    slots.summary[word / 64] &= ~summaryBit;
}

bool createFreeSlots(FreeSlots& slots, int slotCount) {
  releaseFreeSlots(slots);
  int wordCount = (slotCount + 63) / 64;
  if (wordCount == 0) return true;
  int summaryCount = (wordCount + 63) / 64;
  auto* words =
      static_cast<uint64_t*>(std::calloc(static_cast<size_t>(wordCount), sizeof(uint64_t)));
  auto* summary =
      static_cast<uint64_t*>(std::calloc(static_cast<size_t>(summaryCount), sizeof(uint64_t)));
  if (words == nullptr || summary == nullptr) {
    std::free(words);
    std::free(summary);
    return false;
  }
  slots = {words, summary, wordCount, summaryCount};
  // Set one by one so that bits past slotCount stay 0: 130 slots take 3 words, and the last has
  // just 2 bits set.
  for (int i = 0; i < slotCount; ++i) setFreeBit(slots, i, true);
  return true;
}

int lowestFreeSlot(const FreeSlots& slots) {
  for (int s = 0; s < slots.summaryCount; ++s) {
    if (slots.summary[s] == 0) continue;
    // A set summary bit promises a word that is not 0; for a zero word countr_zero gives 64, a
    // slot of the next word.
    int word = s * 64 + std::countr_zero(slots.summary[s]);
    return word * 64 + std::countr_zero(slots.words[word]);
  }
  return -1;
}
