// The aids beside the client table: the socket index, whose delete must keep
// every other socket findable, above all where a run of cells wraps around
// the end of the index, and the free-slot bits.
#include "relay/slot_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol_test_support.h"

namespace {

// Four slots: an index of eight cells.
constexpr int kSlotCount = 4;

class SocketIndexTable {
 public:
  explicit SocketIndexTable(int slotCount) : slots_(static_cast<size_t>(slotCount)) {
    for (ClientSlot& slot : slots_) slot.socket = 0;
    created_ = createSocketIndex(index_, slotCount);
  }
  ~SocketIndexTable() { releaseSocketIndex(index_); }
  SocketIndexTable(const SocketIndexTable&) = delete;
  SocketIndexTable& operator=(const SocketIndexTable&) = delete;

  bool created() const { return created_; }
  int cellCount() const { return 1 << index_.bits; }
  int slotCount() const { return static_cast<int>(slots_.size()); }
  ClientSlot* slots() { return slots_.data(); }
  SocketIndex& index() { return index_; }

  void hold(int slotNumber, SocketHandle socket) {
    slots_[static_cast<size_t>(slotNumber)].socket = socket;
    indexSlot(index_, slots_.data(), slotNumber);
  }
  void release(int slotNumber) {
    unindexSlot(index_, slots_.data(), slotNumber);
    slots_[static_cast<size_t>(slotNumber)].socket = 0;
  }
  int find(SocketHandle socket) const {
    return findIndexedSlot(index_, slots_.data(), slotCount(), socket);
  }
  // The cell that holds the slot, or -1.
  int cellOf(int slotNumber) const {
    for (int cell = 0; cell < cellCount(); ++cell)
      if (index_.cells[cell] == slotNumber + 1) return cell;
    return -1;
  }
  int occupiedCells() const {
    int count = 0;
    for (int cell = 0; cell < cellCount(); ++cell) count += index_.cells[cell] != 0;
    return count;
  }
  // What a walk of the table in order finds.
  int walk(SocketHandle socket) const {
    for (int i = 0; i < slotCount(); ++i)
      if (slots_[static_cast<size_t>(i)].socket == socket) return i;
    return -1;
  }

