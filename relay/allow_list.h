// Who may connect: the `allow` key of section `set`, a comma-separated list
// of IPv4 addresses ("203.0.113.7") and ranges ("192.168.0.0/16"). An empty
// list lets everyone in. A connection from outside a non-empty list is taken
// and closed at once, before it gets a slot.
#pragma once

#include <cstdint>
#include <vector>

#include "relay/messages.h"

// The most of the text the settings file holds that is read, terminator
// included: a settings file larger than this is no settings file. A text that
// fills all of it may have been cut, so the list is refused (see
// parseAllowList).
constexpr int kAllowTextLimit = 16 * 1024 * 1024;
// The width of the failing entry's copy that parseAllowList hands back.
constexpr int kAllowBadEntrySize = 48;

struct AllowRange {
  uint32_t network;  // the address with its host bits cleared, host byte order
  uint32_t mask;     // the prefix's bits set
};

struct AllowList {
  std::vector<AllowRange> ranges;  // none: everyone may connect
};

// Reads a dotted IPv4 address: exactly four decimal parts of 1 to 3 digits,
// each at most 255, nothing before or after. kOk, or kErr for anything else.
int parseIPv4(const char* text, int length, uint32_t* address);

// Reads the list. Entries are separated by commas; blanks (spaces, tabs)
// around an entry are allowed and empty entries are skipped. An entry is an
// address, or an address, "/" and a prefix length of 0 to 32 (host bits set in
// the address are ignored, as packet filters do). A text of blanks only is the
// empty list.
// Returns kOk, or kErr when an entry is malformed (its text, blanks removed, cut to
// kAllowBadEntrySize - 1 bytes, goes to badEntry, which holds
// kAllowBadEntrySize bytes): a list that cannot be read lets nobody in
// rather than everyone. A text with entries but none that is not empty (","),
// and the last entry that is not empty of a text of textLimit - 1 bytes or
// more (one that filled what was read of it, and may have been cut anywhere,
// after a comma too), count as malformed too. On failure the list is left
// empty.
int parseAllowList(const char* text, AllowList& list, char* badEntry,
                   int textLimit = kAllowTextLimit);

// The room readAllowList's fault text takes, terminator included.
constexpr int kAllowFaultSize = sizeof kBoxAllowEntryMalformed + kAllowBadEntrySize;
// parseAllowList, for the start, a reload and the settings check alike: on
// kErr `fault` (kAllowFaultSize bytes) gets the text that names the entry at
// fault, "allowの指定が正しくありません(entry)", for a box, a log line's
// reason or the console.
int readAllowList(const char* text, AllowList& list, char* fault);

// True when the peer (dotted decimal, as accept gives it) may connect: the
// list is empty, or one of its ranges holds the address. A peer address that
// cannot be read is let in only by an empty list.
bool allowListAdmits(const AllowList& list, const char* peerAddress);
