// Two small structures beside the client table, so that no event walks a
// table of thousands of slots: where each client's socket sits, and which
// slots are free. Each is only an aid: without it (no memory for it), the
// table is walked as it always could be.
#pragma once

#include <cstdint>

#include "relay/client.h"

// Where each client's socket sits in the table, so that a read or close event
// finds its slot without walking the table: a slot is about 3 KiB, so a walk
// touches memory for every slot before the one it finds, for every report.
// Linear probing over slot numbers + 1 (0: an empty cell); the socket of a
// cell is the one in its slot. A socket has at most one occupied slot, so the
// slot found is the one a walk in table order finds.
struct SocketIndex {
  int* cells;
  int bits;  // 2^bits cells, at least twice the table; 0: no index
};

// False when there is no memory for it (the index is then none).
bool createSocketIndex(SocketIndex& index, int slotCount);
void releaseSocketIndex(SocketIndex& index);
// The slot's socket into the index; slot numbers below 0 are none of ours.
void indexSlot(SocketIndex& index, const ClientSlot* slots, int slotNumber);
// Before the slot's socket is cleared: its cell is found by that socket.
void unindexSlot(SocketIndex& index, const ClientSlot* slots, int slotNumber);
// The number of the slot that holds the socket, or -1. Only with an index.
int findIndexedSlot(const SocketIndex& index, const ClientSlot* slots, int slotCount,
                    SocketHandle socket);

// Which slots are free, so that a connect finds the first free slot in table
// order without walking a table of thousands of held slots: one bit per slot
// (set: free), and one summary bit per word of them (set: the word has a free
// slot). The lowest set bits give the lowest free slot, the one a walk finds.
struct FreeSlots {
  uint64_t* words;    // slot 64 w + i is free when bit i of words[w] is set
  uint64_t* summary;  // bit i of summary[s]: words[64 s + i] is not 0
  int wordCount;      // 0: no structure, the table is walked
  int summaryCount;
};

// Every slot free. False when there is no memory for it (the structure is
// then none).
bool createFreeSlots(FreeSlots& slots, int slotCount);
void releaseFreeSlots(FreeSlots& slots);
// Slot numbers below 0 are none of ours.
void setFreeBit(FreeSlots& slots, int slotNumber, bool free);
// The lowest slot number marked free, or -1 when none is. Only with a structure.
int lowestFreeSlot(const FreeSlots& slots);
