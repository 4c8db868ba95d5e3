// What the portable core needs from the operating system. Each function has one
// implementation in platform/win (the Win32 calls themselves) and one in
// platform/posix (our stand-in with the same behaviour); CMake compiles one set.
//
// Both folders hold the same files, each implementing one section below, and
// the same functions in each: files.cpp, message_box.cpp, paths.cpp,
// sockets.cpp, event_loop.cpp, error_text.cpp, and profile.cpp (its contract
// is platform/profile.h). Operations that can fail return kOk or kErr; those
// whose failure someone is told of also fill the caller's error buffer with
// the reason, translated here from errno or the Windows error code once.
//
// Linux has a little more, declared in posix/posix.h and posix/event_loop.h
// for its own shell, and in posix/internal.h for its own files: on Windows
// the shell's message loop is the event loop, while posix/event_loop.cpp is
// the loop itself as well; and Windows shows Shift-JIS as it is, while Linux
// converts it for the terminal (posix/text_conversion.cpp, which has no twin).
#pragma once

#include <cstdint>

#include "support/result.h"

// ---- Errors: why a call failed (error_text.cpp) -------------------------------

// A caller's error buffer: what a failed call says about why, in the words of
// the system, for the console only: "bind: Address already in use". Calls
// that take one (as their last argument, null when the caller does not want
// it) fill it only when they fail. Boxes and the log keep their own texts.
constexpr int kErrorTextSize = 256;
// Fills `error` (kErrorTextSize bytes; nothing when null) with the operation,
// the file it was about (when `subject` is not null) and the system's text for
// `code`: errno on Linux, a GetLastError or WSAGetLastError code on Windows.
// "open /srv/kestro.log: Is a directory".
void describeError(char* error, const char* operation, const char* subject, int code);

// ---- Files: the log file and the map-table inversion (files.cpp) -------------

using PlatformFile = intptr_t;
constexpr PlatformFile kNoFile = -1;

// Opens a file for writing, creating it when missing, so that other programs
// may still read it but no second writer may open it meanwhile. The position
// is at the start and nothing is cut. kNoFile on failure.
PlatformFile openSharedWriteFile(const char* path, char* error = nullptr);
// Positioning and cutting of a file opened for writing.
int moveToFileEnd(PlatformFile file);
int setFileEndHere(PlatformFile file, char* error = nullptr);
// The current position from the start of the file, or -1 when unknown.
long long filePosition(PlatformFile file);
// Writes all bytes at the current position.
int writeFileBytes(PlatformFile file, const void* data, int length, char* error = nullptr);
void closeFile(PlatformFile file);

// Opens a file for reading, creating it empty when missing, so that other
// programs may still read it but no writer may open it meanwhile (nor may it
// be opened while a writer holds it). The position is at the start. kNoFile
// on failure.
PlatformFile openSharedReadFile(const char* path, char* error = nullptr);
// Reads at most `size` bytes at the current position: the number read, 0 at
// the end of the file, -1 on failure.
int readFileBytes(PlatformFile file, void* data, int size, char* error = nullptr);
// Puts everything written so far on the disk.
int flushFile(PlatformFile file, char* error = nullptr);

// A new, empty file in the same directory as `path`, named after it (the name
// with a short suffix), open for writing and readable by others. Its name goes
// to besidePath (besideSize bytes). kNoFile when none could be created.
PlatformFile createFileBeside(const char* path, char* besidePath, int besideSize,
                              char* error = nullptr);
// Puts the file `from` in the place of `to` in one step, replacing a file of
// that name; `to` is never seen half-written. Fails like opening `to` for
// writing would (a read-only file, a folder).
int moveFileOver(const char* from, const char* to, char* error = nullptr);
void removeFile(const char* path);
// True when both paths name the same existing file, however differently they
// are spelled (letter case, links, "." and ".." parts).
bool sameExistingFile(const char* pathA, const char* pathB);

// ---- Message boxes (message_box.cpp) ------------------------------------------

enum MessageBoxIcon { kBoxNoIcon = 0, kBoxErrorIcon = 1 };

// A message box with one OK button and no owner window; returns when it has
// been answered (at once where there is no desktop: the text goes to stderr).
// `reason`, a failed call's error buffer (null or empty: none), is for the
// console alone: the Linux line adds it after the text, "caption: text
// (reason)", while the box itself shows its text exactly as given.
void showMessageBox(const char* text, const char* caption, MessageBoxIcon icon,
                    const char* reason = nullptr);
// A notice for whoever watches the program's console: one line on stderr on
// Linux. The Windows program has no console, so there it goes nowhere (what
// must be seen there goes to the log or a message box).
void writeConsoleLine(const char* text);

// ---- Paths (paths.cpp) --------------------------------------------------------

