// The test kit's loopback client: TCP connections to a relay on 127.0.0.1,
// as a tool would make them, and free ports for relays to listen on.
#pragma once

#include <string>

// A port nobody listens on right now.
int freeLoopbackPort();

// Connects a blocking TCP socket (closed on exec) to 127.0.0.1:port; -1 on
// failure. A receive buffer or segment size other than 0 is set before the
// connect, where TCP still takes it into the window and the segments it
// agrees on. A fromAddress (another loopback address, "127.0.0.2") is the
// address the relay sees.
int connectLoopback(int port, int receiveBuffer = 0, int maxSegment = 0,
                    const char* fromAddress = nullptr);

// Appends what one receive brings, waiting at most timeoutMs for it. False
// on timeout, at the end of the stream or on an error.
bool receiveSome(int fd, std::string& into, int timeoutMs);
