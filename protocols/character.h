// The character record: what the three families' readers fill from a report
// and their writers read back, and the family numbers it is read under. The
// relay's client slot carries one; the readers and writers see only this.
#pragma once

#include <cstring>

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
constexpr int kReportSize = 1024;  // a raw report, the longest text a reader is given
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

// One character as its tool last reported it. Texts are zero-terminated
// Shift-JIS. Only a family reader changes it.
struct CharacterRecord {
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

// Whom a report names: a small copy taken at intake, from the record where
// the report was read and from the raw report where it was stored unread, so
// that who holds a slot can be told without reading a report into the record.
// The fields are as the reader would put them in the record; the server as
// the family writes it (RagPos its key, the others its name).
struct ReportedNames {
  bool idGiven;  // a non-empty id
  char charName[kCharNameSize];
  char server[kServerNameSize];
  // The map as the report names it (RO-GPS its local name, RagPos its
  // official one, AcoNavi either), for whoever asks who is where.
  char map[kMapLocalNameSize];
};

// True when the names give an id or a character name.
inline bool namesCharacter(const ReportedNames& names) {
  return names.idGiven || names.charName[0] != '\0';
}

// True when both give the same character name and server (the id aside).
inline bool sameCharacter(const ReportedNames& a, const ReportedNames& b) {
  return std::strcmp(a.charName, b.charName) == 0 && std::strcmp(a.server, b.server) == 0;
}

// The record of a newly accepted client: status 0, every text empty, every
// number -1.
void resetCharacterRecord(CharacterRecord& record);

// Every number of the record to -1 and every text but charId and text
// emptied: what is left of a character that reports no data.
void clearCharacterData(CharacterRecord& record);
