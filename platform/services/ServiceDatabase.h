// The service manager's records on disk (private to platform/services).
//
// <root>/                   the database folder; flock'ed (exclusive) for every change
// <root>/<folder>/config    Id, Name, DisplayName, BinaryPath, Type, StartType, ErrorControl, Account
// <root>/<folder>/status/status
//                           State, ControlsAccepted, ExitCode, CheckPoint, WaitHint, ProcessId,
//                           ProcessStartTime, Connected, Reason; the status folder belongs to the service's
//                           account, so the running service can report
// <root>/<folder>/deleted   present once the service is marked for deletion
// Files are "Key=value" lines; bytes below 0x20 and "%" in a value are written as "%XX". Every file
// is replaced atomically. <folder> is the key name upper-cased (Windows-1252 letters), with every
// byte but A-Z, 0-9, "_", "-" and an inner "." as "%XX"; a long one is cut and gets a hash.
#pragma once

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

struct TRecordStatus {
    uint32_t State = 1;  // stopped
    uint32_t ControlsAccepted = 0;
    uint32_t ExitCode = 0;
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0;
    uint32_t ProcessId = 0;
    uint64_t ProcessStartTime = 0;
    bool Connected = false;  // the service's program has reported since its start
    std::string Reason;      // why it failed to start or ended, with a stopped state
};

std::string FoldName(const std::string& name);
std::string FolderName(const std::string& serviceName);
std::string NewId();

// Folders of every record, hidden work folders left out.
std::vector<std::string> RecordFolders(const std::string& root);
bool ReadConfig(const std::string& root, const std::string& folder, TRecordConfig& config);
bool ReadStatus(const std::string& root, const std::string& folder, TRecordStatus& status);
bool IsMarked(const std::string& root, const std::string& folder);
// The status as it truly is: a pending or running one whose process is gone, or whose process id
// now names another process, reads as stopped with the exit code ECONNABORTED.
TRecordStatus Effective(const TRecordStatus& status);

// A record that exists for the manager's callers: whole, and not marked and stopped.
struct TRecord {
    std::string Folder;
    TRecordConfig Config;
    TRecordStatus Status;  // effective
    bool Marked = false;
};
// withStatus false: the status is read only where the record's existence depends on it (marked).
bool LoadRecord(const std::string& root, const std::string& folder, TRecord& record, bool withStatus = true);
// The record of a key name, compared without regard to case.
bool FindRecord(const std::string& root, const std::string& serviceName, TRecord& record);
std::vector<TRecord> AllRecords(const std::string& root, bool withStatus = true);

// Changes; call them under the lock. false with errno on failure.
bool CreateRecord(const std::string& root, const std::string& folder, const TRecordConfig& config);
bool WriteStatus(const std::string& root, const std::string& folder, const TRecordStatus& status);
bool MarkRecord(const std::string& root, const std::string& folder);
bool RemoveRecord(const std::string& root, const std::string& folder);
// Prepares the status folder for a service running as uid/gid (only when the caller is root).
bool HandStatusFolder(const std::string& root, const std::string& folder, unsigned uid, unsigned gid);
// Removes marked records that have stopped and work folders left by a crash (caller: administrator).
void Purge(const std::string& root);

// Replaces a file atomically (platform/fs); false with errno on failure. A file that exists keeps
// its mode and, where the process may, its owner.
bool WriteRecordFile(const std::string& path, const std::string& content);

// Start time of a process (clock ticks since boot, /proc/<pid>/stat); false when it is gone or a
// zombie.
bool ProcessStartTime(uint32_t pid, uint64_t& startTime);

// root, or the owner of the database folder.
bool IsAdministrator(const std::string& root);

// The flock of the database folder; Locked() false (errno set) when the folder cannot be opened.
class TDatabaseLock {
public:
    TDatabaseLock(const std::string& root, bool exclusive);
    ~TDatabaseLock();
    bool Locked() const { return fd_ >= 0; }
    TDatabaseLock(const TDatabaseLock&) = delete;
    TDatabaseLock& operator=(const TDatabaseLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace servicedb
