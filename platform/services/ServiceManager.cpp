/*
 * Implements the service manager's calls over the record database: the manager opens, lists, finds
 * and creates records, a service handle queries, starts, stops and deletes the one record it was
 * opened on, and the status link is the running service's own side, writing its report. Every
 * change takes TDatabaseLock first and settles the record under it, while the waits after a start
 * or stop poll the records without the lock. The database folder is fixed when a manager or link
 * is opened, from the process setting, the environment or the build. A display-name cache per
 * database and the wait time-out are shared by every manager in the process.
 */
#include "platform/services/ServiceManager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "QVSettings.h"
#include "platform/ansi/Ansi.h"
#include "platform/process/TrustedPath.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceProcess.h"
#include "platform/sysutils/SysUtils.h"

using namespace servicedb;

namespace {

// Guards databaseFolder: it is written by SetDatabaseFolder and read inside Setting.
std::mutex settingsLock;
std::string databaseFolder;

// What everyone may do; the rest is for the manager's administrators.
constexpr uint32_t kManagerReadAccess =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | SERVICE_READ_CONTROL;
// Any bit outside this set makes OpenService require an administrator; the manager's access does
// not enter into it.
constexpr uint32_t kServiceReadAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                        SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                        SERVICE_USER_DEFINED_CONTROL | SERVICE_READ_CONTROL;

// How long the manager waits for a service's program to connect or to answer a control.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// Poll interval of the waits in Start, Control and Connect.
constexpr auto kPoll = std::chrono::milliseconds(10);
// How long a start waits for the process of a service that has reported stopped to end.
constexpr auto kLingerTimeout = std::chrono::seconds(3);
// Wait hint of the start pending state the manager records before the program reports.
constexpr uint32_t kLaunchWaitHint = 2000;
// How long start-up waits for the services it started to run or stop.
constexpr auto kStartUpWait = std::chrono::seconds(60);
// Poll interval of AwaitState, used by start-up and other callers.
constexpr auto kStartUpPoll = std::chrono::milliseconds(50);

// Lets a caller set errno and fail in one step, as in "return Fail(EACCES)".
bool Fail(int error) {
    errno = error;
    return false;
}

// Rejects the empty name, one longer than MaxServiceNameLength, control bytes and both path
// separators, so "a/b" or "a\b" never reaches FolderName.
bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > MaxServiceNameLength) return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\') return false;
    }
    return true;
}

// A size bound plus no embedded NUL; the empty text passes, so callers test emptiness themselves
// where it matters.
bool ValidText(const std::string& text, size_t max) {
    return text.size() <= max && text.find('\0') == std::string::npos;
}

// A leading pair of backslashes is dropped, so "\\." and "." both mean this computer, as do "" and
// "localhost" in any case. Any other name is compared with the host name; the zeroed buffer and
// the length one short keep it terminated even when the name is cut.
bool IsThisComputer(const std::string& machine) {
    std::string name = machine.rfind("\\\\", 0) == 0 ? machine.substr(2) : machine;
    if (name.empty() || name == "." || SameText(name, "localhost")) return true;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return SameText(name, Utf8ToAnsi(host));
}

// Fixed part plus both names with their terminators: name "Svc" and display "My Svc" give 36 + 4 +
// 7 = 47 bytes.
size_t EntrySize(const TRecord& r) {
    return 36 + r.Config.Name.size() + 1 + r.Config.DisplayName.size() + 1;
}

// With binary path "/bin/x", no account and display name "D" this gives 36 + 7 + 1 + 2 + 1 + 2 =
// 49 bytes.
size_t ConfigSize(const TRecordConfig& c) {
    // Fixed part, binary path, empty load-order group, empty dependency list, account, display name.
    return 36 + c.BinaryPath.size() + 1 + 1 + 2 + c.Account.size() + 1 + c.DisplayName.size() + 1;
}

// The type comes from the configuration and every other field from the effective status, so a
// stopped service shows process id 0.
TServiceStatus PublicStatus(const TRecord& r) {
    TServiceStatus s;
    s.ServiceType = r.Config.Type;
    s.CurrentState = r.Status.State;
    s.ControlsAccepted = r.Status.ControlsAccepted;
    s.Win32ExitCode = r.Status.ExitCode;
    s.CheckPoint = r.Status.CheckPoint;
    s.WaitHint = r.Status.WaitHint;
    s.ProcessId = r.Status.ProcessId;
    return s;
}

// FoldName runs on both sides of every comparison, so the order ignores case the same way
// FindRecord does.
void SortByName(std::vector<TRecord>& records) {
    std::sort(records.begin(), records.end(), [](const TRecord& a, const TRecord& b) {
        return FoldName(a.Config.Name) < FoldName(b.Config.Name);
    });
}

