/*
 * Keeps the service database as one folder per service under a root. Each record folder holds
 * config and manager files written by the administrators, a status folder where the service's own
 * account writes its report, and a deleted marker once removal is asked for. Reads use guarded
 * opens: no links, a regular file of the expected owner with one link, and a bounded size.
 * Administrator files are cached by identity, and writes replace whole files. Effective merges the
 * manager record, the live process read from /proc and the report into the shown status. Settle
 * writes that outcome back, Purge settles every record, and TDatabaseLock serializes changes with
 * an flock.
 */
#include "platform/services/ServiceDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/sysutils/SysUtils.h"

namespace servicedb {
namespace {

// Uppercase digits only, matching HexDigit, which accepts no lowercase.
const char kHex[] = "0123456789ABCDEF";

// Percent-encodes control characters and '%' itself as %XY, so a value never holds a newline that
// would end its line in ParseLines; a tab becomes %09 and "50%" becomes "50%25".
std::string Escape(const std::string& value) {
    std::string out;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// -1 for anything but the uppercase digits Escape writes, so a lowercase "%0a" stays as written.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses Escape: '%' with two valid digits after it becomes one byte; any other '%', including
// one too near the end to have two digits, is kept literally.
std::string Unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        int hi, lo;
        if (value[i] == '%' && i + 2 < value.size() && (hi = HexDigit(value[i + 1])) >= 0 &&
            (lo = HexDigit(value[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// A descriptor closed when it goes out of scope.
class TFd {
public:
    // -1 means no descriptor, and the destructor then closes nothing.
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() {
        if (fd_ >= 0) {
            // errno is kept across close, so a caller returning false after a failure still
            // reports the error that caused it.
            int e = errno;
            close(fd_);
            errno = e;
        }
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    // Hands the descriptor over; the caller then owns closing it.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads what fd holds, at most max bytes; false (EFBIG) when it holds more.
bool ReadBounded(int fd, size_t max, std::string& content) {
    content.clear();
    char buf[4096];
    for (;;) {
        // Reads to end of file. With max 4096, a 5000-byte file typically fails on the second
        // read, once the total passes max.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > max) {
            errno = EFBIG;
            return false;
        }
    }
}

// A file of /proc, which the kernel writes.
bool ReadProcFile(const std::string& path, std::string& content) {
    // Only the read bound applies here; none of ReadGuarded's kind, owner or size checks are made.
    TFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.Valid() && ReadBounded(fd.Get(), kMaxRecordFile, content);
}

// A folder opened without following a link in its last name.
int OpenFolderAt(int dir, const char* name) {
    // O_NOFOLLOW covers only the last name; earlier parts of the path are followed as usual.
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The file name in the folder dir, by the reading rules: opened without following a link and
// without blocking (a FIFO, a device), then only a regular file of one of the owners with a
// single link and at most max bytes. ENOENT when there is none; EPERM for the wrong kind,
// owner or links; EFBIG when too large.
bool ReadGuarded(int dir, const char* name, uid_t owner, uid_t otherOwner, size_t max, std::string& content) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; O_NOFOLLOW makes a link
    // fail with ELOOP, reported below as EPERM.
    TFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ELOOP) errno = EPERM;
        return false;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return false;
    // One link only, so a hard link to some other file placed in the folder is not read as the
    // record's.
    if (!S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != otherOwner) || st.st_nlink != 1) {
        errno = EPERM;
        return false;
    }
    // Size is checked before reading; ReadBounded still stops a file that grows after the fstat.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max) {
        errno = EFBIG;
        return false;
    }
    return ReadBounded(fd.Get(), max, content);
}

// The owner of the database folder; its files may also be root's.
uid_t DatabaseOwner(const std::string& root) {
    // A root that cannot be stat'ed yields 0, so then only root-owned files pass the owner checks.
    struct stat st;
    return stat(root.c_str(), &st) == 0 ? st.st_uid : 0;
}

std::string Join(const std::string& root, const std::string& name);

// Administrator files already read, by path. They are only ever replaced as a whole (a new file
// renamed into place), so one that is still the very file read before by the reading rules (same
// inode, size and change times: a new owner or link changes the latter) is taken from here after a
// single lstat; the control panel's state refresh reads every record several times a second.
struct TReadFile {
    // The identity SameFile compares: device, inode, size, and the modification and change times
    // to the nanosecond.
    dev_t Device;
    ino_t Inode;
    off_t Size;
    timespec Modified, Changed;
    // The bytes that were read when that identity was recorded.
    std::string Content;
};
// readFiles is shared by every caller in the process, so each lookup and insert takes this lock.
std::mutex readFilesLock;
std::map<std::string, TReadFile> readFiles;

bool SameFile(const TReadFile& f, const struct stat& st) {
    return f.Device == st.st_dev && f.Inode == st.st_ino && f.Size == st.st_size &&
           f.Modified.tv_sec == st.st_mtim.tv_sec && f.Modified.tv_nsec == st.st_mtim.tv_nsec &&
           f.Changed.tv_sec == st.st_ctim.tv_sec && f.Changed.tv_nsec == st.st_ctim.tv_nsec;
}

// A file the administrators wrote in a record's folder.
bool ReadAdministratorFile(const std::string& root, const std::string& folder, const char* name,
                           std::string& content) {
    const std::string path = Join(Join(root, folder), name);
    struct stat st;
    // lstat does not follow a link in the last name, and a link's own identity never matches a
    // cached regular file.
    if (lstat(path.c_str(), &st) != 0) return false;
    {
        std::lock_guard<std::mutex> g(readFilesLock);
        auto known = readFiles.find(path);
        // The reading rules' kind, links and owner, as the lstat shows them now.
        if (known != readFiles.end() && SameFile(known->second, st) && S_ISREG(st.st_mode) &&
            st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == DatabaseOwner(root))) {
            // Cache hit: no open or read at all.
            content = known->second.Content;
            return true;
        }
    }
    // Cache miss: opens the record folder without following a link, then reads the file by the
    // reading rules, with root or the database owner as owner.
    TFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) return false;
    TFd record(OpenFolderAt(rootFd.Get(), folder.c_str()));
    if (!record.Valid()) return false;
    if (!ReadGuarded(record.Get(), name, 0, DatabaseOwner(root), kMaxRecordFile, content)) return false;
    // A file replaced between the lstat and the read is kept under the old file's identity, which
    // no later lstat matches: it is read again then. A file changed within the last second is not
    // kept: its successor could take its inode within the same tick of the file times, with the
    // same size, and look the same.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Kept only if the whole file was read and its change time is more than a second old: ctime
    // 100 at now 101 is not kept; at 102 it is.
    if (static_cast<size_t>(st.st_size) == content.size() && st.st_ctim.tv_sec + 1 < now.tv_sec) {
        std::lock_guard<std::mutex> g(readFilesLock);
        readFiles[path] = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, content};
    }
    return true;
}

// Splits content into lines and each line at its first '='. Keys stay as written, values are
// unescaped, lines without '=' are skipped, and a later duplicate key wins: "A=1\nB\nA=x%3D" gives
// A = "x=".
std::map<std::string, std::string> ParseLines(const std::string& content) {
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
        pos = end + 1;
    }
    return values;
}

// Accepts only a non-empty run of decimal digits; a sign, space or other character returns false
// and leaves out untouched, so the caller's default stays.
bool ToUInt(const std::map<std::string, std::string>& values, const char* key, uint64_t& out) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return false;
    uint64_t v = 0;
    for (char c : it->second) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// A missing or malformed value reads as 0.
uint32_t UInt32(const std::map<std::string, std::string>& values, const char* key) {
    uint64_t v = 0;
    return ToUInt(values, key, v) ? static_cast<uint32_t>(v) : 0;
}

// fsync on the folder itself makes the renames and creations in it durable; errno from open or
// fsync survives the close.
bool FsyncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = fsync(fd);
    int e = errno;
    close(fd);
    errno = e;
    return rc == 0;
}

