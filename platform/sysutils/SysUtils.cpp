/*
 * General helpers of the class library built on standard strings and POSIX calls. They cover error
 * texts and exceptions from errno codes, ASCII trimming and case handling, integer and float
 * parsing and formatting, and date patterns. They also cover path pieces, file queries on
 * Windows-1252 names converted to UTF-8, and process details such as the program's own path.
 * SameText and TTextHash fold case the same way, so the hash can key containers whose keys are
 * compared with SameText. Most helpers report failure through their return value; the Raise
 * functions, StrToInt and AppendToFile throw.
 */
#include "platform/sysutils/SysUtils.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/ansi/Ansi.h"

std::string ExceptionMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string();
    }
}

std::string SysErrorMessage(int code) {
    return Utf8ToAnsi(std::strerror(code));
}

std::string SysErrorMessageText(int code) {
    // Code 0 gets a fixed text instead of a system message.
    if (code == 0) return "A call to an OS function failed";
    return "System Error.  Code: " + std::to_string(code) + ".\r\n" + SysErrorMessage(code);
}

void RaiseLastOSError(int code) {
    throw EOSError(SysErrorMessageText(code), code);
}
void RaiseLastOSError() {
    // errno is read at this call, so it must follow the failing call before anything else can
    // change errno.
    RaiseLastOSError(errno);
}