// The folder each display name was last found in, per database: a look-up by display name reads
// that one record, and all of them only when it no longer holds the name. Display names are unique,
// so a record that still holds the name is the answer.
std::mutex displayHintsLock;
// Database root, then folded display name, then the folder it was seen in.
std::map<std::string, std::map<std::string, std::string>> displayHints;

// An empty result means no hint; callers never read a record for it.
std::string DisplayNameHint(const std::string& root, const std::string& folded) {
    std::lock_guard<std::mutex> g(displayHintsLock);
    auto db = displayHints.find(root);
    if (db == displayHints.end()) return std::string();
    auto hint = db->second.find(folded);
    return hint == db->second.end() ? std::string() : hint->second;
}

// Replaces the whole map of that root; emplace keeps the first folder when two records fold to the
// same display name.
void RememberDisplayNames(const std::string& root, const std::vector<TRecord>& records) {
    std::map<std::string, std::string> hints;
    for (const auto& r : records) hints.emplace(FoldName(r.Config.DisplayName), r.Folder);
    std::lock_guard<std::mutex> g(displayHintsLock);
    displayHints[root] = std::move(hints);
}

// create_directories reports true only when it made a folder, so an existing folder keeps its
// mode. A failed stat leaves its own errno; a root that is a file fails with ENOTDIR.
bool EnsureFolder(const std::string& root) {
    std::error_code ec;
    // A new database folder is readable by everyone, whatever the umask.
    if (std::filesystem::create_directories(root, ec)) chmod(root.c_str(), 0755);
    struct stat st;
    if (stat(root.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    return true;
}

}  // namespace

// ---- settings ----

void TServiceManager::SetDatabaseFolder(const std::string& folder) {
    // Setting an empty folder hands the choice back to the environment variable and the build's
    // value.
    std::lock_guard<std::mutex> g(settingsLock);
    databaseFolder = folder;
}

namespace {

// A setting: the value set in the process, else the environment variable's, else the build's.
std::string Setting(const std::string& set, const char* variable, const char* built) {
    // The lock is held because set is databaseFolder itself. An environment variable set to the
    // empty string counts as unset.
    std::lock_guard<std::mutex> g(settingsLock);
    if (!set.empty()) return set;
    const char* env = std::getenv(variable);
    return env && *env ? env : built;
}

}  // namespace

std::string TServiceManager::DatabaseFolder() {
    return Setting(databaseFolder, "QVPONTRA2_SERVICE_DB", QVSettings::ServiceDatabase);
}

void TServiceManager::SetEnvironmentFile(const std::string& file) {
    accounts::SetEnvironmentFile(file);
}

std::string TServiceManager::EnvironmentFile() {
    return accounts::EnvironmentFile();
}

void TServiceManager::SetLogonConfigFolder(const std::string& folder) {
    accounts::SetLogonConfigFolder(folder);
}

std::string TServiceManager::LogonConfigFolder() {
    return accounts::LogonConfigFolder();
}

namespace {
// Zero means not set; WaitTimeout then falls back to the environment or the default.
std::atomic<int64_t> waitTimeoutMs{0};
constexpr int64_t kDefaultWaitTimeoutMs = 30000;
}  // namespace

void TServiceManager::SetWaitTimeout(std::chrono::milliseconds timeout) {
    // A zero or negative time-out brings back the environment's or the default value.
    waitTimeoutMs = timeout.count();
}

std::chrono::milliseconds TServiceManager::WaitTimeout() {
    // The variable holds seconds, fractions allowed, and must parse whole, be positive and be at
    // most 30: "2.5" gives 2500 ms, while "45" or "5s" give the default 30000 ms.
    if (int64_t set = waitTimeoutMs.load(); set > 0) return std::chrono::milliseconds(set);
    const char* env = std::getenv("QVPONTRA2_WAIT_TIMEOUT");
    char* end = nullptr;
    double seconds = env && *env ? std::strtod(env, &end) : 0;
    if (seconds > 0 && end && *end == 0 && seconds <= kDefaultWaitTimeoutMs / 1000)
        return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    return std::chrono::milliseconds(kDefaultWaitTimeoutMs);
}

// ---- the manager ----

TServiceManager::TServiceManager(std::string root, uint32_t access)
    : root_(std::move(root)), access_(access) {}
TServiceManager::~TServiceManager() = default;

// The root is chosen here, once, and every handle opened from this manager keeps it. A caller
// asking only for read rights needs no administrator check.
std::unique_ptr<TServiceManager> TServiceManager::Open(const std::string& machine, uint32_t access) {
    if (!IsThisComputer(machine)) {
        errno = EHOSTUNREACH;
        return nullptr;
    }
    std::string root = DatabaseFolder();
    if ((access & ~kManagerReadAccess) != 0 && !IsAdministrator(root)) {
        errno = EACCES;
        return nullptr;
    }
    return std::unique_ptr<TServiceManager>(new TServiceManager(root, access));
}

// Entries are added in folded-name order until one does not fit. From then on every later match is
// only counted, even a small one that would fit, so entries stays a prefix of the list. With
// bufferSize 100 and three entries of 47 bytes, two are returned and bytesNeeded is 47, the size
// of what is left, with ENOBUFS.
bool TServiceManager::EnumServicesStatus(uint32_t serviceType, uint32_t serviceState, size_t bufferSize,
                                         std::vector<TServiceEntry>& entries, size_t& bytesNeeded) {
    entries.clear();
    bytesNeeded = 0;
    if (!(access_ & SC_MANAGER_ENUMERATE_SERVICE)) return Fail(EACCES);
    if (serviceState < SERVICE_ACTIVE || serviceState > SERVICE_STATE_ALL) return Fail(EINVAL);
    std::vector<TRecord> records = AllRecords(root_);
    SortByName(records);
    size_t used = 0;
    for (const auto& r : records) {
        if (!(r.Config.Type & serviceType)) continue;
        // Every state other than stopped counts as active, the unknown state 0 included.
        bool active = r.Status.State != SERVICE_STOPPED;
        if (!(serviceState & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE))) continue;
        size_t size = EntrySize(r);
        if (bytesNeeded == 0 && used + size <= bufferSize) {
            used += size;
            entries.push_back({r.Config.Name, r.Config.DisplayName, PublicStatus(r), r.Marked});
        } else {
            bytesNeeded += size;
        }
    }
    return bytesNeeded == 0 ? true : Fail(ENOBUFS);
}