// The byte that separates directories in a path.
char pathSeparator();
// True for a path that is not taken relative to the settings directory.
bool isAbsolutePath(const char* path);
// True when the settings path is made by replacing the last three characters
// of the program's path (its extension); false when ".ini" is appended.
bool programPathHasExtension(const char* programPath);
// True when the log's name is the settings path with its last three
// characters replaced by "log" whatever they are (Windows, whose settings path
// is always made so); false when a settings name that does not end in ".ini"
// has ".log" appended instead (Linux, where a host may name it anything).
bool logPathReplacesLastThree();
// The program's own path, from which the settings path is made: on Linux
// argv[0]; on Windows field 0 of the command line when it is a full path
// with an extension, and otherwise (a console user typing "kestro") the path
// the system loaded the program from. Returns kOk, or kErr when the path does
// not fit in size - 1 bytes: a path is never cut, since a cut one names another
// file. On failure out is left empty.
int programPath(char* out, int size);

// ---- Sockets (sockets.cpp) ----------------------------------------------------

// A socket of the platform's socket layer. 0 never names an open socket here
// (it marks a free client slot); kNoSocket marks a stopped listener.
using SocketHandle = uintptr_t;
constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// What starting the socket layer gave.
enum SocketLayerStart : int {
  kSocketsReady = 0,
  kSocketsStartFailed = 1,   // WSAStartup failed
  kSocketsWrongVersion = 2,  // the layer agreed to a version other than 1.1
};
// Starts the socket layer: Windows Sockets 1.1 on Windows; on Linux, where
// sockets need no start-up, the descriptor limit is raised as far as the
// system allows, since every client takes one. On failure the layer still
// has to be released with stopSocketLayer.
SocketLayerStart startSocketLayer();
// Releases the socket layer (WSACleanup). kOk, or kErr when it says it failed.
int stopSocketLayer(char* error = nullptr);
// The most sockets the layer said at start-up it can open: WSADATA's
// iMaxSockets on Windows; on Linux the descriptor limit, as far as that
// 16-bit field could carry it (at most 65535). 0 when unknown.
int maxSocketCount();

// A TCP socket (IPv4, stream), or kNoSocket.
SocketHandle createTcpSocket(char* error = nullptr);
// Binds to every local address and the port (0 lets the system choose), so
// that a restart works while connections of the earlier run still linger:
// Linux needs SO_REUSEADDR for that (it still refuses a second listener);
// Windows needs no option, and its SO_REUSEADDR would let another program take
// the port over, while SO_EXCLUSIVEADDRUSE would refuse the restart itself.
int bindAnyAddress(SocketHandle socket, uint16_t port, char* error = nullptr);
int listenSocket(SocketHandle socket, int backlog, char* error = nullptr);
// Accepts a pending connection. The peer's dotted IPv4 address goes to
// peerAddress (16 bytes). kNoSocket on failure, with *nonePending set when
// the failure only means no connection was waiting.
SocketHandle acceptConnection(SocketHandle listener, char* peerAddress, bool* nonePending,
                              char* error = nullptr);
// Shuts both directions down; the result is not examined.
void shutdownSocket(SocketHandle socket);
// Closes the socket. No event that was meant for it reaches a socket given
// its handle value later: on Windows, which reuses handles at once, its
// events stop and accepts wait until those already queued are handled; the
// Linux loop drops events collected for a descriptor closed since.
int closeSocket(SocketHandle socket, char* error = nullptr);
// True when a socket whose close failed is gone all the same: Linux frees the
// descriptor whatever close(2) reports, and may give its number to the next
// socket. False where the socket stays as it was (Windows' closesocket).
bool failedCloseReleasesSocket();
// The local port a socket is bound to (0 when unknown).
uint16_t localPort(SocketHandle socket);
// The port of a connected socket's peer (0 when unknown).
uint16_t peerPort(SocketHandle socket);

// One send call on a non-blocking client socket: the number of bytes taken,
// which may be fewer than `length` when the socket's send buffer fills up;
// kSendWouldBlock when it can take nothing now (a write event follows once it
// can, for a socket whose writes are watched); -1 when the send failed (with
// the reason in `error`).
constexpr int kSendWouldBlock = -2;
int sendBytes(SocketHandle socket, const char* data, int length, char* error = nullptr);
// One receive of at most `size` bytes: the number received (0 when the peer
// has closed), kNothingWaiting when a read notification found no data (the
// Windows socket layer may post one more than there are receives to make),
// or -1 on failure (with the reason in `error`).
constexpr int kNothingWaiting = -2;
int receiveBytes(SocketHandle socket, char* data, int size, char* error = nullptr);
// True when the peer has closed or reset the connection, judged at once
// without taking any of the data it sent: a zero-timeout receive that peeks
// and finds the end of the stream (or a failure). False while it is there,
// with data waiting or none.
bool peerHasGone(SocketHandle socket);
// Gives a client socket a send buffer of `bytes` (SO_SNDBUF; Linux keeps twice
// that, within its own limit net.core.wmem_max, and stops growing the buffer by
// itself). kErr when the layer refused.
int setSendBuffer(SocketHandle socket, int bytes);
// Turns on TCP keep-alive for a client socket, so that a peer that vanished
// without a close is noticed (as a close event) and its slot freed. On Linux
// it also closes a connection whose sent data stays unacknowledged for 20 s,
// which is how a served peer that vanished is found (keep-alive probes only a
// connection with nothing in flight).
void enableKeepAlive(SocketHandle socket);