// Gives two hex characters per byte, with bytes capped at 16; NewId's 8 bytes give 16 characters.
std::string RandomHex(size_t bytes) {
    unsigned char buf[16] = {};
    if (bytes > sizeof buf) bytes = sizeof buf;
    if (getrandom(buf, bytes, 0) != static_cast<ssize_t>(bytes)) {
        // getrandom cannot fail for so few bytes once the pool is up; fall back to the clock.
        uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
        for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
    }
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        out += kHex[buf[i] >> 4];
        out += kHex[buf[i] & 15];
    }
    return out;
}

std::string Join(const std::string& root, const std::string& name) {
    return IncludeTrailingPathDelimiter(root) + name;
}

// Errors are ignored; a .new- or .del- tree that stays is retried by Purge.
void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

// Names compare without regard to case by uppercasing both sides with AnsiUpperCase.
std::string FoldName(const std::string& name) {
    return AnsiUpperCase(name);
}

// After folding, letters, digits, '_', '-' and a '.' not in first place stay; every other byte
// becomes %XY. No folder starts with '.', the prefix RecordFolders skips and the .new-, .del- and
// .lock names use. '/' is escaped, so a name stays one path part: "my.svc" gives "MY.SVC", ".x y"
// gives "%2EX%20Y".
std::string FolderName(const std::string& serviceName) {
    std::string folded = FoldName(serviceName);
    std::string out;
    for (size_t i = 0; i < folded.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(folded[i]);
        bool plain =
            (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // Past 128 characters, e.g. 60 spaces escaped to 180, the head is cut at 100 or just before a
    // split %XY. A '~' and a 16-digit FNV-1a hash of the folded name follow, 117 characters at
    // most.
    if (out.size() <= 128) return out;
    // Too long for a file name: keep a readable head and add a hash of the whole name.
    size_t cut = 100;
    while (cut > 0 && (out[cut - 1] == '%' || (cut > 1 && out[cut - 2] == '%'))) --cut;
    uint64_t hash = 1469598103934665603ull;
    for (char c : folded) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llX", static_cast<unsigned long long>(hash));
    return out.substr(0, cut) + tail;
}

std::string NewId() {
    return RandomHex(8);
}

// Lists every entry not starting with '.', skipping the lock file and work and trash folders.
// Entries are not checked to be folders; LoadRecord drops any without a readable config. An
// unreadable root gives an empty list.
std::vector<std::string> RecordFolders(const std::string& root) {
    std::vector<std::string> folders;
    DIR* dir = opendir(root.c_str());
    if (!dir) return folders;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        folders.emplace_back(e->d_name);
    }
    closedir(dir);
    return folders;
}

// Id, Name and a BinaryPath key, whose value may be empty, are required, else EINVAL; the other
// fields default to empty or 0.
bool ReadConfig(const std::string& root, const std::string& folder, TRecordConfig& config) {
    std::string content;
    if (!ReadAdministratorFile(root, folder, "config", content)) return false;
    auto v = ParseLines(content);
    if (v["Id"].empty() || v["Name"].empty() || v.find("BinaryPath") == v.end()) {
        errno = EINVAL;
        return false;
    }
    config.Id = v["Id"];
    config.Name = v["Name"];
    config.DisplayName = v["DisplayName"];
    config.BinaryPath = v["BinaryPath"];
    config.Type = UInt32(v, "Type");
    config.StartType = UInt32(v, "StartType");
    config.ErrorControl = UInt32(v, "ErrorControl");
    config.Account = v["Account"];
    return true;
}

// A missing manager file succeeds with default fields; any other read failure returns false with
// errno set. Only State 2 stays 2; any other value, missing included, reads as 1.
bool ReadManager(const std::string& root, const std::string& folder, TManagerFields& fields) {
    fields = TManagerFields();
    std::string content;
    if (!ReadAdministratorFile(root, folder, "manager", content)) return errno == ENOENT;
    auto v = ParseLines(content);
    fields.State = UInt32(v, "State") == 2 ? 2 : 1;
    fields.ProcessId = UInt32(v, "ProcessId");
    ToUInt(v, "ProcessStartTime", fields.ProcessStartTime);
    fields.Session = UInt32(v, "Session");
    fields.Uid = UInt32(v, "Uid");
    fields.WaitHint = UInt32(v, "WaitHint");
    fields.ExitCode = UInt32(v, "ExitCode");
    fields.ExitByManager = UInt32(v, "ExitByManager") == 1;
    fields.Reason = v["Reason"];
    return true;
}

// Reads status/report only while the manager records a launched process, else ENOENT. The report
// must be a regular file owned by the recorded account (fields.Uid) and no larger than kMaxReport.
bool ReadReport(const std::string& root, const std::string& folder, const TManagerFields& fields,
                TReport& report) {
    report = TReport();
    if (fields.State == 1 || fields.ProcessId == 0) {
        errno = ENOENT;
        return false;
    }
    TFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) return false;
    TFd record(OpenFolderAt(rootFd.Get(), folder.c_str()));
    if (!record.Valid()) return false;
    TFd status(OpenFolderAt(record.Get(), "status"));
    std::string content;
    if (!status.Valid() ||
        !ReadGuarded(status.Get(), "report", fields.Uid, fields.Uid, kMaxReport, content))
        return false;
    auto v = ParseLines(content);
    report.ProcessId = UInt32(v, "ProcessId");
    ToUInt(v, "ProcessStartTime", report.ProcessStartTime);
    // A report naming another process id or start time belongs to an earlier process, such as one
    // whose id was reused, and is refused with ESRCH.
    if (report.ProcessId != fields.ProcessId || report.ProcessStartTime != fields.ProcessStartTime) {
        errno = ESRCH;
        return false;
    }
    report.State = UInt32(v, "State");
    // An out-of-range state reads as 2, the state Effective also gives a launched process that has
    // not reported yet.
    if (report.State < 1 || report.State > 7) report.State = 2;
    report.ControlsAccepted = UInt32(v, "ControlsAccepted");
    report.ExitCode = UInt32(v, "ExitCode");
    report.CheckPoint = UInt32(v, "CheckPoint");
    report.WaitHint = UInt32(v, "WaitHint");
    report.Reason = v["Reason"];
    return true;
}