// The record is found without its status, and its Id is kept, so a later record of the same name
// makes the handle's loads fail with EIDRM.
std::unique_ptr<TServiceHandle> TServiceManager::OpenService(const std::string& serviceName,
                                                             uint32_t access) {
    if (!ValidName(serviceName)) {
        errno = EINVAL;
        return nullptr;
    }
    if ((access & ~kServiceReadAccess) != 0 && !IsAdministrator(root_)) {
        errno = EACCES;
        return nullptr;
    }
    TRecord r;
    if (!FindRecord(root_, serviceName, r, false)) {
        // A service marked for deletion is gone once it has stopped.
        if (errno == EIDRM && IsAdministrator(root_)) {
            // When an administrator opens a marked service, stopped marked records are purged on
            // the way; the caller sees ENOENT either way.
            TDatabaseLock lock(root_);
            if (lock.Locked()) Purge(root_);
        }
        errno = ENOENT;
        return nullptr;
    }
    return std::unique_ptr<TServiceHandle>(
        new TServiceHandle(root_, r.Folder, r.Config.Id, r.Config.Name, r.Config.Type, access));
}

// The checks run in a set order: access, length (ENAMETOOLONG), form (EINVAL), the account's
// logon, then administrator and folder, and only then the lock. An empty display name takes the
// key name.
std::unique_ptr<TServiceHandle> TServiceManager::CreateService(
    const std::string& serviceName, const std::string& displayName, uint32_t access, uint32_t serviceType,
    uint32_t startType, uint32_t errorControl, const std::string& binaryPath, const std::string& account,
    const std::string& password) {
    std::string display = displayName.empty() ? serviceName : displayName;
    if (!(access_ & SC_MANAGER_CREATE_SERVICE)) {
        errno = EACCES;
        return nullptr;
    }
    if (serviceName.size() > MaxServiceNameLength || display.size() > MaxServiceNameLength) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!ValidName(serviceName) || !ValidText(display, MaxServiceNameLength) || binaryPath.empty() ||
        !ValidText(binaryPath, 32767) || !ValidText(account, 1024) ||
        !(serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) ||
        startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL) {
        errno = EINVAL;
        return nullptr;
    }
    if (!account.empty() && !accounts::CheckLogon(account, password)) return nullptr;
    if (!IsAdministrator(root_) || !EnsureFolder(root_)) {
        // Turns a missing errno, or a missing database folder, into EACCES.
        if (errno == 0 || errno == ENOENT) errno = EACCES;
        return nullptr;
    }
    TDatabaseLock lock(root_);
    if (!lock.Locked()) return nullptr;
    // Purging first removes a stopped marked record whose folder the new name would reuse.
    Purge(root_);
    std::string folder = FolderName(serviceName);
    TRecord existing;
    // Any of three cases blocks the name: a whole record, a marked one, or a folder that exists
    // but does not read as a record. The answer is EIDRM only when the loaded record was marked,
    // else EEXIST.
    if (LoadRecord(root_, folder, existing) || errno == EIDRM ||
        ::access((IncludeTrailingPathDelimiter(root_) + folder).c_str(), F_OK) == 0) {
        errno = existing.Marked ? EIDRM : EEXIST;
        return nullptr;
    }
    std::string foldedName = FoldName(serviceName), foldedDisplay = FoldName(display);
    // Compared folded: the new display name must match no other display or key name, and the new
    // key name no other display name. A clash of key names is caught by the folder check, since
    // the folder comes from the folded name.
    for (const auto& r : AllRecords(root_, false)) {
        if (FoldName(r.Config.DisplayName) == foldedDisplay || FoldName(r.Config.Name) == foldedDisplay ||
            FoldName(r.Config.DisplayName) == foldedName) {
            errno = EEXIST;
            return nullptr;
        }
    }
    TRecordConfig config;
    config.Id = NewId();
    config.Name = serviceName;
    config.DisplayName = display;
    config.BinaryPath = binaryPath;
    config.Type = serviceType;
    config.StartType = startType;
    config.ErrorControl = errorControl;
    config.Account = account;
    // CreateRecord leaves its errno.
    if (!CreateRecord(root_, folder, config)) return nullptr;
    return std::unique_ptr<TServiceHandle>(
        new TServiceHandle(root_, folder, config.Id, serviceName, serviceType, access));
}

