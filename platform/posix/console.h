// Lines for stdout and stderr that never wait for their reader. Whoever
// holds the other end (the journal's stream socket, a pipe into a pager or a
// logger, a terminal) may stop reading; the event loop must not stop with it.
//
// Each write is one whole unit: a line with its "\n", or the debug copy of a
// tick. What the descriptor takes at once goes; a unit taken only in part
// keeps its rest, which is finished before the next unit (so units never
// interleave), at the next write or tick. While a rest waits, and when the
// descriptor takes nothing at all, the new unit is dropped and counted. At
// most one unfinished unit is ever held.
//
// How a descriptor is written without waiting depends on what it is.
// O_NONBLOCK is never set on the descriptors the relay was given: it belongs
// to the open file, which a terminal or a shell's pipe shares with other
// processes, and they would then see EAGAIN.
//   - a socket (journald's stream): send() with MSG_DONTWAIT, a per-call flag;
//   - a pipe or FIFO: pwritev2() with RWF_NOWAIT, also per call. Where the
//     kernel does not take that flag for pipes, poll() with no timeout first
//     and at most PIPE_BUF bytes a write: with POLLOUT a pipe has a free page,
//     so such a write does not wait (unless another process fills the pipe
//     between the two calls);
//   - a plain file: write(), which waits for no reader;
//   - a terminal: the same terminal opened again, for the relay alone, with
//     O_NONBLOCK on that open file only (the terminal's other users keep
//     theirs as they are); where it cannot be opened again, as below;
//   - anything else (a device): poll() with no timeout first and at most
//     PIPE_BUF bytes a write. Where the device has less room left than the
//     piece, such a write can still wait until its reader makes room.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct ConsoleOutput {
  int fd;
  std::string rest;  // the part of a unit not yet taken
  int dropped;       // units dropped since takeDroppedConsoleLines
};

// Writes what the descriptor takes without waiting: the bytes taken, 0 when
// none (also when it failed).
using ConsoleWrite = size_t (*)(int fd, const char* bytes, size_t length);

// One unit through `write`, as described above. False when it was dropped.
bool putConsoleUnit(ConsoleOutput& out, const char* bytes, size_t length, ConsoleWrite write);
// Sends what it can of the unfinished unit. True when none is left.
bool finishConsoleUnit(ConsoleOutput& out, ConsoleWrite write);

// The real descriptors' writer, chosen by what the descriptor is.
size_t writeWithoutWaiting(int fd, const char* bytes, size_t length);

// The process's stdout (1) and stderr (2), or another descriptor. A stdout
// that is the same pipe or socket as stderr shares stderr's unfinished unit.
bool writeConsoleUnit(int fd, const char* bytes, size_t length);
bool writeConsoleUnit(int fd, const std::string& bytes);
// Each tick and at the end: the unfinished units, as far as they go now.
void finishConsoleUnits();
// How many units to `fd` were dropped since the last call.
int takeDroppedConsoleLines(int fd);
