#include "platform/services/ServiceDatabase.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "platform/ansi/Ansi.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/sysutils/SysUtils.h"

namespace servicedb {
namespace {

const char kHex[] = "0123456789ABCDEF";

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

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

bool ReadWholeFile(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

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

uint32_t UInt32(const std::map<std::string, std::string>& values, const char* key) {
    uint64_t v = 0;
    return ToUInt(values, key, v) ? static_cast<uint32_t>(v) : 0;
}

bool FsyncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = fsync(fd);
    int e = errno;
    close(fd);
    errno = e;
    return rc == 0;
}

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

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace

std::string FoldName(const std::string& name) {
    return AnsiUpperCase(name);
}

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

bool ReadConfig(const std::string& root, const std::string& folder, TRecordConfig& config) {
    std::string content;
    if (!ReadWholeFile(Join(Join(root, folder), "config"), content)) return false;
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

bool ReadStatus(const std::string& root, const std::string& folder, TRecordStatus& status) {
    status = TRecordStatus();
    std::string content;
    if (!ReadWholeFile(Join(Join(root, folder), "status/status"), content)) return false;
    auto v = ParseLines(content);
    status.State = UInt32(v, "State");
    if (status.State < 1 || status.State > 7) status.State = 1;
    status.ControlsAccepted = UInt32(v, "ControlsAccepted");
    status.ExitCode = UInt32(v, "ExitCode");
    status.CheckPoint = UInt32(v, "CheckPoint");
    status.WaitHint = UInt32(v, "WaitHint");
    status.ProcessId = UInt32(v, "ProcessId");
    ToUInt(v, "ProcessStartTime", status.ProcessStartTime);
    status.Connected = UInt32(v, "Connected") != 0;
    status.Reason = v["Reason"];
    return true;
}

bool IsMarked(const std::string& root, const std::string& folder) {
    return access(Join(Join(root, folder), "deleted").c_str(), F_OK) == 0;
}

TRecordStatus Effective(const TRecordStatus& status) {
    TRecordStatus s = status;
    if (s.State == 1) {
        s.ProcessId = 0;
        s.ProcessStartTime = 0;
        return s;
    }
    uint64_t started = 0;
    if (s.ProcessId != 0 && ProcessStartTime(s.ProcessId, started) && started == s.ProcessStartTime) return s;
    TRecordStatus stopped;
    stopped.ExitCode = ECONNABORTED;
    return stopped;
}

bool LoadRecord(const std::string& root, const std::string& folder, TRecord& record, bool withStatus) {
    record = TRecord();
    record.Folder = folder;
    if (!ReadConfig(root, folder, record.Config)) {
        errno = ENOENT;
        return false;
    }
    record.Marked = IsMarked(root, folder);
    if (!withStatus && !record.Marked) return true;
    TRecordStatus raw;
    ReadStatus(root, folder, raw);
    record.Status = Effective(raw);
    if (record.Marked && record.Status.State == 1) {
        errno = EIDRM;
        return false;
    }
    return true;
}

bool FindRecord(const std::string& root, const std::string& serviceName, TRecord& record) {
    if (!LoadRecord(root, FolderName(serviceName), record)) return false;
    if (FoldName(record.Config.Name) != FoldName(serviceName)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

std::vector<TRecord> AllRecords(const std::string& root, bool withStatus) {
    std::vector<TRecord> records;
    for (const auto& folder : RecordFolders(root)) {
        TRecord r;
        if (LoadRecord(root, folder, r, withStatus)) records.push_back(std::move(r));
    }
    return records;
}

static std::string ConfigText(const TRecordConfig& c) {
    return "Id=" + Escape(c.Id) + "\nName=" + Escape(c.Name) + "\nDisplayName=" + Escape(c.DisplayName) +
           "\nBinaryPath=" + Escape(c.BinaryPath) + "\nType=" + std::to_string(c.Type) +
           "\nStartType=" + std::to_string(c.StartType) + "\nErrorControl=" + std::to_string(c.ErrorControl) +
           "\nAccount=" + Escape(c.Account) + "\n";
}

static std::string StatusText(const TRecordStatus& s) {
    return "State=" + std::to_string(s.State) + "\nControlsAccepted=" + std::to_string(s.ControlsAccepted) +
           "\nExitCode=" + std::to_string(s.ExitCode) + "\nCheckPoint=" + std::to_string(s.CheckPoint) +
           "\nWaitHint=" + std::to_string(s.WaitHint) + "\nProcessId=" + std::to_string(s.ProcessId) +
           "\nProcessStartTime=" + std::to_string(s.ProcessStartTime) +
           "\nConnected=" + (s.Connected ? "1" : "0") + "\nReason=" + Escape(s.Reason) + "\n";
}

bool CreateRecord(const std::string& root, const std::string& folder, const TRecordConfig& config) {
    std::string work = Join(root, ".new-XXXXXX");
    if (!mkdtemp(work.data())) return false;
    std::string statusFolder = Join(work, "status");
    // Modes set here, whatever the umask: later replacements keep them, and everyone may read.
    std::string configFile = Join(work, "config"), statusFile = Join(statusFolder, "status");
    bool ok = chmod(work.c_str(), 0755) == 0 && WriteRecordFile(configFile, ConfigText(config)) &&
              chmod(configFile.c_str(), 0644) == 0 && mkdir(statusFolder.c_str(), 0755) == 0 &&
              chmod(statusFolder.c_str(), 0755) == 0 &&
              WriteRecordFile(statusFile, StatusText(TRecordStatus())) &&
              chmod(statusFile.c_str(), 0644) == 0;
    if (ok) {
        std::string final = Join(root, folder);
        if (access(final.c_str(), F_OK) == 0) {
            errno = EEXIST;
            ok = false;
        } else {
            ok = rename(work.c_str(), final.c_str()) == 0;
        }
    }
    int e = errno;
    if (!ok) RemoveTree(work);
    if (ok) ok = FsyncFolder(root);
    if (!ok) errno = e;
    return ok;
}

bool WriteStatus(const std::string& root, const std::string& folder, const TRecordStatus& status) {
    return WriteRecordFile(Join(Join(root, folder), "status/status"), StatusText(status));
}

bool MarkRecord(const std::string& root, const std::string& folder) {
    std::string path = Join(Join(root, folder), "deleted");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return FsyncFolder(Join(root, folder));
}

bool RemoveRecord(const std::string& root, const std::string& folder) {
    std::string trash = Join(root, ".del-" + RandomHex(8));
    if (rename(Join(root, folder).c_str(), trash.c_str()) != 0) return false;
    RemoveTree(trash);
    return FsyncFolder(root);
}

bool HandStatusFolder(const std::string& root, const std::string& folder, unsigned uid, unsigned gid) {
    return chown(Join(Join(root, folder), "status").c_str(), uid, gid) == 0;
}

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
        if (!LoadRecord(root, folder, r) && errno == EIDRM) RemoveRecord(root, folder);
    }
}

bool WriteRecordFile(const std::string& path, const std::string& content) {
    try {
        WriteFileAtomically(Utf8ToAnsi(path), content, 0644);
        return true;
    } catch (const EInOutError& e) {
        errno = e.ErrorCode;
        return false;
    }
}

bool ProcessStartTime(uint32_t pid, uint64_t& startTime) {
    std::string content;
    if (pid == 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", content)) return false;
    size_t paren = content.rfind(')');
    if (paren == std::string::npos) return false;
    // After the command: state (field 3), ..., starttime (field 22).
    std::vector<std::string> fields;
    size_t pos = paren + 1;
    while (pos < content.size() && fields.size() < 20) {
        while (pos < content.size() && content[pos] == ' ') ++pos;
        size_t end = content.find(' ', pos);
        if (end == std::string::npos) end = content.size();
        if (end > pos) fields.push_back(content.substr(pos, end - pos));
        pos = end;
    }
    if (fields.size() < 20) return false;
    if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return false;
    startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

bool IsAdministrator(const std::string& root) {
    if (geteuid() == 0) return true;
    struct stat st;
    return stat(root.c_str(), &st) == 0 && st.st_uid == geteuid();
}

TDatabaseLock::TDatabaseLock(const std::string& root, bool exclusive) {
    fd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(fd_);
        fd_ = -1;
        errno = e;
        return;
    }
}

TDatabaseLock::~TDatabaseLock() {
    if (fd_ < 0) return;
    int e = errno;
    // Unlock explicitly: a child forked meanwhile may still share the open file.
    flock(fd_, LOCK_UN);
    close(fd_);
    errno = e;
}

}  // namespace servicedb