// length is set even on ENOBUFS so the caller can size its buffer, and capacity counts a
// terminator: key name "Svc" needs capacity 4.
bool TServiceManager::GetServiceKeyName(const std::string& displayName, size_t capacity, std::string& keyName,
                                        size_t& length) {
    std::string folded = FoldName(displayName);
    auto result = [&](const TRecord& r) {
        length = r.Config.Name.size();
        if (length + 1 > capacity) return Fail(ENOBUFS);
        keyName = r.Config.Name;
        return true;
    };
    // A hint counts only while the record in that folder still holds the display name. Otherwise
    // every record is read, the hints are rebuilt, and the scan runs in name order.
    std::string hinted = DisplayNameHint(root_, folded);
    TRecord found;
    if (!hinted.empty() && LoadRecord(root_, hinted, found, false) &&
        FoldName(found.Config.DisplayName) == folded)
        return result(found);
    std::vector<TRecord> records = AllRecords(root_, false);
    SortByName(records);
    RememberDisplayNames(root_, records);
    for (const auto& r : records) {
        if (FoldName(r.Config.DisplayName) == folded) return result(r);
    }
    return Fail(ENOENT);
}

bool TServiceManager::GetServiceDisplayName(const std::string& serviceName, size_t capacity,
                                            std::string& displayName, size_t& length) {
    TRecord r;
    // An invalid name reads as ENOENT, the same as a name not found.
    if (!ValidName(serviceName) || !FindRecord(root_, serviceName, r, false)) return Fail(ENOENT);
    length = r.Config.DisplayName.size();
    if (length + 1 > capacity) return Fail(ENOBUFS);
    displayName = r.Config.DisplayName;
    return true;
}

// ---- an open service ----

TServiceHandle::TServiceHandle(std::string root, std::string folder, std::string id, std::string name,
                               uint32_t type, uint32_t access)
    : root_(std::move(root)),
      folder_(std::move(folder)),
      id_(std::move(id)),
      name_(std::move(name)),
      type_(type),
      access_(access) {}
TServiceHandle::~TServiceHandle() = default;

// The status shown once the handle's record is gone: stopped, with the type the handle was opened
// with.
TServiceStatus TServiceHandle::Gone() const {
    TServiceStatus s;
    s.ServiceType = type_;
    s.CurrentState = SERVICE_STOPPED;
    return s;
}

namespace {

// The record the handle was opened on; EIDRM once it is gone.
// withStatus false: the status is read only where the record's existence depends on it.
bool LoadOwn(const std::string& root, const std::string& folder, const std::string& id, TRecord& r,
             bool withStatus = true) {
    // A different Id means the folder now holds a later record of the same name, so the handle's
    // own record counts as gone.
    if (!LoadRecord(root, folder, r, withStatus) || r.Config.Id != id) return Fail(EIDRM);
    return true;
}

}  // namespace

