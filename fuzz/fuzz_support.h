// What the fuzz targets share: a scratch directory in memory-backed storage,
// and the platform's message box replaced by a counter (the fuzz build leaves
// the Linux stand-in, a line on stderr, out), so a target can tell whether a
// failure was shown.
#pragma once

#include <string>

// A directory of this process's own, made on first use.
const std::string& fuzzScratchDir();
// A fresh file name in it on every call, so no state of one input can be
// mistaken for the next (the settings services key their parsed copies by path).
std::string freshScratchPath(const char* stem);

// Message boxes shown since the process started.
extern int messageBoxesShown;

// Aborts with the message: libFuzzer then keeps the input that caused it.
[[noreturn]] void fuzzFailure(const char* what);
