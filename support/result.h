// The result codes of the program's operations, one meaning throughout: every
// operation that can fail returns kOk or kErr, as the settings, log, server and
// platform calls do. Operations that hand back a thing (a socket, a file)
// return it, or their own "none" value (kNoSocket, kNoFile), instead.
#pragma once

constexpr int kOk = 0;
constexpr int kErr = 1;