// A vanished record still succeeds, with the Gone status; only missing access fails.
bool TServiceHandle::QueryStatus(TServiceStatus& status) {
    if (!(access_ & SERVICE_QUERY_STATUS)) return Fail(EACCES);
    TRecord r;
    status = LoadOwn(root_, folder_, id_, r) ? PublicStatus(r) : Gone();
    return true;
}

bool TServiceHandle::QueryReason(std::string& reason) {
    if (!(access_ & SERVICE_QUERY_STATUS)) return Fail(EACCES);
    TRecord r;
    reason = LoadOwn(root_, folder_, id_, r) ? r.Status.Reason : std::string();
    return true;
}

// true only for a stopped service whose exit code the manager chose; a running one always answers
// false.
bool TServiceHandle::QueryExitByManager(bool& byManager) {
    if (!(access_ & SERVICE_QUERY_STATUS)) return Fail(EACCES);
    TRecord r;
    byManager = LoadOwn(root_, folder_, id_, r) && r.Status.State == SERVICE_STOPPED && r.Status.ExitByManager;
    return true;
}

bool TServiceHandle::QueryMarked(bool& marked) {
    if (!(access_ & SERVICE_QUERY_STATUS)) return Fail(EACCES);
    TRecord r;
    marked = LoadOwn(root_, folder_, id_, r, false) && r.Marked;
    return true;
}

// bytesNeeded is set before the size check, so a caller that gets ENOBUFS can retry with that
// size.
bool TServiceHandle::QueryConfig(size_t bufferSize, TServiceConfig& config, size_t& bytesNeeded) {
    if (!(access_ & SERVICE_QUERY_CONFIG)) return Fail(EACCES);
    TRecord r;
    if (!LoadOwn(root_, folder_, id_, r, false)) return false;
    bytesNeeded = ConfigSize(r.Config);
    if (bufferSize < bytesNeeded) return Fail(ENOBUFS);
    config.ServiceType = r.Config.Type;
    config.StartType = r.Config.StartType;
    config.ErrorControl = r.Config.ErrorControl;
    config.BinaryPath = r.Config.BinaryPath;
    config.ServiceStartName = r.Config.Account;
    config.DisplayName = r.Config.DisplayName;
    return true;
}

// The start runs in three phases: a short wait for a lingering process, then a launch under the
// lock, then a wait without the lock for the program to connect.
bool TServiceHandle::Start() {
    if (!(access_ & SERVICE_START)) return Fail(EACCES);
    // A service that has just said it stopped may still be ending.
    auto ending = std::chrono::steady_clock::now() + kLingerTimeout;
    // The loop ends when the record is gone, no longer lingering, or after kLingerTimeout; the
    // checks under the lock decide what follows.
    for (TRecord r; LoadOwn(root_, folder_, id_, r) && r.Status.Lingering &&
                    std::chrono::steady_clock::now() < ending;)
        std::this_thread::sleep_for(kPoll);
    TManagerFields launched;
    {
        TDatabaseLock lock(root_);
        if (!lock.Locked()) return false;
        TRecord r;
        // Settle returns false when it removed a marked stopped record.
        if (!LoadOwn(root_, folder_, id_, r) || !Settle(root_, r)) return Fail(EIDRM);
        if (r.Marked) return Fail(EIDRM);
        if (r.Config.StartType == SERVICE_DISABLED) return Fail(EPERM);
        // State 0 means the manager's own file could not be read, so the process cannot be judged.
        if (r.Status.State == 0) return Fail(EBADMSG);
        if (r.Status.State != SERVICE_STOPPED) return Fail(EALREADY);
        // A start that fails here leaves its reason with the manager's fields.
        auto refuse = [&](int error, const std::string& why, bool byManager = false) {
            TManagerFields stopped;
            stopped.ExitCode = static_cast<uint32_t>(error);
            stopped.ExitByManager = byManager;
            stopped.Reason = why;
            WriteManager(root_, folder_, stopped);
            return Fail(error);
        };
        // The caller's account by default. Only root switches to a configured account and hands it
        // the status folder; other callers run the program as themselves.
        accounts::TAccount user = accounts::CurrentAccount();
        bool switchUser = false;
        if (geteuid() == 0) {
            if (!r.Config.Account.empty()) {
                if (!accounts::ResolveAccount(r.Config.Account, user))
                    return refuse(errno, "the service's account is not a local user: " + r.Config.Account);
                switchUser = true;
            }
            // A failure here leaves HandStatusFolder's errno and records no reason.
            if (!HandStatusFolder(root_, folder_, user.Uid, user.Gid)) return false;
        }
        std::string program, why;
        if (!serviceproc::CheckProgramPath(r.Config.BinaryPath, user.Uid, program, why))
            return refuse(errno, why);
        // The settings file beside the program takes the program's rule.
        if (!serviceproc::CheckSettingsFile(program, user.Uid, why)) return refuse(errno, why);
        uint32_t pid = 0;
        // The record's Id goes into the environment builder; Connect later matches LaunchId
        // against the record's Id.
        if (!serviceproc::SpawnDetached(program, user, switchUser,
                                        serviceproc::ServiceEnvironment(user, root_, id_, TServiceManager::EnvironmentFile()), pid))
            return refuse(errno, "the program " + r.Config.BinaryPath +
                                     " could not be started: " + Utf8ToAnsi(std::strerror(errno)));
        TProcessInfo info;
        // A process already gone or a zombie has no start time to record, so the start is refused
        // as ended unreported, with ECONNABORTED chosen by the manager.
        if (!ReadProcess(pid, info))
            return refuse(ECONNABORTED, kEndedUnreported, true);
        launched.State = SERVICE_START_PENDING;
        launched.ProcessId = pid;
        launched.ProcessStartTime = info.StartTime;
        launched.Session = info.Session;
        launched.Uid = user.Uid;
        launched.WaitHint = kLaunchWaitHint;
        // Without manager fields nothing would tie the new process to the record, so it is killed;
        // SignalRecordedProcess checks it is still that process.
        if (!WriteManager(root_, folder_, launched)) {
            int e = errno;
            SignalRecordedProcess(launched, SIGKILL);
            return Fail(e);
        }
    }
    // The program connects once it finds its process id in the manager's fields.
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    // Success once the process has reported, or once the record is gone or names another process.
    // A stop with no report settles the record and fails with ECONNABORTED; after kAnswerTimeout
    // the start fails with ETIMEDOUT.
    for (;;) {
        TRecord r;
        if (!LoadOwn(root_, folder_, id_, r) || r.Manager.ProcessId != launched.ProcessId ||
            r.Status.Reported)
            return true;
        if (r.Status.State == SERVICE_STOPPED) {
            TDatabaseLock lock(root_);
            if (lock.Locked() && LoadOwn(root_, folder_, id_, r)) Settle(root_, r);
            return Fail(ECONNABORTED);
        }
        if (std::chrono::steady_clock::now() >= deadline) return Fail(ETIMEDOUT);
        std::this_thread::sleep_for(kPoll);
    }
}