bool IsMarked(const std::string& root, const std::string& folder) {
    struct stat st;
    // lstat, so any entry named deleted marks the record, a link included.
    return lstat(Join(Join(root, folder), "deleted").c_str(), &st) == 0;
}

bool ReadProcess(uint32_t pid, TProcessInfo& info) {
    std::string stat, status;
    std::string proc = "/proc/" + std::to_string(pid);
    if (pid == 0 || !ReadProcFile(proc + "/stat", stat) || !ReadProcFile(proc + "/status", status))
        return false;
    // The command name in parentheses may itself hold spaces or ')', so fields are counted from
    // the last ')'.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    // After the command: state (field 3), ..., session (field 6), ..., starttime (field 22).
    std::vector<std::string> fields;
    size_t pos = paren + 1;
    // Collects fields 3 to 22 as indexes 0 to 19: 0 is the state, 3 the session, 19 the start time
    // in clock ticks since boot.
    while (pos < stat.size() && fields.size() < 20) {
        while (pos < stat.size() && stat[pos] == ' ') ++pos;
        size_t end = stat.find(' ', pos);
        if (end == std::string::npos) end = stat.size();
        if (end > pos) fields.push_back(stat.substr(pos, end - pos));
        pos = end;
    }
    if (fields.size() < 20) return false;
    // A zombie or dead process counts as not running.
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
    info.Session = static_cast<uint32_t>(std::strtoul(fields[3].c_str(), nullptr, 10));
    info.StartTime = std::strtoull(fields[19].c_str(), nullptr, 10);
    size_t uid = status.find("\nUid:");
    if (uid == std::string::npos) return false;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(status.c_str() + uid + 5, "%lu %lu", &real, &effective) != 2) return false;
    // A process whose real and effective uid differ gets -1, which no recorded account matches.
    info.Uid = real == effective ? static_cast<uint32_t>(real) : static_cast<uint32_t>(-1);
    return true;
}

