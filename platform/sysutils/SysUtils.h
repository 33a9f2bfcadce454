// The class library's run-time routines that the system relies on, with its semantics.
// Texts are Windows-1252 byte strings; the path delimiter is "/".
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

// Base of every failure of the system: an exception that carries its message.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

private:
    std::string message_;
};

// Text that is not a whole number: "'%s' is not a valid integer value".
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A failed call of the operating system, with the error code it left.
class EOSError : public Exception {
public:
    EOSError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

// A failed file operation of the run time.
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

// The message of a caught error; "" for one that is no std::exception.
std::string ExceptionMessage(const std::exception_ptr& error);

// The system's message text for an error code alone (strerror), Windows-1252.
std::string SysErrorMessage(int code);
// "System Error.  Code: %d." + line break + system message, or
// "A call to an OS function failed" when code is 0.
std::string SysErrorMessageText(int code);
[[noreturn]] void RaiseLastOSError(int code);
[[noreturn]] void RaiseLastOSError();  // from errno

// Blanks and control characters (bytes up to 0x20) removed at both ends.
std::string Trim(const std::string& s);
std::string TrimLeft(const std::string& s);
std::string TrimRight(const std::string& s);
// ASCII letters only.
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
bool SameText(const std::string& a, const std::string& b);  // ASCII, without regard to case
// For hashed containers of names compared with SameText.
struct TTextHash {
    size_t operator()(const std::string& s) const;
};
struct TSameText {
    bool operator()(const std::string& a, const std::string& b) const { return SameText(a, b); }
};
// The locale rules of Windows-1252: accented letters too.
std::string AnsiUpperCase(const std::string& s);
std::string AnsiLowerCase(const std::string& s);

// The run time's whole-number reading: leading blanks, an optional sign, then decimal digits
// in the 32-bit range, or hexadecimal digits after "$", "x", "X", "0x" or "0X" (up to eight,
// wrapping into the signed range). Nothing may follow; the empty text fails.
bool TryStrToInt(const std::string& s, int32_t& value);
int32_t StrToInt(const std::string& s);  // EConvertError on failure
int32_t StrToIntDef(const std::string& s, int32_t def);
bool TryStrToInt64(const std::string& s, int64_t& value);
std::string IntToStr(int64_t v);

// "0.00" (two decimals) or "0.##" (at most two, trailing zeros and separator dropped);
// the decimal separator is the process locale's.
std::string FormatFloat(const std::string& pattern, double value);
char DecimalSeparator();

// Patterns of the run time: yyyy, yy, mm, dd, hh, nn, ss, zzz; other characters verbatim.
std::string FormatDateTime(const std::string& pattern, const struct tm& t, int milliseconds = 0);
struct tm LocalNow(int* milliseconds = nullptr);

constexpr char PathDelim = '/';
std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExcludeTrailingPathDelimiter(const std::string& path);
std::string ExtractFilePath(const std::string& path);  // with its trailing "/"
std::string ExtractFileDir(const std::string& path);   // without it
std::string ExtractFileName(const std::string& path);
std::string ExtractFileExt(const std::string& path);  // from the last ".", "" when none
std::string ChangeFileExt(const std::string& path, const std::string& ext);
std::string ExpandFileName(const std::string& path);

bool FileExists(const std::string& path);        // a file (not a folder)
bool DirectoryExists(const std::string& path);   // a folder
bool ForceDirectories(const std::string& path);  // with every missing parent
bool CreateDir(const std::string& path);         // one level; false when it fails or exists
bool DeleteFile(const std::string& path);
int64_t FileSizeOf(const std::string& path);  // -1 when it cannot be read
// Opens path (UTF-8) for reading, close-on-exec and without blocking, so that a pipe in its place
// cannot hold the caller; -1 with errno.
int OpenForReading(const std::string& path);
// The file mode of what fd has open; false with errno.
bool DescriptorMode(int fd, uint32_t& mode);
// Closes a descriptor a layer handed out; -1 is none.
void CloseDescriptor(int fd);

// What tells one version of a file from the next: a file replaced by another (rename) or
// rewritten in place differs in one of these.
struct TFileIdentity {
    uint64_t Device = 0, Inode = 0;
    int64_t Size = -1, ModifiedSeconds = 0, ModifiedNanoseconds = 0;
    bool operator==(const TFileIdentity&) const = default;
};
// How a file operation meets a symbolic link at the path's last name: Follow goes where it
// points; NoFollow refuses to read through it, and a replacement replaces the link itself.
enum class TLinkRule { Follow, NoFollow };

// The identity of the file at path (of a link itself with NoFollow); false when it cannot be read.
bool GetFileIdentity(const std::string& path, TFileIdentity& identity, TLinkRule links = TLinkRule::Follow);
struct stat;
TFileIdentity FileIdentityOf(const struct stat& st);  // for the layers' own descriptors

// Raises this process's soft limit of open descriptors to its hard limit, once as a program
// starts: a large file group holds one per file until it is deleted. Kept as it was on failure.
void RaiseDescriptorLimit();

// Full path of the running program (/proc/self/exe as the program started: a program file
// replaced since does not change it), Windows-1252.
std::string ProgramPath();
// The same as the system spells it (UTF-8), for a check that Windows-1252 can spell it.
std::string ProgramFileName();

// True when an argument is "/" or "-" followed by the switch word in any case.
bool FindCmdLineSwitch(const std::vector<std::string>& args, const std::string& word);

// The text an application's error box shows for a failure's message: "." appended when the
// last byte sorts after ".".
std::string ErrorBoxText(const std::string& message);

// A failed operation on a file: EInOutError "<path>: <system message>" carrying the code.
[[noreturn]] void RaiseInOutError(int code, const std::string& path);
// The run time's append to a file the caller opened for appending (fd, path for messages): the
// bytes are written and the file is closed, also when the write fails.
// Raises EInOutError when the file cannot be written or closed.
void AppendToFile(int fd, const std::string& path, const std::string& bytes);