bool TServiceHandle::Control(uint32_t control, TServiceStatus& status) {
    // Maps the control to the right it needs: stop needs SERVICE_STOP, pause and continue
    // SERVICE_PAUSE_CONTINUE, and any other code SERVICE_USER_DEFINED_CONTROL.
    uint32_t needed = control == SERVICE_CONTROL_STOP ? SERVICE_STOP
                      : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                          ? SERVICE_PAUSE_CONTINUE
                      : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                               : SERVICE_USER_DEFINED_CONTROL;
    if (!(access_ & needed)) return Fail(EACCES);
    uint32_t pid = 0;
    {
        TDatabaseLock lock(root_);
        if (!lock.Locked()) return false;
        TRecord r;
        // status is taken before Settle, which may remove a marked record that has stopped.
        bool own = LoadOwn(root_, folder_, id_, r);
        status = own ? PublicStatus(r) : Gone();
        if (own) Settle(root_, r);
        if (own && r.Status.State == 0) return Fail(EBADMSG);
        // A stopped service answers ESRCH to every control; a running one then answers EOPNOTSUPP
        // to anything but stop, interrogate included.
        if (status.CurrentState == SERVICE_STOPPED) return Fail(ESRCH);
        if (control != SERVICE_CONTROL_STOP) return Fail(EOPNOTSUPP);
        // Whatever the account's report says (pending, stop not accepted), the stop reaches the
        // live process the manager started: a report must keep no one from stopping it. Only that
        // process, and only while it is still that process.
        pid = r.Manager.ProcessId;
        // A process that is no longer the recorded one is shown as stopped with exit code
        // ECONNABORTED.
        if (!SignalRecordedProcess(r.Manager, SIGTERM)) {
            status = Gone();
            status.Win32ExitCode = ECONNABORTED;
            return Fail(ESRCH);
        }
    }
    // The service answers with stop pending (or already stopped).
    auto deadline = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(kAnswerTimeout, TServiceManager::WaitTimeout());
    for (;;) {
        TRecord r;
        if (!LoadOwn(root_, folder_, id_, r)) {
            status = Gone();
            return true;
        }
        status = PublicStatus(r);
        // Any state other than running ends the wait at once, start pending included, as does a
        // different process id.
        if (r.Status.State != SERVICE_RUNNING || r.Status.ProcessId != pid) return true;
        if (std::chrono::steady_clock::now() >= deadline) return Fail(ETIMEDOUT);
        std::this_thread::sleep_for(kPoll);
    }
}