// The process counts as the recorded one only if start time, session and uid all match, so a
// reused process id does not count.
bool IsRecordedProcess(const TManagerFields& fields) {
    TProcessInfo info;
    return fields.ProcessId != 0 && ReadProcess(fields.ProcessId, info) &&
           info.StartTime == fields.ProcessStartTime && info.Session == fields.Session &&
           info.Uid == fields.Uid;
}

bool SignalRecordedProcess(const TManagerFields& fields, int sig) {
    if (fields.ProcessId == 0) {
        errno = ESRCH;
        return false;
    }
    // pidfd_open holds the process. Without the system call (ENOSYS), the same check is made and
    // plain kill is used.
    TFd handle(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(fields.ProcessId), 0)));
    if (!handle.Valid() && errno != ENOSYS) return false;
    // Checked once the handle holds the process: a later end and reuse of the id cannot mislead.
    if (!IsRecordedProcess(fields)) {
        errno = ESRCH;
        return false;
    }
    if (!handle.Valid()) return kill(static_cast<pid_t>(fields.ProcessId), sig) == 0;
    return syscall(SYS_pidfd_send_signal, handle.Get(), sig, nullptr, 0) == 0;
}

// A manager State of 1 returns the saved exit. Otherwise it combines whether the recorded process
// lives with its report. Alive and unreported: state 2 with the manager's wait hint. Alive with a
// stopped report: 3, lingering. Alive otherwise: the reported state. Dead after a stopped report:
// that report's exit. Dead otherwise: ECONNABORTED by the manager. The dead paths leave State at
// its default.
TRecordStatus Effective(const std::string& root, const std::string& folder, const TManagerFields& fields) {
    TRecordStatus s;
    if (fields.State == 1) {
        s.ExitCode = fields.ExitCode;
        s.ExitByManager = fields.ExitByManager;
        s.Reason = fields.Reason;
        return s;
    }
    // Whether the process lives is the manager's own knowledge; the report only adds the state the
    // service is in while it lives.
    bool alive = IsRecordedProcess(fields);
    TReport report;
    bool reported = ReadReport(root, folder, fields, report);
    // errno is taken at once, before later calls overwrite it.
    int refused = reported ? 0 : errno;
    if (alive) {
        if (!reported) {
            // Launched, and nothing counts from it yet.
            s.ProcessId = fields.ProcessId;
            s.State = 2;
            s.WaitHint = fields.WaitHint;
            return s;
        }
        s.Reported = true;
        s.ExitCode = report.ExitCode;
        s.ProcessId = fields.ProcessId;
        if (report.State == 1) {
            // Said stopped while its process lives: stopping, until that process has ended.
            s.State = 3;
            s.Reason = report.Reason;
            s.Lingering = true;
            // A waiter keeps waiting through the moment between the last report and the exit.
            s.WaitHint = fields.WaitHint;
            return s;
        }
        s.State = report.State;
        s.ControlsAccepted = report.ControlsAccepted;
        s.CheckPoint = report.CheckPoint;
        s.WaitHint = report.WaitHint;
        return s;
    }
    // The process has ended; a final stopped report supplies the exit code and reason the service
    // gave.
    if (reported && report.State == 1) {
        s.ExitCode = report.ExitCode;
        s.Reason = report.Reason;
        s.Reported = true;
        return s;
    }
    // Any other end counts against the process. The manager's reason wins, then a note about a
    // report ReadGuarded refused with EPERM or EFBIG, then kEndedUnreported.
    s.Reported = reported;
    s.ExitCode = ECONNABORTED;
    s.ExitByManager = true;
    s.Reason = !fields.Reason.empty() ? fields.Reason
               : refused == EPERM || refused == EFBIG
                   ? "the service's process ended; its status report was refused (not a regular file of the "
                     "service's account, or too large)"
                   : kEndedUnreported;
    return s;
}