 private:
  std::vector<ClientSlot> slots_;
  SocketIndex index_ = {nullptr, 0};
  bool created_ = false;
};

// The cell a socket's search begins at, as the index itself shows it: the
// cell it takes in an index of its own.
int homeCell(SocketHandle socket) {
  SocketIndexTable alone(kSlotCount);
  alone.hold(0, socket);
  return alone.cellOf(0);
}

// Sockets by the cell their search begins at, several for each cell.
std::vector<std::vector<SocketHandle>> socketsByHome(int cellCount) {
  std::vector<std::vector<SocketHandle>> byHome(static_cast<size_t>(cellCount));
  for (SocketHandle socket = 1; socket < 4000; ++socket) {
    int home = homeCell(socket);
    if (home >= 0 && byHome[static_cast<size_t>(home)].size() < 4)
      byHome[static_cast<size_t>(home)].push_back(socket);
  }
  return byHome;
}

// Cells counted from the end of the index: -1 is the last cell.
constexpr int kLast = -1;
constexpr int kBeforeLast = -2;

struct WrapCase {
  const char* name;
  std::vector<int> homes;  // slot i's socket begins its search here; held in slot order
  int released;            // the slot whose socket is taken out
  std::vector<int> cells;  // where each other slot's cell is then, in slot order
};

const WrapCase kWrapCases[] = {
    {"a cell wrapped to the start moves back to its home at the end", {kLast, kLast}, 0, {kLast}},
    {"and a cell at the start behind it moves home too", {kLast, kLast, 0}, 0, {kLast, 0}},
    {"the wrapped cell taken out, the start's own moves home", {kLast, kLast, 0}, 1, {kLast, 0}},
    {"the last of a chain that wraps taken out", {kLast, kLast, kLast}, 2, {kLast, 0}},
    {"a hole before the end filled from the end and from past it",
     {kBeforeLast, kBeforeLast, kBeforeLast},
     0,
     {kBeforeLast, kLast}},
    {"cells past the end that a search from their home still reaches stay",
     {kBeforeLast, kLast, kLast, 0},
     0,
     {kLast, 0, 1}},
};

TEST(SocketIndex, KeepsEveryOtherSocketFindableWhereCellsWrapAroundTheEnd) {
  SocketIndexTable probe(kSlotCount);
  ASSERT_TRUE(probe.created());
  const int cellCount = probe.cellCount();
  const std::vector<std::vector<SocketHandle>> byHome = socketsByHome(cellCount);
  auto cellAt = [cellCount](int cell) { return cell < 0 ? cellCount + cell : cell; };
  for (const WrapCase& row : kWrapCases) {
    SocketIndexTable table(kSlotCount);
    ASSERT_TRUE(table.created()) << row.name;
    std::vector<size_t> used(static_cast<size_t>(cellCount), 0);
    std::vector<SocketHandle> sockets;
    for (size_t slot = 0; slot < row.homes.size(); ++slot) {
      const std::vector<SocketHandle>& candidates =
          byHome[static_cast<size_t>(cellAt(row.homes[slot]))];
      size_t& next = used[static_cast<size_t>(cellAt(row.homes[slot]))];
      ASSERT_LT(next, candidates.size()) << row.name << ": too few sockets of one home";
      sockets.push_back(candidates[next++]);
      table.hold(static_cast<int>(slot), sockets.back());
    }
    table.release(row.released);
    EXPECT_EQ(-1, table.find(sockets[static_cast<size_t>(row.released)])) << row.name;
    EXPECT_EQ(static_cast<int>(row.cells.size()), table.occupiedCells()) << row.name;
    size_t other = 0;
    for (int slot = 0; slot < static_cast<int>(sockets.size()); ++slot) {
      if (slot == row.released) continue;
      EXPECT_EQ(slot, table.find(sockets[static_cast<size_t>(slot)]))
          << row.name << ", slot " << slot;
      EXPECT_EQ(cellAt(row.cells[other]), table.cellOf(slot)) << row.name << ", slot " << slot;
      ++other;
    }
  }
}

TEST(SocketIndex, TakingOutWhatItDoesNotHoldChangesNothing) {
  SocketIndexTable table(kSlotCount);
  ASSERT_TRUE(table.created());
  table.hold(0, 11);
  table.hold(1, 12);
  std::vector<int> before(table.index().cells, table.index().cells + table.cellCount());
  // A slot whose socket was never indexed, and a slot number of none of ours.
  table.slots()[2].socket = 13;
  unindexSlot(table.index(), table.slots(), 2);
  unindexSlot(table.index(), table.slots(), -1);
  EXPECT_EQ(before, std::vector<int>(table.index().cells, table.index().cells + table.cellCount()));
  EXPECT_EQ(0, table.find(11));
  EXPECT_EQ(1, table.find(12));
  EXPECT_EQ(-1, table.find(13));
}

// Sockets come and go in every slot; the index finds what a walk of the
// table finds, for every socket, after each change. Handles as Linux gives
// them (small consecutive numbers) and as Windows does (multiples of 4).
TEST(SocketIndex, FindsWhatAWalkFindsThroughComingsAndGoings) {
  const struct {
    const char* name;
    SocketHandle step;
  } forms[] = {{"consecutive handles", 1}, {"handles in fours", 4}};
  constexpr int kSlots = 64;
  constexpr int kHandles = 160;
  for (const auto& form : forms) {
    SocketIndexTable table(kSlots);
    ASSERT_TRUE(table.created()) << form.name;
    protocoltest::ByteSource source(2027);
    std::vector<bool> held(kHandles + 1, false);
    for (int step = 0; step < 3000; ++step) {
      int slot = source.below(kSlots);
      ClientSlot& client = table.slots()[slot];
      if (client.socket != 0) {
        held[static_cast<size_t>(client.socket / form.step)] = false;
        table.release(slot);
      } else {
        int handle = 1 + source.below(kHandles);
        while (held[static_cast<size_t>(handle)]) handle = handle % kHandles + 1;
        held[static_cast<size_t>(handle)] = true;
        table.hold(slot, static_cast<SocketHandle>(handle) * form.step);
      }
      for (int handle = 1; handle <= kHandles; ++handle) {
        SocketHandle socket = static_cast<SocketHandle>(handle) * form.step;
        ASSERT_EQ(table.walk(socket), table.find(socket))
            << form.name << ", step " << step << ", socket " << socket;
      }
    }
  }
}

// The lowest free slot, as a walk finds it, across the words of 64 slots and
// the summary words of 4,096.
TEST(FreeSlots, GiveTheLowestFreeSlotAcrossWordsAndSummaries) {
  constexpr int kSlots = 4096 + 200;
  FreeSlots free = {nullptr, nullptr, 0, 0};
  ASSERT_TRUE(createFreeSlots(free, kSlots));
  EXPECT_EQ(0, lowestFreeSlot(free)) << "every slot free";
  const struct {
    const char* name;
    int takenUpTo;  // slots below this are held
    int expected;
  } rows[] = {
      {"the first word held", 64, 64},
      {"a word and one more", 65, 65},
      {"all but the last slot of the first summary", 4095, 4095},
      {"the first summary held", 4096, 4096},
      {"all but the last slot", kSlots - 1, kSlots - 1},
      {"every slot held", kSlots, -1},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < kSlots; ++i) setFreeBit(free, i, i >= row.takenUpTo);
    EXPECT_EQ(row.expected, lowestFreeSlot(free)) << row.name;
  }
  // A slot freed again below held ones is the one given.
  setFreeBit(free, 130, true);
  EXPECT_EQ(130, lowestFreeSlot(free));
  setFreeBit(free, 4100, true);
  EXPECT_EQ(130, lowestFreeSlot(free));
  setFreeBit(free, 130, false);
  EXPECT_EQ(4100, lowestFreeSlot(free));
  setFreeBit(free, -1, true);
  EXPECT_EQ(4100, lowestFreeSlot(free)) << "slot numbers below 0 are none of ours";
  releaseFreeSlots(free);
}

}  // namespace
