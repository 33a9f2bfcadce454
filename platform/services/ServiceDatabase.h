// The service manager's records on disk (private to platform/services).
//
// <root>/                       the database folder, readable by everyone
// <root>/.lock                  the administrators' lock (mode 0600); every change holds it
// <root>/<folder>/config        Id, Name, DisplayName, BinaryPath, Type, StartType, ErrorControl, Account
// <root>/<folder>/manager       what the manager itself set: State (stopped or start pending),
//                               ProcessId, ProcessStartTime, Session, Uid, WaitHint, ExitCode,
//                               ExitByManager, Reason
// <root>/<folder>/status/       the service account's folder, handed to it at the start
// <root>/<folder>/status/report the running service's report: ProcessId, ProcessStartTime, State,
//                               ControlsAccepted, ExitCode, CheckPoint, WaitHint, Reason
// <root>/<folder>/deleted       present once the service is marked for deletion
//
// Trust: the administrators write config and manager; the account writes only its report, and
// root never resolves a name inside the account's folder. Every file is opened through a handle
// on its folder, without following a link and without blocking, and counts only when it is a
// regular file of the expected owner with one link and a bounded size. Whether the service's
// process lives is decided from the manager's file alone (process id, start time, user and session
// checked in /proc); the report only adds the service's state while that process lives.
// Files are "Key=value" lines; bytes below 0x20 and "%" in a value are written as "%XX". Every file
// is replaced atomically. <folder> is the key name upper-cased (Windows-1252 letters), with every
// byte but A-Z, 0-9, "_", "-" and an inner "." as "%XX"; a long one is cut and gets a hash.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace servicedb {

struct TRecordConfig {
    std::string Id;  // tells a record from a later one of the same name
    std::string Name;
    std::string DisplayName;
    std::string BinaryPath;
    uint32_t Type = 0;
    uint32_t StartType = 0;
    uint32_t ErrorControl = 0;
    std::string Account;
};

// The manager's own fields.
struct TManagerFields {
    uint32_t State = 1;  // stopped, or start pending once the manager launched the program
    uint32_t ProcessId = 0;
    uint64_t ProcessStartTime = 0;
    uint32_t Session = 0;
    uint32_t Uid = 0;  // the user the service runs as
    uint32_t WaitHint = 0;
    uint32_t ExitCode = 0;
    bool ExitByManager = false;  // the manager chose the exit code, not the service or the system
    std::string Reason;          // why the service last failed to start or ended
};

// The running service's report.
struct TReport {
    uint32_t ProcessId = 0;
    uint64_t ProcessStartTime = 0;
    uint32_t State = 1;
    uint32_t ControlsAccepted = 0;
    uint32_t ExitCode = 0;
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0;
    std::string Reason;
};

// The status as it truly is.
struct TRecordStatus {
    uint32_t State = 1;  // stopped; 0 unknown (the manager's own file could not be read)
    uint32_t ControlsAccepted = 0;
    uint32_t ExitCode = 0;
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0;
    uint32_t ProcessId = 0;  // 0 when stopped
    bool ExitByManager = false;
    std::string Reason;
    bool Reported = false;  // the process the manager started has reported
    // Reported stopped while its process still lives: it reads stop pending until it has ended.
    bool Lingering = false;
};

// The reason of a service whose process ended without reporting stopped: the manager, which is not
// its parent, cannot know how.
inline constexpr const char* kEndedUnreported =
    "the service's process ended without reporting its exit (killed by a signal, or crashed)";

// Longest report the manager reads, and longest file of the administrators.
inline constexpr size_t kMaxReport = 4096;
inline constexpr size_t kMaxRecordFile = 65536;

std::string FoldName(const std::string& name);
std::string FolderName(const std::string& serviceName);
std::string NewId();

// Folders of every record, hidden work folders left out.
std::vector<std::string> RecordFolders(const std::string& root);
bool ReadConfig(const std::string& root, const std::string& folder, TRecordConfig& config);
// A missing file reads as stopped; false (errno) for one that breaks the reading rules.
bool ReadManager(const std::string& root, const std::string& folder, TManagerFields& fields);
// The report of the process fields name; false when there is none that counts.
bool ReadReport(const std::string& root, const std::string& folder, const TManagerFields& fields,
                TReport& report);
bool IsMarked(const std::string& root, const std::string& folder);

// What /proc shows of a process; false when it is gone or a zombie.
struct TProcessInfo {
    uint64_t StartTime = 0;  // clock ticks since boot
    uint32_t Session = 0;
    uint32_t Uid = 0;  // real and effective user, when both are the same; else -1
};
bool ReadProcess(uint32_t pid, TProcessInfo& info);
// The process the fields name still runs: same start time, session and user.
bool IsRecordedProcess(const TManagerFields& fields);
// Sends sig to that process, checked through a handle on it so that a process id used again in
// between is never signalled; false (ESRCH) when it is not that process any more.
bool SignalRecordedProcess(const TManagerFields& fields, int sig);

// The status from the manager's fields, the process and, while that process lives, its report;
// the report of a process that has ended gives its exit code and reason when it says stopped.
TRecordStatus Effective(const std::string& root, const std::string& folder, const TManagerFields& fields);

// A record that exists for the manager's callers: whole, and not marked and stopped.
struct TRecord {
    std::string Folder;
    TRecordConfig Config;
    TManagerFields Manager;
    TRecordStatus Status;  // effective
    bool Marked = false;
};
// withStatus false: the status is read only where the record's existence depends on it (marked).
bool LoadRecord(const std::string& root, const std::string& folder, TRecord& record, bool withStatus = true);
// The record of a key name, compared without regard to case.
bool FindRecord(const std::string& root, const std::string& serviceName, TRecord& record,
                bool withStatus = true);
std::vector<TRecord> AllRecords(const std::string& root, bool withStatus = true);

// Changes; call them under the lock. false with errno on failure.
bool CreateRecord(const std::string& root, const std::string& folder, const TRecordConfig& config);
bool WriteManager(const std::string& root, const std::string& folder, const TManagerFields& fields);
bool MarkRecord(const std::string& root, const std::string& folder);
bool RemoveRecord(const std::string& root, const std::string& folder);
// Records a service that has stopped as stopped in the manager's fields, with its exit code and
// reason, and removes it when it is marked. true when the record is still there.
bool Settle(const std::string& root, TRecord& record);
// Hands the status folder to the user a service runs as (only when the caller is root).
bool HandStatusFolder(const std::string& root, const std::string& folder, unsigned uid, unsigned gid);
// Removes marked records that have stopped and work folders left by a crash (caller: administrator).
void Purge(const std::string& root);

// The service's side: writes its report into its status folder.
bool WriteReport(const std::string& root, const std::string& folder, const TReport& report);

// Replaces a file atomically (platform/fs); false with errno on failure. A file that exists keeps
// its mode and, where the process may, its owner.
bool WriteRecordFile(const std::string& path, const std::string& content);

// root, or the owner of the database folder.
bool IsAdministrator(const std::string& root);

// How long a change waits for the lock.
void SetLockTimeout(std::chrono::milliseconds timeout);

// The administrators' lock; Locked() false (errno set: ENOLCK when another command held it past
// the time-out) otherwise.
class TDatabaseLock {
public:
    explicit TDatabaseLock(const std::string& root);
    ~TDatabaseLock();
    bool Locked() const { return fd_ >= 0; }
    TDatabaseLock(const TDatabaseLock&) = delete;
    TDatabaseLock& operator=(const TDatabaseLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace servicedb