// Without withStatus, an unmarked record loads only its config. A marked one always loads its
// status, which decides whether it may go. A missing or invalid config is reported as ENOENT.
bool LoadRecord(const std::string& root, const std::string& folder, TRecord& record, bool withStatus) {
    record = TRecord();
    record.Folder = folder;
    if (!ReadConfig(root, folder, record.Config)) {
        errno = ENOENT;
        return false;
    }
    record.Marked = IsMarked(root, folder);
    if (!withStatus && !record.Marked) return true;
    if (!ReadManager(root, folder, record.Manager)) {
        // Whether its process lives is not known: neither stopped nor to be started again.
        record.Manager = TManagerFields();
        record.Status = TRecordStatus();
        record.Status.State = 0;
        record.Status.Reason = "the service's record cannot be read (" + Utf8ToAnsi(std::strerror(errno)) +
                               "): its state is unknown";
        return true;
    }
    record.Status = Effective(root, folder, record.Manager);
    // A marked record whose service is stopped is finished: EIDRM tells Purge to remove it, and
    // lookups no longer return it.
    if (record.Marked && record.Status.State == 1) {
        errno = EIDRM;
        return false;
    }
    return true;
}

// A long name's folder name ends in a hash, so the config's name must also fold to the same as
// serviceName; otherwise ENOENT.
bool FindRecord(const std::string& root, const std::string& serviceName, TRecord& record, bool withStatus) {
    if (!LoadRecord(root, FolderName(serviceName), record, withStatus)) return false;
    if (FoldName(record.Config.Name) != FoldName(serviceName)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Records that fail to load are left out, finished deleted ones included.
std::vector<TRecord> AllRecords(const std::string& root, bool withStatus) {
    std::vector<TRecord> records;
    for (const auto& folder : RecordFolders(root)) {
        TRecord r;
        if (LoadRecord(root, folder, r, withStatus)) records.push_back(std::move(r));
    }
    return records;
}

// Writes the key=value lines ParseLines reads back, strings escaped and numbers in decimal.
static std::string ConfigText(const TRecordConfig& c) {
    return "Id=" + Escape(c.Id) + "\nName=" + Escape(c.Name) + "\nDisplayName=" + Escape(c.DisplayName) +
           "\nBinaryPath=" + Escape(c.BinaryPath) + "\nType=" + std::to_string(c.Type) +
           "\nStartType=" + std::to_string(c.StartType) + "\nErrorControl=" + std::to_string(c.ErrorControl) +
           "\nAccount=" + Escape(c.Account) + "\n";
}

static std::string ManagerText(const TManagerFields& f) {
    return "State=" + std::to_string(f.State) + "\nProcessId=" + std::to_string(f.ProcessId) +
           "\nProcessStartTime=" + std::to_string(f.ProcessStartTime) + "\nSession=" + std::to_string(f.Session) +
           "\nUid=" + std::to_string(f.Uid) + "\nWaitHint=" + std::to_string(f.WaitHint) +
           "\nExitCode=" + std::to_string(f.ExitCode) + "\nExitByManager=" + (f.ExitByManager ? "1" : "0") +
           "\nReason=" + Escape(f.Reason) + "\n";
}

static std::string ReportText(const TReport& r) {
    return "ProcessId=" + std::to_string(r.ProcessId) + "\nProcessStartTime=" + std::to_string(r.ProcessStartTime) +
           "\nState=" + std::to_string(r.State) + "\nControlsAccepted=" + std::to_string(r.ControlsAccepted) +
           "\nExitCode=" + std::to_string(r.ExitCode) + "\nCheckPoint=" + std::to_string(r.CheckPoint) +
           "\nWaitHint=" + std::to_string(r.WaitHint) + "\nReason=" + Escape(r.Reason) + "\n";
}

// Builds the record in a fresh .new-XXXXXX folder and renames it into place, so readers never see
// half a record. An existing folder gives EEXIST. On failure the work folder is removed; the root
// is fsynced after the rename.
bool CreateRecord(const std::string& root, const std::string& folder, const TRecordConfig& config) {
    std::string work = Join(root, ".new-XXXXXX");
    if (!mkdtemp(work.data())) return false;
    std::string statusFolder = Join(work, "status");
    // Modes set here, whatever the umask: later replacements keep them, and everyone may read.
    std::string configFile = Join(work, "config"), managerFile = Join(work, "manager");
    bool ok = chmod(work.c_str(), 0755) == 0 && WriteRecordFile(configFile, ConfigText(config)) &&
              chmod(configFile.c_str(), 0644) == 0 && WriteRecordFile(managerFile, ManagerText(TManagerFields())) &&
              chmod(managerFile.c_str(), 0644) == 0 && mkdir(statusFolder.c_str(), 0755) == 0 &&
              chmod(statusFolder.c_str(), 0755) == 0;
    if (ok) {
        std::string final = Join(root, folder);
        if (access(final.c_str(), F_OK) == 0) {
            errno = EEXIST;
            ok = false;
        } else {
            ok = rename(work.c_str(), final.c_str()) == 0;
        }
    }
    // errno is saved before RemoveTree or the fsync can change it.
    int e = errno;
    if (!ok) RemoveTree(work);
    if (ok) ok = FsyncFolder(root);
    if (!ok) errno = e;
    return ok;
}

bool WriteManager(const std::string& root, const std::string& folder, const TManagerFields& fields) {
    // Replaces the whole manager file through WriteRecordFile.
    return WriteRecordFile(Join(Join(root, folder), "manager"), ManagerText(fields));
}

bool WriteReport(const std::string& root, const std::string& folder, const TReport& report) {
    // The report replaces whatever else stands under its name, a link included.
    std::string path = Join(Join(root, folder), "status/report");
    struct stat st;
    // Only a non-regular entry is unlinked first; a regular one is replaced by the write itself.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) unlink(path.c_str());
    return WriteRecordFile(path, ReportText(report));
}

// Creates the empty deleted marker, keeping one that exists, and fsyncs the record folder.
// O_NOFOLLOW makes a link at that name fail. Removal waits until the service reads stopped.
bool MarkRecord(const std::string& root, const std::string& folder) {
    std::string path = Join(Join(root, folder), "deleted");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return FsyncFolder(Join(root, folder));
}

// Renames the record to a .del- name first, so it leaves the listing in one step even if deleting
// its tree fails; Purge removes such leftovers.
bool RemoveRecord(const std::string& root, const std::string& folder) {
    std::string trash = Join(root, ".del-" + RandomHex(8));
    if (rename(Join(root, folder).c_str(), trash.c_str()) != 0) return false;
    RemoveTree(trash);
    return FsyncFolder(root);
}

// Writes a stopped manager record, with the exit and reason Effective derived, when the manager
// still records a process that now reads stopped. This keeps that end after the report is gone.
// Returns false when it removed a marked, stopped record.
bool Settle(const std::string& root, TRecord& record) {
    // Only a service whose recorded process has ended reads stopped, so no process is forgotten.
    if (record.Manager.State != 1 && record.Status.State == 1) {
        TManagerFields stopped;
        stopped.ExitCode = record.Status.ExitCode;
        stopped.ExitByManager = record.Status.ExitByManager;
        // Root's own record keeps what the account wrote without its control characters.
        stopped.Reason = BlankControlChars(record.Status.Reason);
        if (WriteManager(root, record.Folder, stopped)) record.Manager = stopped;
    }
    if (record.Marked && record.Status.State == 1) {
        RemoveRecord(root, record.Folder);
        return false;
    }
    return true;
}

// Creates the status folder if needed and gives it to the service's account as 0755. Descriptors
// opened without following links are used, so only that account can write its report there.
bool HandStatusFolder(const std::string& root, const std::string& folder, unsigned uid, unsigned gid) {
    TFd rootFd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.Valid()) return false;
    TFd record(OpenFolderAt(rootFd.Get(), folder.c_str()));
    if (!record.Valid()) return false;
    if (mkdirat(record.Get(), "status", 0755) != 0 && errno != EEXIST) return false;
    TFd status(OpenFolderAt(record.Get(), "status"));
    return status.Valid() && fchown(status.Get(), uid, gid) == 0 && fchmod(status.Get(), 0755) == 0;
}

// Removes every .new- and .del- leftover of interrupted creations and removals, then settles each
// record. Marked records whose services are stopped are removed. Names are collected before
// anything is removed.
void Purge(const std::string& root) {
    DIR* dir = opendir(root.c_str());
    if (!dir) return;
    std::vector<std::string> leftovers;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind(".new-", 0) == 0 || name.rfind(".del-", 0) == 0) leftovers.push_back(name);
    }
    closedir(dir);
    for (const auto& name : leftovers) RemoveTree(Join(root, name));
    for (const auto& folder : RecordFolders(root)) {
        TRecord r;
        if (LoadRecord(root, folder, r))
            Settle(root, r);
        else if (errno == EIDRM)
            RemoveRecord(root, folder);
    }
}

