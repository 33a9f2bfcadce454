// Windows-1252 <-> UTF-8, for texts that meet the operating system as names.
#pragma once

#include <cstdint>
#include <string>

// Every byte of Windows-1252 to UTF-8; the five unassigned bytes map to the C1 controls.
std::string AnsiToUtf8(const std::string& ansi);
// UTF-8 to Windows-1252; a character Windows-1252 lacks, or a malformed sequence, gives "?".
std::string Utf8ToAnsi(const std::string& utf8);
// The same, but false when a character is lost that way; missing (when given) gets the first
// such code point, U+FFFD for a malformed sequence.
bool TryUtf8ToAnsi(const std::string& utf8, std::string& ansi, uint32_t* missing = nullptr);
// A Windows-1252 text with a blank for every byte that stands for a control character: below 0x20,
// 0x7F and the five unassigned bytes (their C1 controls open terminal sequences). For texts that
// another account wrote, before a terminal or a record of root's shows them.
std::string BlankControlChars(const std::string& ansi);
// A Windows-1252 text for a terminal (UTF-8), blanked as BlankControlChars does: what root's
// commands print of a text another user could change.
std::string TerminalText(const std::string& ansi);
// Windows-1252 letter case, byte by byte.
char AnsiUpperChar(char c);
char AnsiLowerChar(char c);