// ---- Event delivery: socket events and the timer (event_loop.cpp) -----------

// The window (on Windows) that socket events and timer ticks are posted to; an
// opaque value to the core. On Linux the event loop takes its place.
using WindowHandle = void*;

// Event interest, as the Windows socket layer numbers the events.
constexpr long kSelectRead = 1;
constexpr long kSelectWrite = 2;
constexpr long kSelectAccept = 8;
constexpr long kSelectConnect = 16;
constexpr long kSelectClose = 32;

// Asks for the events in `events` to be delivered for the socket (and makes
// it non-blocking).
int selectSocketEvents(SocketHandle socket, WindowHandle window, long events,
                       char* error = nullptr);
// While a listener's table is full it is not watched, so a pending connection
// cannot keep waking the loop; it is watched again once a slot frees. Then a
// connection waiting is announced by an accept event that comes after every
// event already collected, those of a socket just closed among them: none of
// them can reach a new socket given the old one's handle. (The accept event
// may find nothing waiting.)
void watchListener(SocketHandle listener, bool watch);

// Whether a client socket's write events (kSelectWrite) are delivered, besides
// its read and close events: on while a message waits for room in its send
// buffer. Turned on, it also delivers one at once when there is room already,
// so no room that came before the call is missed. On Windows this re-registers
// the socket for the window its events go to.
void watchWritable(SocketHandle socket, bool watch);

// Timer 1 of the window, period 1000 ms.
int startTimer(WindowHandle window);
void stopTimer(WindowHandle window);

// Milliseconds from some fixed moment, never going back (a change of the
// wall clock does not move it).
long long monotonicMilliseconds();

// ---- The home router's sockets (sockets.cpp) ---------------------------------
//
// The router client's datagram and TCP sockets, all non-blocking and IPv4.
// Their events go to a handler of their own (watchRouterSocket), never to the
// server's: a router socket is no client.

// A datagram socket bound to any address and a port the system chooses, or a
// TCP socket not yet connected; kNoSocket on failure. `later` is set instead
// when no socket may be opened just now: on Windows while events of a socket
// closed before are still queued (its handle value may come back at once), so
// that none of them can reach the new socket. A null `later` opens at once
// whatever is queued: for the close, when no event is delivered any more.
SocketHandle openRouterDatagramSocket(bool* later);
SocketHandle openRouterStreamSocket(bool* later);
// Starts the connection of a TCP socket (its end comes as a write event, or
// as a read or close event when it failed), or connects a datagram socket so
// that it sends there and takes datagrams from there alone. kOk or kErr.
int connectRouterSocket(SocketHandle socket, uint32_t address, uint16_t port);
// One datagram to address:port (host byte order). kOk or kErr.
int sendDatagramTo(SocketHandle socket, uint32_t address, uint16_t port, const void* data,
                   int length);
// The local IPv4 address of a connected socket (host byte order), 0 when unknown.
uint32_t socketLocalAddress(SocketHandle socket);
// Delivers the socket's events among kSelectRead and kSelectWrite to handler
// (a failed connection comes as kSelectClose), until it is closed with
// closeRouterSocket. Called again, it takes the new events instead.
using RouterEventHandler = void (*)(SocketHandle socket, int event);
int watchRouterSocket(SocketHandle socket, WindowHandle window, long events,
                      RouterEventHandler handler);
// Closes a router socket: no event meant for it reaches a socket given its
// handle value later (as closeSocket promises for a client's).
void closeRouterSocket(SocketHandle socket);
// Waits at most `milliseconds` until one of `count` sockets is ready for its
// events (kSelectRead, kSelectWrite), and fills `ready` with what each is
// ready for: the number ready, 0 when the time ran out, -1 on failure. For the
// close alone, when the event loop no longer delivers.
int waitRouterSockets(const SocketHandle* sockets, const long* events, long* ready, int count,
                      int milliseconds);
// The gateway of the default route (host byte order). kErr when there is none
// or it cannot be read: Linux reads /proc/self/net/route, Windows asks the IP
// helper for the best route to 0.0.0.0.
int defaultGateway(uint32_t& gateway);
// Bytes no one can guess (the PCP nonce).
void randomBytes(uint8_t* out, int length);