// Deletion only marks the record; Settle removes it right away when the service has already
// stopped, and otherwise it goes once it stops. A record already marked answers EIDRM.
bool TServiceHandle::Delete() {
    if (!(access_ & SERVICE_DELETE)) return Fail(EACCES);
    TDatabaseLock lock(root_);
    if (!lock.Locked()) return false;
    TRecord r;
    if (!LoadOwn(root_, folder_, id_, r)) return false;
    if (r.Marked) return Fail(EIDRM);
    if (!MarkRecord(root_, folder_)) return false;
    r.Marked = true;
    Settle(root_, r);
    return true;
}

// ---- the running service's link ----

TServiceStatusLink::TServiceStatusLink(std::string root, std::string folder, std::string id, uint32_t pid,
                                       uint64_t startTime)
    : root_(std::move(root)), folder_(std::move(folder)), id_(std::move(id)), pid_(pid), startTime_(startTime) {}
TServiceStatusLink::~TServiceStatusLink() = default;

// Finds the record whose Id equals the launch id, reading only configs until one matches, and
// fails with ENOTCONN without one or without its own /proc entry.
std::unique_ptr<TServiceStatusLink> TServiceStatusLink::Connect() {
    std::string root = TServiceManager::DatabaseFolder();
    const std::string id = serviceproc::LaunchId();
    TRecord r;
    bool found = false;
    for (const auto& folder : RecordFolders(root)) {
        TRecordConfig config;
        if (!id.empty() && ReadConfig(root, folder, config) && config.Id == id) {
            found = LoadRecord(root, folder, r) && r.Config.Id == id;
            break;
        }
    }
    uint32_t self = static_cast<uint32_t>(getpid());
    TProcessInfo info;
    if (!found || !ReadProcess(self, info)) {
        errno = ENOTCONN;
        return nullptr;
    }
    // The manager records the process id right after the launch.
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    // Waits up to kAnswerTimeout for the manager to record this process's id and start time. The
    // launch id is checked again each round, so a record replaced meanwhile ends the wait.
    while (r.Manager.ProcessId != self || r.Manager.ProcessStartTime != info.StartTime) {
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ENOTCONN;
            return nullptr;
        }
        std::this_thread::sleep_for(kPoll);
        std::string folder = r.Folder;
        if (!LoadRecord(root, folder, r) || r.Config.Id != serviceproc::LaunchId()) {
            errno = ENOTCONN;
            return nullptr;
        }
    }
    auto link = std::unique_ptr<TServiceStatusLink>(
        new TServiceStatusLink(root, r.Folder, r.Config.Id, self, info.StartTime));
    link->name_ = r.Config.Name;
    link->displayName_ = r.Config.DisplayName;
    return link;
}

// A process started by the manager has a launch id; one started any other way does not.
bool TServiceStatusLink::StartedByManager() {
    return !serviceproc::LaunchId().empty();
}

// Every call checks again that the record is the same one and still names this process, so a stale
// link fails with EIDRM or ENOTCONN and never writes over a later start. A reason is kept only
// with the stopped state.
bool TServiceStatusLink::SetStatus(const TServiceStatus& status, const std::string& reason) {
    TRecordConfig config;
    TManagerFields fields;
    if (!ReadConfig(root_, folder_, config) || config.Id != id_) return Fail(EIDRM);
    if (!ReadManager(root_, folder_, fields) || fields.ProcessId != pid_ || fields.ProcessStartTime != startTime_)
        return Fail(ENOTCONN);
    TReport report;
    report.ProcessId = pid_;
    report.ProcessStartTime = startTime_;
    report.State = status.CurrentState;
    report.ControlsAccepted = status.ControlsAccepted;
    report.ExitCode = status.Win32ExitCode;
    report.CheckPoint = status.CheckPoint;
    report.WaitHint = status.WaitHint;
    report.Reason = status.CurrentState == SERVICE_STOPPED ? reason : std::string();
    if (!WriteReport(root_, folder_, report)) return false;
    // A service marked for deletion goes with its stop; the process that says so is ending.
    if (status.CurrentState == SERVICE_STOPPED && IsMarked(root_, folder_) && IsAdministrator(root_)) {
        TDatabaseLock lock(root_);
        // The checks are repeated under the lock, since the record could have changed between the
        // first reads and taking it.
        if (lock.Locked() && ReadConfig(root_, folder_, config) && config.Id == id_ &&
            ReadManager(root_, folder_, fields) && fields.ProcessId == pid_ && fields.ProcessStartTime == startTime_)
            RemoveRecord(root_, folder_);
    }
    return true;
}

