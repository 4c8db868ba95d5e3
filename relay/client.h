// The relay's state records: one client slot per connection, the table of
// slots, and the process-wide relay options.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The family of a slot. The numbers index the per-family option arrays and
// set the broadcast order.
enum ClientKind : int {
  KindNone = 0,  // connected, no report accepted yet
  KindRoGps = 1,
  KindRagPos = 2,
  KindAcoNavi = 3,
};
constexpr int kKindCount = 4;

enum CharStatus : int {
  StatusNoData = 0,
  StatusActive = 1,
  StatusLoggingIn = 3,
};

// Field widths, terminator included. They are limits of the data model: a
// longer text is cut to the width, never on half a double-byte character.
constexpr int kPeerAddressSize = 16;
constexpr int kReportSize = 1024;
constexpr int kTextSize = 512;
constexpr int kCharIdSize = 32;
constexpr int kCharNameSize = 24;
constexpr int kJobShortSize = 4;
constexpr int kServerNameSize = 24;
constexpr int kServerKeySize = 15;
constexpr int kMapNameSize = 32;
constexpr int kMapLocalNameSize = 64;
constexpr int kMapFileSize = 33;

constexpr int kNoValue = -1;  // a number the record does not have

// One connected client. Texts are zero-terminated Shift-JIS. The record part
// (from charId on) is only changed by a family reader.
struct ClientSlot {
  SocketHandle socket;                 // 0 marks a free slot
  char peerAddress[kPeerAddressSize];  // dotted decimal IPv4 address
  char report[kReportSize];            // last raw report, family-specific
  int kind;                            // ClientKind of the last accepted report
  char charId[kCharIdSize];
  char text[kTextSize];  // free message text sent by the tool
  int status;            // CharStatus (a RagPos report may carry any number)
  char charName[kCharNameSize];
  int jobId;
  char jobShort[kJobShortSize];  // one double-byte character
  int baseLevel;
  int jobLevel;
  int exp;
  int expMax;
  int expPerHour;
  int jobExp;
  int jobExpMax;
  int hp;
  int hpMax;
  int sp;
  int spMax;
  int weight;
  int weightMax;
  int auxValue;  // fourth RagPos field, passed on only to RagPos clients
  char serverName[kServerNameSize];
  char serverKey[kServerKeySize];
  char mapName[kMapNameSize];            // official map name
  char mapLocalName[kMapLocalNameSize];  // localized (Japanese) map name
  char mapFile[kMapFileSize];            // mapName ".rsw", or "login.rsw"
};

// Puts every field of a newly accepted client to its accept value: kind 0,
// status 0, every text empty, every number -1. The socket and the address are
// the caller's.
void resetClientRecord(ClientSlot& slot);

// Every number of the record to -1 and every text but charId and text
// emptied: what is left of a character that reports no data.
void clearCharacterData(ClientSlot& slot);

constexpr int kMapPathSize = 256;
constexpr int kMapSectionSize = 16;

// The process-wide switches that decide which families are served and how
// reports are converted. Both flag arrays are indexed by ClientKind; index 0
// exists and is always 0.
struct RelayOptions {
  uint16_t port;
  int maxClients;  // number of slots, also the listen backlog
  int mutualConnection;
  int kindEnabled[kKindCount];
  int forceConversion[kKindCount];
  char mapToLocalPath[kMapPathSize];  // official-to-local map table
  char localToMapPath[kMapPathSize];  // local-to-official map table
  char mapToLocalSection[kMapSectionSize];
  char localToMapSection[kMapSectionSize];
  int debugMode;
};

// The defaults of the settings file.
RelayOptions defaultRelayOptions();

extern RelayOptions relayOptions;
