// Whether the settings file can be used: one rule for the Linux daemon's
// start, its reload (SIGHUP), its close and --check, as a pure function of
// what is at the settings path and what the file holds.
//
// A start takes the values as they read (missing keys take their defaults,
// a missing or empty file is a first run) and fails only on what is no
// settings file at all. A reload changes a running relay, so it also refuses
// a file that would move the listener or cut the table by mistake: one
// without [set], a port or client limit that is no decimal number, a port
// that cannot be listened on by number.
//
// Below that rule, what --check warns of without failing: name tables whose
// text no tool sends, and, as root, a file its relay cannot save or read.
#pragma once

#include <string>
#include <string_view>

// What is at the settings path.
enum SettingsFileKind : int {
  kSettingsFileMissing,     // nothing
  kSettingsFileNotRegular,  // a folder, a FIFO, a device, a socket
  kSettingsFileUnreadable,  // it cannot be opened or read
  kSettingsFileTooLarge,    // a plain file over kLargestProfileFile
  kSettingsFileRead,        // a plain file, read whole
};

enum SettingsStart : int {
  kStartServesFile,      // the file's values, defaults for missing keys
  kStartServesDefaults,  // a first run: no file, or an empty one
  kStartFails,
};

constexpr int kSettingsReasonSize = 80;

struct SettingsVerdict {
  SettingsStart start;
  char startReason[kSettingsReasonSize];  // Shift-JIS; empty unless the start fails
  bool reloadTakes;
  char reloadReason[kSettingsReasonSize];  // Shift-JIS; empty when the reload takes it
};

// `bytes`: the file's content when kind is kSettingsFileRead. The allow list
// is not judged here: its reading is the server's (both refuse a bad one).
SettingsVerdict judgeSettingsFile(SettingsFileKind kind, std::string_view bytes);

// A number as the decimal reading takes it: spaces, an optional minus sign,
// then one or more digits, and nothing else.
bool isDecimalNumberText(std::string_view text);

// The reasons (our own texts, Shift-JIS).
inline constexpr char kReasonMissing[] = "ファイルがありません";
inline constexpr char kReasonNotRegular[] = "通常のファイルではありません";
inline constexpr char kReasonUnreadable[] = "読めません";
inline constexpr char kReasonTooLarge[] = "16 MiBを超えています";
inline constexpr char kReasonZeroByte[] = "NULバイトがあります";
inline constexpr char kReasonNoSetSection[] = "[set]がありません";
inline constexpr char kReasonNotDecimal[] = "%sが10進の数ではありません";
inline constexpr char kReasonPortRange[] = "portが1から65535までの範囲にありません";

// Text of the name tables as code page 932 reads it: ASCII, a half-width
// katakana byte (A1..DF), or a lead byte (81..9F, E0..FC) followed by a trail
// byte (40..7E, 80..FC). Text that breaks those rules is no Shift-JIS; text
// that keeps them but reads whole as UTF-8 with a character of three bytes or
// more (where kana and kanji lie in UTF-8) is most likely UTF-8 all the same:
// such UTF-8 often happens to pair up as Shift-JIS, and no tool sends it.
enum TableTextKind : int {
  kTableTextShiftJis,
  kTableTextUtf8,         // UTF-8 Japanese, whether or not its bytes pair up
  kTableTextNotShiftJis,  // no Shift-JIS, and no UTF-8 either
};
TableTextKind judgeTableText(std::string_view text);
bool isShiftJisText(std::string_view text);

// What one of the settings file's name tables ([CharServers], [JobClass])
// holds, as the lookups see it: the first section of that name only, and of
// its lines those that are key=value and do not begin with ';' (which read
// as comments, though the profile functions would take them as keys).
constexpr int kTableLinesNamed = 5;
struct NameTableSummary {
  bool present;                  // the section is in the file
  int entries;                   // its key=value lines
  int utf8Lines;                 // entries whose text is UTF-8
  int otherLines;                // entries whose text is neither Shift-JIS nor UTF-8
  int utf8At[kTableLinesNamed];  // the first lines of each kind, from 1
  int otherAt[kTableLinesNamed];
};
NameTableSummary summarizeNameTable(std::string_view fileBytes, std::string_view section);

// Owner, group and mode of a file or folder, as stat gives them.
struct FileOwner {
  unsigned uid;
  unsigned gid;
  unsigned mode;
};

// Under the service manager's dynamic user the state folder and the settings
// file in it are that user's; a file put in its place by root stays root's,
// and the relay cannot save it (nor read it, as the mode may be). The
// folder's owner stands for the relay's user, its group for the user's group
// (a dynamic user has no other); the mode bits are read as the kernel reads
// them for that user, the owner's alone when it owns the file, the group's
// when the group is the file's, the others' otherwise. Access lists are not
// read.
enum : int {
  kOwnershipFine = 0,
  kOwnerIsNotFolders = 1,      // the file's owner is not the folder's
  kFolderOwnerCannotRead = 2,  // the folder's owner may not read the file
};
int judgeOwnership(const FileOwner& file, const FileOwner& folder);

// The warning --check gives for judgeOwnership's flags (UTF-8, without a line
// end); empty for kOwnershipFine.
std::string ownershipWarning(const char* path, const FileOwner& file, const FileOwner& folder);