// Maps the errno values this code sets to sentences for users; any other value gets the system's
// text.
std::string ServiceErrorText(int error) {
    switch (error) {
    case ENOENT: return "no such service";
    case EEXIST: return "the service is already installed";
    case EIDRM: return "the service is marked for removal";
    case EALREADY: return "the service is already running";
    case ESRCH: return "the service is not running";
    case EPERM: return "the service is disabled";
    case ETIMEDOUT: return "the service did not answer in time";
    case ECONNABORTED: return "the service's process ended unexpectedly";
    case EKEYREJECTED: return "the account's password was refused";
    case ENOLCK: return "the service manager is busy: another command holds its lock";
    case ENAMETOOLONG:
        return "the service's key name or display name is longer than " + std::to_string(MaxServiceNameLength) +
               " characters";
    case EACCES: return "permission denied: changing the services needs root";
    case ENXIO: return "the account is not a local user of this computer";
    case EBADMSG: return "the service's record cannot be read: its state is unknown";
    default: return Utf8ToAnsi(std::strerror(error));
    }
}

// Polls every kStartUpPoll until done accepts the state, the deadline passes or the query fails,
// calling tick each round, and returns the last state seen.
uint32_t AwaitState(TServiceHandle& service, const std::function<bool(uint32_t)>& done,
                    std::chrono::steady_clock::time_point deadline, const std::function<void()>& tick) {
    TServiceStatus status;
    while (service.QueryStatus(status) && !done(status.CurrentState) &&
           std::chrono::steady_clock::now() < deadline) {
        if (tick) tick();
        std::this_thread::sleep_for(kStartUpPoll);
    }
    return status.CurrentState;
}

// ---- start-up ----

bool StartAutomaticServices(std::string& errors) {
    // All access needs an administrator; for anyone else errors gets the EACCES text.
    auto manager = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        errors += "service manager: " + ServiceErrorText(errno) + "\n";
        return false;
    }
    {
        // What a crash left half done goes first.
        TDatabaseLock lock(TServiceManager::DatabaseFolder());
        if (lock.Locked()) Purge(TServiceManager::DatabaseFolder());
    }
    std::vector<TServiceEntry> entries;
    size_t needed = 0;
    // A buffer of SIZE_MAX lets every entry fit. Only stopped services are listed, so those in
    // state 0 are never started here.
    manager->EnumServicesStatus(SERVICE_WIN32, SERVICE_INACTIVE, SIZE_MAX, entries, needed);
    bool ok = true;
    auto fail = [&](const std::string& name, const std::string& why) {
        errors += name + ": " + why + "\n";
        ok = false;
    };
    std::vector<std::unique_ptr<TServiceHandle>> started;
    for (const auto& e : entries) {
        auto service =
            manager->OpenService(e.ServiceName, SERVICE_START | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
        TServiceConfig config;
        // A service that opens but is not set to start automatically, or whose config cannot be
        // read, is skipped without an error; one that cannot be opened is reported.
        if (service &&
            (!service->QueryConfig(SIZE_MAX, config, needed) || config.StartType != SERVICE_AUTO_START))
            continue;
        if (!service || !service->Start()) {
            std::string reason;
            // errno is saved before QueryReason; the reason recorded with the service is preferred
            // over the error's text.
            int error = errno;
            if (service) service->QueryReason(reason);
            fail(e.ServiceName, reason.empty() ? ServiceErrorText(error) : reason);
            continue;
        }
        started.push_back(std::move(service));
    }
    // A service fails in its own start-up too (its configuration): each is watched until it runs
    // or has stopped, together, for a bounded time. One that said it stopped is stopping until its
    // process has ended, and a start given after start-auto would be refused until then.
    auto deadline = std::chrono::steady_clock::now() + kStartUpWait;
    // One deadline is shared by all, so a service checked later gets only what is left. A service
    // still stop pending at the deadline falls through to the reason branch.
    for (auto& service : started) {
        const uint32_t state = AwaitState(
            *service, [](uint32_t s) { return s != SERVICE_START_PENDING && s != SERVICE_STOP_PENDING; }, deadline);
        if (state == SERVICE_RUNNING) continue;
        if (state == SERVICE_START_PENDING) {
            fail(service->ServiceName(), "the service did not start: " + ServiceErrorText(ETIMEDOUT));
            continue;
        }
        std::string reason;
        service->QueryReason(reason);
        fail(service->ServiceName(),
             "the service did not start: " + (reason.empty() ? ServiceErrorText(ECONNABORTED) : reason));
    }
    return ok;
}
