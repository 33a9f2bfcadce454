// The configuration file in the Windows profile format: "[Section]" lines open sections,
// "Key=Value" lines give values. Bytes are Windows-1252 and kept as they are.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils/SysUtils.h"

// A write that could not be done: "Unable to write to %s".
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// Each operation reads the file anew; each write replaces it at once (through
// TAtomicFileWriter), so a reader never sees a half-written file.
//
// Reading:
// - section and key names match without regard to case; the first section of a name and the
//   first key of a name in it count, later duplicates are kept but not read;
// - a missing, unreadable or damaged file, a folder, or a missing key gives the default;
// - a value loses its blanks (spaces, tabs) at both ends and then one pair of enclosing
//   quotes ('...' or "..."), ends at a NUL byte, and is at most 2047 bytes long;
// - lines end with LF or CR LF; lines that are neither a section nor hold "=" are ignored.
// Writing:
// - an existing key's line becomes "Key=Value" (its own spelling of Key) where it stands;
// - a missing key is added after the last non-blank line of its section; a missing section
//   is added at the end of the file, after a blank line; a missing file is created with mode
//   0600 (it holds stored passwords), an existing file keeps its mode;
// - every other line stays byte for byte, with its own line ending; new lines end like the
//   file's first line, CR LF in a new file;
// - a value is cut at its first CR, LF or NUL, so that it stays one line;
// - a file that grants no one write permission (as a read-only file of Windows, which binds
//   administrators too), or that the process may not write, is refused, root included;
// - any failure raises EIniFileException "Unable to write to " + the file name as given, and
//   leaves the file as it was.
class TIniFile {
public:
    // The longest value a read returns.
    static constexpr size_t MaxValueLength = 2047;

    explicit TIniFile(const std::string& fileName) : fileName_(fileName) {}

    const std::string& FileName() const { return fileName_; }
    // Why a file that is there cannot be read (the system's text, as "Permission denied"); empty
    // when it can be read or is missing. The reads below take such a file as empty.
    std::string ReadFailure() const;

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // "0x"/"0X" followed by something: hexadecimal; "$": hexadecimal; else decimal with an
    // optional sign. Missing or unreadable: def.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;

    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);

private:
    std::string fileName_;
};