static bool IsBlank(char c) {
    // Spaces and every control byte count as blank, so tabs and line breaks are trimmed too; bytes
    // above 127 are not.
    return static_cast<unsigned char>(c) <= ' ';
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string TrimLeft(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    return s.substr(b);
}

std::string TrimRight(const std::string& s) {
    size_t e = s.size();
    while (e > 0 && IsBlank(s[e - 1])) --e;
    return s.substr(0, e);
}

std::string UpperCase(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

std::string LowerCase(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

bool SameText(const std::string& a, const std::string& b) {
    // Compared in place: header and name lists call this in long loops.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Equal bytes pass at once; otherwise only ASCII lowercase letters are folded before
        // comparing again.
        if (x == y) continue;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

size_t TTextHash::operator()(const std::string& s) const {
    size_t h = 14695981039346656037ull;  // FNV-1a over the letters as SameText folds them
    for (char c : s) {
        // Folded exactly as SameText folds, so strings that SameText treats as equal also hash
        // alike.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h;
}

std::string AnsiUpperCase(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = AnsiUpperChar(c);
    return r;
}

std::string AnsiLowerCase(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = AnsiLowerChar(c);
    return r;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared by the 32- and 64-bit readings: hexadecimal wraps into the signed range of `bits`.
static bool ParseInteger(const std::string& s, int bits, int64_t& value) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && s[i] == ' ') ++i;
    bool negative = false;
    // Only one sign is read, and it must come before a hexadecimal marker: "-$10" gives -16, but
    // "$-10" fails at the digit loop.
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool hex = false;
    // The accepted hexadecimal markers are "$", "x", "X", "0x" and "0X".
    if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // A string with nothing after the sign or marker is not a number, so "", "-" and "$" all fail.
    // Spaces are skipped only at the start.
    if (i >= n) return false;
    if (hex) {
        // Leading zeros are free; the value itself must fit in the unsigned range of `bits`.
        uint64_t v = 0;
        size_t digits = 0;
        for (; i < n; ++i) {
            int d = HexDigit(s[i]);
            if (d < 0) return false;
            // Leading zeros are skipped before any digit counts, so "$00000000FF" uses two digits
            // of the eight allowed at 32 bits.
            if (v == 0 && d == 0) continue;
            if (++digits > static_cast<size_t>(bits / 4)) return false;
            v = (v << 4) | static_cast<uint64_t>(d);
        }
        // For example, "$FFFFFFFF" read at 32 bits gives v = 4294967295, which becomes -1, and
        // "-$FFFFFFFF" becomes 1.
        int64_t sv = bits == 32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)))
                                : static_cast<int64_t>(v);
        value = negative ? -sv : sv;
        // Rewraps the negated value into the 32-bit range: for "-$80000000", sv is -2147483648 and
        // -sv is 2147483648, which wraps back to -2147483648.
        if (bits == 32) value = static_cast<int32_t>(static_cast<uint32_t>(value));
        return true;
    }
    // The decimal limit is one larger when negative, so "-2147483648" is accepted while
    // "2147483648" fails at 32 bits.
    const uint64_t limit = bits == 32 ? (negative ? 0x80000000ull : 0x7FFFFFFFull)
                                      : (negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull);
    uint64_t v = 0;
    for (; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        if (v > limit) return false;
    }
    // The negation happens in unsigned arithmetic, so v = 9223372036854775808 with a minus sign
    // becomes the smallest int64_t without a signed overflow.
    value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

bool TryStrToInt(const std::string& s, int32_t& value) {
    int64_t v;
    if (!ParseInteger(s, 32, v)) return false;
    // A 32-bit reading has already been kept within the int32_t range, so this narrowing loses
    // nothing.
    value = static_cast<int32_t>(v);
    return true;
}

bool TryStrToInt64(const std::string& s, int64_t& value) {
    return ParseInteger(s, 64, value);
}

int32_t StrToInt(const std::string& s) {
    int32_t v;
    if (!TryStrToInt(s, v)) throw EConvertError("'" + s + "' is not a valid integer value");
    return v;
}

int32_t StrToIntDef(const std::string& s, int32_t def) {
    int32_t v;
    return TryStrToInt(s, v) ? v : def;
}

std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

char DecimalSeparator() {
    const struct lconv* lc = std::localeconv();
    // Falls back to '.' when the current C locale gives no decimal point.
    return (lc && lc->decimal_point && lc->decimal_point[0]) ? lc->decimal_point[0] : '.';
}

std::string FormatFloat(const std::string& pattern, double value) {
    // Both patterns round to two decimals, half away from zero.
    double scaled = std::round(value * 100.0);
    bool negative = scaled < 0;
    uint64_t cents = static_cast<uint64_t>(std::fabs(scaled));
    std::string whole = std::to_string(cents / 100);
    unsigned frac = static_cast<unsigned>(cents % 100);
    std::string decimals = {static_cast<char>('0' + frac / 10), static_cast<char>('0' + frac % 10)};
    // Any other pattern keeps both decimals.
    if (pattern == "0.##") {
        while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    }
    // A minus sign is written only for a nonzero rounded amount, so -0.001 gives "0".
    std::string r = (negative && cents != 0) ? "-" + whole : whole;
    // The separator is looked up on every call, so a locale change takes effect at once.
    if (!decimals.empty()) r += DecimalSeparator() + decimals;
    return r;
}

static std::string Pad(int v, int width) {
    std::string s = std::to_string(v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return s;
}

std::string FormatDateTime(const std::string& pattern, const struct tm& t, int milliseconds) {
    std::string r;
    size_t i = 0;
    // at matches the token at position i ignoring ASCII case, so "MM" and "mm" both give the
    // month.
    auto at = [&](const char* token) {
        size_t len = std::strlen(token);
        if (pattern.size() - i < len) return false;
        return SameText(pattern.substr(i, len), token);
    };
    while (i < pattern.size()) {
        // "yyyy" is tested before "yy" so the four-letter token wins. Minutes use "nn", since "mm"
        // is already the month.
        if (at("yyyy")) {
            r += Pad(t.tm_year + 1900, 4);
            i += 4;
        } else if (at("yy")) {
            r += Pad((t.tm_year + 1900) % 100, 2);
            i += 2;
        } else if (at("mm")) {
            r += Pad(t.tm_mon + 1, 2);
            i += 2;
        } else if (at("dd")) {
            r += Pad(t.tm_mday, 2);
            i += 2;
        } else if (at("hh")) {
            r += Pad(t.tm_hour, 2);
            i += 2;
        } else if (at("nn")) {
            r += Pad(t.tm_min, 2);
            i += 2;
        } else if (at("ss")) {
            r += Pad(t.tm_sec, 2);
            i += 2;
        } else if (at("zzz")) {
            r += Pad(milliseconds, 3);
            i += 3;
        } else
            r += pattern[i++];
    }
    return r;
}

struct tm LocalNow(int* milliseconds) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    // The milliseconds come from the same gettimeofday reading as the seconds, so both describe
    // one instant.
    if (milliseconds) *milliseconds = static_cast<int>(tv.tv_usec / 1000);
    return t;
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    if (!path.empty() && path.back() == PathDelim) return path;
    return path + PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& path) {
    if (!path.empty() && path.back() == PathDelim) return path.substr(0, path.size() - 1);
    return path;
}

std::string ExtractFilePath(const std::string& path) {
    size_t p = path.rfind(PathDelim);
    // The result keeps the delimiter: "/a/b.txt" gives "/a/", while ExtractFileDir gives "/a".
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileDir(const std::string& path) {
    size_t p = path.rfind(PathDelim);
    if (p == std::string::npos) return std::string();
    // A file directly under the root gives "/" rather than an empty string.
    return p == 0 ? std::string("/") : path.substr(0, p);
}

std::string ExtractFileName(const std::string& path) {
    size_t p = path.rfind(PathDelim);
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFileExt(const std::string& path) {
    std::string name = ExtractFileName(path);
    size_t p = name.rfind('.');
    // The extension includes its dot. Only the name part is searched, so "/a.d/b" gives an empty
    // extension.
    return p == std::string::npos ? std::string() : name.substr(p);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    std::string ext0 = ExtractFileExt(path);
    // "/a/b.txt" with ".log" gives "/a/b.log"; a path without an extension simply gets ext
    // appended.
    return path.substr(0, path.size() - ext0.size()) + ext;
}

std::string ExpandFileName(const std::string& path) {
    // Only a leading delimiter counts as absolute, and "." and ".." parts are kept as given.
    if (!path.empty() && path[0] == PathDelim) return path;
    char buf[4096];
    // If getcwd fails, for example on a working folder longer than the buffer, the relative path
    // comes back unchanged.
    if (!getcwd(buf, sizeof buf)) return path;
    return IncludeTrailingPathDelimiter(Utf8ToAnsi(buf)) + path;
}

bool FileExists(const std::string& path) {
    struct stat st;
    // Anything that is not a folder counts, devices included; symbolic links are followed, so a
    // dangling link gives false.
    return stat(AnsiToUtf8(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

TFileIdentity FileIdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

bool GetFileIdentity(const std::string& path, TFileIdentity& identity, TLinkRule links) {
    struct stat st;
    const std::string utf8 = AnsiToUtf8(path);
    // Under NoFollow, lstat describes the link itself rather than its target.
    if ((links == TLinkRule::Follow ? stat(utf8.c_str(), &st) : lstat(utf8.c_str(), &st)) != 0) return false;
    identity = FileIdentityOf(st);
    return true;
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return stat(AnsiToUtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    std::string dir = ExcludeTrailingPathDelimiter(path);
    if (dir.empty() || DirectoryExists(dir)) return true;
    std::string parent = ExtractFileDir(dir);
    // Parents are created first by recursion, which stops at an existing folder, at "/" or at an
    // empty parent (the first part of a relative path).
    if (!parent.empty() && parent != dir && !ForceDirectories(parent)) return false;
    // EEXIST together with an existing folder accepts a folder that another thread or process
    // created in the meantime.
    return CreateDir(dir) || (errno == EEXIST && DirectoryExists(dir));
}

bool CreateDir(const std::string& path) {
    return mkdir(AnsiToUtf8(path).c_str(), 0777) == 0;
}

bool DeleteFile(const std::string& path) {
    return unlink(AnsiToUtf8(path).c_str()) == 0;
}

int64_t FileSizeOf(const std::string& path) {
    struct stat st;
    if (stat(AnsiToUtf8(path).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int OpenForReading(const std::string& path) {
    // Unlike the helpers above, the path is passed as given with no conversion. O_NONBLOCK keeps a
    // named pipe from blocking, and O_NOCTTY keeps a terminal from becoming the controlling one.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool DescriptorMode(int fd, uint32_t& mode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    mode = st.st_mode;
    return true;
}

void CloseDescriptor(int fd) {
    if (fd >= 0) close(fd);
}

namespace {

// Read once: a program file replaced while the program runs reads "<path> (deleted)" afterwards.
const std::string& StartedProgram() {
    static const std::string path = [] {
        char buf[4096];
        // readlink adds no terminator, so the string is built from the returned length; any
        // failure gives an empty path.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }();
    return path;
}
// As the program starts.
[[maybe_unused]] const std::string& startedProgram = StartedProgram();

}  // namespace

std::string ProgramFileName() {
    return StartedProgram();
}

void RaiseDescriptorLimit() {
    struct rlimit limit;
    // Raises the soft limit to the hard limit; a failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string ProgramPath() {
    return Utf8ToAnsi(ProgramFileName());
}

bool FindCmdLineSwitch(const std::vector<std::string>& args, const std::string& word) {
    for (const std::string& a : args)
        if (a.size() > 1 && (a[0] == '/' || a[0] == '-') && SameText(a.substr(1), word)) return true;
    return false;
}

std::string ErrorBoxText(const std::string& message) {
    // A period is added only when the last byte sorts above '.': "Done" becomes "Done.", while
    // "Done." and "Done!" stay unchanged.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
    return message;
}

void RaiseInOutError(int code, const std::string& path) {
    throw EInOutError(path + ": " + Utf8ToAnsi(std::strerror(code)), code);
}

// Closes fd in every case, failure included, so the caller must not close it again.
void AppendToFile(int fd, const std::string& path, const std::string& bytes) {
    int failure = 0;
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes counts as EIO, so the loop cannot spin forever.
            failure = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A write failure takes priority over a close failure, and an EINTR from close is not
    // reported.
    if (close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure != 0) RaiseInOutError(failure, path);
}
