// The configuration file in the Windows profile format: "[Section]" lines open sections,
// "Key=Value" lines give values. Bytes are Windows-1252 and kept as they are.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sysutils/SysUtils.h"

// A write that could not be done: "Unable to write to %s (<system message>)".
class EIniFileException : public Exception {
public:
    using Exception::Exception;
};

// Each operation reads the file anew, unless Load has read it once; each write replaces it at once
// (through TAtomicFileWriter), so a reader never sees a half-written file, unless BeginUpdate
// holds the writes for UpdateFile.
//
// Reading:
// - a file larger than MaxFileSize is refused (EFBIG) before any of it is read;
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
// - a file the caller may write in a folder where it may not create files (an account's file in
//   root's installation folder) is rewritten where it stands (RewriteFileInPlace);
// - as root, a file at the name that is a link or belongs to another user is refused before
//   anything is written, with the text of IniRootWriteRefusal; the new file is then written
//   through the folder, opened once (TExisting::OwnFile), so that a link or a file another user
//   puts at the name meanwhile is refused too, never followed: what root writes stays root's;
// - any failure raises EIniFileException "Unable to write to " + the file name as given + " (" +
//   the system's reason + ")", and leaves the file as it was.
class TIniFile {
public:
    // The longest value a read returns.
    static constexpr size_t MaxValueLength = 2047;

    // The largest file read: no configuration comes near it.
    static constexpr size_t MaxFileSize = 1024 * 1024;

    explicit TIniFile(const std::string& fileName) : fileName_(fileName) {}

    // Reads the file once, from fd when it is not -1 (left open; a descriptor whose file the
    // caller has checked), else by name; every later read takes what was read then. Returns 0,
    // ENOENT or ENOTDIR for a missing file, else the errno why it cannot be read (EISDIR for a
    // folder, EINVAL for anything else that is no plain file, EFBIG past MaxFileSize).
    int Load(int fd = -1);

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

    // Reads the file; the writes that follow change only what was read, and UpdateFile then
    // writes the result in one replacement: the file holds what the writes one by one would have
    // given, or stays as it was. Reads in between take the held content.
    void BeginUpdate();
    void UpdateFile();

private:
    // The text of a file that cannot be read, as ReadFailure gives it.
    static std::string Reason(int error);

    std::string fileName_;
    bool loaded_ = false;
    int loadError_ = 0;
    std::string content_;  // once loaded
    bool updating_ = false;
    std::string original_;  // the content BeginUpdate read
};

// Root's refusal of an INI file another user can change, as the reader and every writer give it:
// when the file at fileName, or a link at that name, belongs to a user other than root,
// "O arquivo INI <fileName> pertence a <user>: execute o programa como <user>, n\xe3o como root";
// else "". fileName is Windows-1252.
std::string IniOwnerRefusal(const std::string& fileName);
// What root does not write: an INI file of another user (IniOwnerRefusal), or a link of root's own
// at the name ("Unable to write to <fileName> (Too many levels of symbolic links)"); "" for a plain
// file of root's, a missing one, and for any caller that is not root.
std::string IniRootWriteRefusal(const std::string& fileName);
