// The soak test: the relay (natively or under Wine) under a bounded run of
// chaos, next to a few well-behaved clients.
//
// Chaos: clients that connect and vanish (a close, or a reset), that send
// valid, malformed, oversized and split reports, that send bytes of no family
// at all, and clients that never read (their buffers fill until a send to
// them fails and the relay closes them).
//
// Checked at the end, each a reason to fail:
// - the relay is still up and serves a new client;
// - every well-behaved client received only whole messages, each listing every
//   well-behaved client, and missed no more ticks than the log shows failed
//   sends (a failed send ends that tick for everybody after it);
// - the relay's open descriptors return to their count before the run;
// - its resident memory stays flat after the warm-up;
// - the log holds a close line for every connect line, and the relay closes
//   cleanly when asked.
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