// Turns WriteFileAtomically's EInOutError into errno and false, after converting the path with
// Utf8ToAnsi; other exceptions propagate.
bool WriteRecordFile(const std::string& path, const std::string& content) {
    try {
        WriteFileAtomically(Utf8ToAnsi(path), content, 0644);
        return true;
    } catch (const EInOutError& e) {
        errno = e.ErrorCode;
        return false;
    }
}

// Root, or the user who owns the database root.
bool IsAdministrator(const std::string& root) {
    if (geteuid() == 0) return true;
    struct stat st;
    return stat(root.c_str(), &st) == 0 && st.st_uid == geteuid();
}

namespace {
// Read by each TDatabaseLock constructed after SetLockTimeout changes it; 10000 ms by default.
std::atomic<int64_t> lockTimeoutMs{10000};
}

void SetLockTimeout(std::chrono::milliseconds timeout) {
    lockTimeoutMs = timeout.count();
}

// Takes an exclusive flock on root/.lock, polling every 5 ms; the default 10000 ms allows about
// 2000 tries before ENOLCK. On failure TFd closes the descriptor, fd_ is not set and errno says
// why. On success fd_ owns it until the destructor.
TDatabaseLock::TDatabaseLock(const std::string& root) {
    // Only the administrators can open the lock file, so no one else can hold it.
    TFd fd(open(Join(root, ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.Valid()) return;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return;
    // A lock file that is not a regular file owned by root or this user is refused with EPERM.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
        errno = EPERM;
        return;
    }
    // Puts a lock file that already existed back to 0600.
    fchmod(fd.Get(), 0600);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockTimeoutMs.load());
    while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // EINTR retries too; any other error ends the attempt with that errno.
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ENOLCK;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fd_ = fd.Release();
}

TDatabaseLock::~TDatabaseLock() {
    if (fd_ < 0) return;
    // errno is kept, so releasing the lock does not hide an error set before.
    int e = errno;
    // Unlock explicitly: a child forked meanwhile may still share the open file.
    flock(fd_, LOCK_UN);
    close(fd_);
    errno = e;
}

}  // namespace servicedb
