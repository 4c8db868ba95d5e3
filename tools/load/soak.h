// The soak test: the relay (natively or under Wine) under a bounded run of
// chaos, next to a few well-behaved clients.
//
// Chaos: clients that connect and vanish (a close, or a reset), that send
// valid, malformed, oversized and split reports (a report sent in pieces is
// taken whole: its client stays and is listed), that send bytes of no family
// at all, clients that never read (their buffers fill, and the relay closes
// them once the message they are left taking is ten seconds old), connections
// that never say anything, and
// a churn of connections opened and closed at once that takes the log past
// its bound (the relay runs with logmax=1).
//
// Checked at the end, each a reason to fail:
// - the relay is still up and serves a new client;
// - every well-behaved client received only whole messages, each listing every
//   well-behaved client, and missed no tick (a failed send costs only the
//   client it failed on);
// - a slow reader beside them (2 KB a second through a small receive buffer)
//   received only whole messages, and was never closed;
// - every connection that never reported was sent nothing and was closed by
//   the relay 30 seconds after its connect;
// - beside it (runs of 40 seconds or more), a second relay with a table of
//   three that tools fill by reporting once each, a waiting party is served
//   within 32 seconds (38 under Wine) of its connect, and only one holder
//   gives up its slot for it;
// - the relay's open descriptors return to their count before the run;
// - its resident memory stays flat after the warm-up;
// - kestro.log and kestro.log.1 each stay within the bound (natively the run
//   passes it once), the two hold a close line for every connect line, and
//   the relay closes cleanly when asked.
#pragma once

#include <string>

struct SoakConfig {
  std::string program;
  std::string wineRun;  // empty: the Linux daemon natively
  std::string dir = "/tmp";
  double seconds = 120;
  unsigned seed = 1;
  bool keep = false;
  // Growth of the resident set allowed after the warm-up, in KiB.
  long rssGrowthKiB = 1024;
};

// 0 when every check passed.
int runSoak(const SoakConfig& config);
