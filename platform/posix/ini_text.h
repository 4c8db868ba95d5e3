// The text of an INI file as the Windows profile functions read and edit it,
// without any file: the Linux settings-file services parse with these and
// write what they return.
//
// The text is Shift-JIS and is walked character by character, so that the
// second byte of a double-byte character (which may be '[', ']', '\' or an
// ASCII letter) is never taken for syntax and never case-folded. Only ASCII
// letters in section and key names match regardless of case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class IniLineKind { Blank, Section, Entry };

struct IniLine {
  size_t start;  // first byte of the line
  size_t end;    // one past its last byte, line break excluded
  size_t next;   // first byte of the following line
  IniLineKind kind;
  std::string_view name;   // section or key name, blanks removed
  std::string_view value;  // the value, blanks removed (entries with '=' only)
  bool hasValue;           // an entry line holding '='
};

// The lines point into bytes: a copy of an IniText must be parsed again.
struct IniText {
  std::string bytes;
  std::vector<IniLine> lines;
};

// Splits ini.bytes into ini.lines: a line ends at CR LF, at LF or at a lone CR.
void splitIniLines(IniText& ini);

// The text without the blanks the Windows functions strip around names and
// values (space, tab, vertical tab, form feed and the old end-of-file mark 0x1A).
std::string_view trimIniBlanks(std::string_view text);

// Names are equal when they are the same characters, ASCII letters compared
// regardless of case; both bytes of a double-byte character compare exactly.
bool iniNamesEqual(std::string_view a, std::string_view b);

// The name as an index keys it: ASCII letters lower-cased, double-byte
// characters kept as they are.
void foldIniNameInPlace(char* text, size_t size);
std::string foldedIniName(std::string_view name);

// Index of the first section line with that name, or -1.
int findIniSection(const IniText& ini, std::string_view name);
// Index of the first entry of that key in the section starting at line
// `section`, or -1. Only the first section of a name is searched.
int findIniKey(const IniText& ini, int section, std::string_view key);

// An entry's value as the Windows functions return it: one pair of matching
// single or double quotes around it removed, cut at a zero byte.
std::string_view iniValueOf(const IniLine& line);

// The value read as GetPrivateProfileInt reads it: an optional sign, an
// optional 0x / 0o / 0b base prefix and the digits up to the first byte that
// is not one, in 32-bit arithmetic that wraps. Leading control bytes and
// spaces are skipped.
int32_t iniInteger(const char* text);

// The line break the text already uses (its first one); CR LF when it has none.
std::string iniLineBreakOf(std::string_view bytes);

// The text with section/key set to value, as WritePrivateProfileString leaves
// it: an existing key keeps its spelling and gets the new value, a new key
// goes after its section's last line that is not blank, a new section goes at
// the end; lines added end as the text's own do. Every other byte stays.
// section and key are taken without their surrounding blanks; key must not be
// empty.
std::string withIniValue(const std::string& bytes, std::string_view section, std::string_view key,
                         std::string_view value);
