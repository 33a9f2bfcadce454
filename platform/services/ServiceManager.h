// The service control manager: a small manager of our own whose database is a folder with one
// record per service. It offers what the Windows manager offers the programs: open the manager,
// enumerate, open a service, query its status and configuration, the key-name and display-name
// look-ups, start, the stop control, create, delete; handles close when they are destroyed.
//
// Database: the folder DatabaseFolder(), readable by everyone. Changes take the administrators'
// lock (a file only they can open, waited for up to a time-out) and write each record file
// atomically, so readers never see half a record. A running service reports through a file of its
// own, which the manager reads by strict rules (ServiceDatabase.h).
// Rights: changing the database (and opening with more than the rights to read) is for the
// manager's administrators: root, or the owner of the database folder. Everyone else may connect,
// enumerate, look names up and query status and configuration; asking for more fails with EACCES.
//
// Errors: operations return false (or nullptr) and leave an errno value in errno, with these
// meanings beside the usual ones (the Windows errors they stand for in brackets):
//   ENOENT      no such service                        [ERROR_SERVICE_DOES_NOT_EXIST]
//   EACCES      the caller lacks the rights asked; a program path others can write
//   EEXIST      the key name or display name is taken  [ERROR_SERVICE_EXISTS, ..._DUPLICATE_NAME]
//   EIDRM       the service is marked for deletion     [ERROR_SERVICE_MARKED_FOR_DELETE]
//   EALREADY    start of a service that is not stopped [ERROR_SERVICE_ALREADY_RUNNING]
//   ESRCH       control sent to a stopped service      [ERROR_SERVICE_NOT_ACTIVE]
//   EOPNOTSUPP  a control the service does not accept  [ERROR_INVALID_SERVICE_CONTROL]
//   EPERM       start of a disabled service            [ERROR_SERVICE_DISABLED]
//   ETIMEDOUT   the service did not answer in time     [ERROR_SERVICE_REQUEST_TIMEOUT]
//   ECONNABORTED the service's process ended unexpectedly [ERROR_PROCESS_ABORTED]; also the exit
//               code of a service whose process died without reporting stopped (QueryExitByManager)
//   ENOBUFS     the buffer or capacity given is too small [ERROR_INSUFFICIENT_BUFFER, ..._MORE_DATA]
//   EINVAL      an invalid name or argument            [ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER]
//   ENAMETOOLONG a key name or display name over MaxServiceNameLength at creation
//   EHOSTUNREACH a machine other than this computer
//   ENOTCONN    a program that the manager did not start as that service [..._CONTROLLER_CONNECT]
//   EKEYREJECTED the account's password was refused    [ERROR_SERVICE_LOGON_FAILED]
//   ENXIO       the account is not a local user (unknown user, another domain)
//                                                      [ERROR_INVALID_SERVICE_ACCOUNT]
//   ENOLCK      another command held the manager's lock past the time-out
//   EBADMSG     the manager's own record of the service cannot be read: its state is unknown
//               (QueryStatus gives state 0, QueryReason why); start and stop refuse it
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Access rights, with the values and names of the Windows manager.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_DELETE = 0x10000;        // DELETE
inline constexpr uint32_t SERVICE_READ_CONTROL = 0x20000;  // READ_CONTROL
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service types; enumeration filters.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr uint32_t SERVICE_WIN32 = 0x30;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr uint32_t SERVICE_ACTIVE = 1;
inline constexpr uint32_t SERVICE_INACTIVE = 2;
inline constexpr uint32_t SERVICE_STATE_ALL = 3;

// Current states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Start types and error control.
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;

// Controls, and the controls a service accepts.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

// Longest key name and display name.
inline constexpr size_t MaxServiceNameLength = 256;

struct TServiceStatus {
    uint32_t ServiceType = 0;
    uint32_t CurrentState = 0;
    uint32_t ControlsAccepted = 0;
    uint32_t Win32ExitCode = 0;  // an errno value, 0 after a clean stop
    uint32_t CheckPoint = 0;
    uint32_t WaitHint = 0;   // milliseconds
    uint32_t ProcessId = 0;  // 0 when stopped
};

struct TServiceEntry {
    std::string ServiceName;  // key name as registered
    std::string DisplayName;
    TServiceStatus Status;
    bool MarkedForDeletion = false;  // removed once it has stopped
};

struct TServiceConfig {
    uint32_t ServiceType = 0;
    uint32_t StartType = 0;
    uint32_t ErrorControl = 0;
    std::string BinaryPath;        // exactly as registered
    std::string ServiceStartName;  // the account; empty for the manager's own account
    std::string DisplayName;
};

class TServiceHandle;

// An open connection to the manager. Texts (names, paths, accounts) are Windows-1252.
class TServiceManager {
public:
    // The database folder of every manager of this process (a path of the operating system): the
    // one set here, else the environment variable QVPONTRA2_SERVICE_DB, else the build setting.
    // Services started by the manager get the folder in that variable.
    static void SetDatabaseFolder(const std::string& folder);
    static std::string DatabaseFolder();
    // The system environment file (the login system's, /etc/environment by the build setting) whose
    // proxy variables (http_proxy, https_proxy, no_proxy, in either case) and SSL_CERT_FILE and
    // SSL_CERT_DIR every service gets, read at each start: the one set here, else the environment
    // variable QVPONTRA2_ENVIRONMENT_FILE, else the build setting. It and the PAM folder below are
    // the account layer's (platform/process/Account.h), which a logon shares.
    static void SetEnvironmentFile(const std::string& file);
    static std::string EnvironmentFile();
    // PAM configuration folder for the account check of CreateService; empty: the system's.
    static void SetLogonConfigFolder(const std::string& folder);
    static std::string LogonConfigFolder();

    // The longest a command waits for a service to reach the state it asked for, whatever the
    // service reports (30 s): the one set here, else the environment variable
    // QVPONTRA2_WAIT_TIMEOUT (seconds), else 30 s. Uninstall, the manager's start and stop
    // commands and the control panel's start and stop give up after it.
    static void SetWaitTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds WaitTimeout();

    // machine: "" (or this computer's host name) for this computer.
    static std::unique_ptr<TServiceManager> Open(const std::string& machine, uint32_t access);

    // The services of a type and state, in key-name order, as many as fit into bufferSize bytes
    // (36 bytes per entry plus both names with their terminating zeros). Returns false with ENOBUFS
    // when some did not fit; bytesNeeded then tells the room the rest would need.
    bool EnumServicesStatus(uint32_t serviceType, uint32_t serviceState, size_t bufferSize,
                            std::vector<TServiceEntry>& entries, size_t& bytesNeeded);

    // Key names compare without regard to case (Windows-1252 letters).
    std::unique_ptr<TServiceHandle> OpenService(const std::string& serviceName, uint32_t access);

    // Registers a service, stopped. A non-empty account is checked with its password through PAM
    // ("." or this computer's name as domain, or none: a local user); the password is not kept.
    // An empty display name gives the key name.
    std::unique_ptr<TServiceHandle> CreateService(const std::string& serviceName,
                                                  const std::string& displayName, uint32_t access,
                                                  uint32_t serviceType, uint32_t startType,
                                                  uint32_t errorControl, const std::string& binaryPath,
                                                  const std::string& account, const std::string& password);

    // Name look-ups with a capacity in characters that includes the terminating zero: a name that
    // does not fit fails with ENOBUFS; length is the name's length without the zero.
    bool GetServiceKeyName(const std::string& displayName, size_t capacity, std::string& keyName,
                           size_t& length);
    bool GetServiceDisplayName(const std::string& serviceName, size_t capacity, std::string& displayName,
                               size_t& length);

    ~TServiceManager();
    TServiceManager(const TServiceManager&) = delete;
    TServiceManager& operator=(const TServiceManager&) = delete;

private:
    TServiceManager(std::string root, uint32_t access);
    std::string root_;
    uint32_t access_;
};

// An open service, bound to the record it was opened on.
class TServiceHandle {
public:
    // A service that is gone since it was opened (deleted and stopped) reads as stopped.
    bool QueryStatus(TServiceStatus& status);
    // The reason recorded with the last stopped status (a failed start, a fatal end); "" for none.
    bool QueryReason(std::string& reason);
    // Whether the manager chose the last exit code (the process ended without reporting one): it
    // then has no system text.
    bool QueryExitByManager(bool& byManager);
    // Whether the service is marked for deletion (it is removed once it has stopped).
    bool QueryMarked(bool& marked);
    // The configuration when bufferSize holds it (36 bytes plus its texts with their zeros);
    // otherwise false with ENOBUFS and the size needed.
    bool QueryConfig(size_t bufferSize, TServiceConfig& config, size_t& bytesNeeded);
    // Launches the registered binary (the binary path, whole, is the program) detached: new
    // session, standard handles on /dev/null, working folder "/", a small fresh environment (with
    // the proxy and trust variables of EnvironmentFile()), under
    // the registered account when the caller is root. A program that anyone but root or the
    // service's account can change is not run, nor one whose settings file beside it (the
    // program's name with ".ini"), where there is one, can be changed so (EACCES; CheckTrustedPath). Returns once the program has connected as
    // the service (or failed to); the service is then start pending or further on. A start that
    // fails leaves its reason for QueryReason.
    bool Start();
    // Only SERVICE_CONTROL_STOP: delivered to the service's process whenever the manager's record
    // shows it alive, whatever its report says (pending, stop not accepted); the service answers
    // with stop pending (ETIMEDOUT when it has not within WaitTimeout()). status is filled whenever
    // the service's status could be read, also on refusal.
    bool Control(uint32_t control, TServiceStatus& status);
    // Marks the service for deletion; it is removed once it is stopped.
    bool Delete();

    const std::string& ServiceName() const { return name_; }
    ~TServiceHandle();
    TServiceHandle(const TServiceHandle&) = delete;
    TServiceHandle& operator=(const TServiceHandle&) = delete;

private:
    friend class TServiceManager;
    TServiceHandle(std::string root, std::string folder, std::string id, std::string name, uint32_t type,
                   uint32_t access);
    TServiceStatus Gone() const;
    std::string root_, folder_, id_, name_;
    uint32_t type_, access_;
};

// The running service's side: its link to its record, used by the service framework.
class TServiceStatusLink {
public:
    // Connects as the service the manager started this process for, whatever the program would
    // name itself (as Windows hands a service program its service's name); fails with ENOTCONN
    // in a process the manager did not start.
    static std::unique_ptr<TServiceStatusLink> Connect();
    // The names of that service, as registered.
    const std::string& ServiceName() const { return name_; }
    const std::string& DisplayName() const { return displayName_; }
    // The calling process was launched by the manager as a service (not run by hand).
    static bool StartedByManager();
    // Reports the service's status (the process id is the link's own); reason, Windows-1252, is
    // kept with a stopped status: why the service failed to start or ended.
    bool SetStatus(const TServiceStatus& status, const std::string& reason = "");
    ~TServiceStatusLink();

private:
    TServiceStatusLink(std::string root, std::string folder, std::string id, uint32_t pid, uint64_t startTime);
    std::string root_, folder_, id_, name_, displayName_;
    uint32_t pid_;
    uint64_t startTime_;
};

// The text for an errno value of the manager's operations, for users (Windows-1252): the
// meanings above where the manager gives one, else the system's text.
std::string ServiceErrorText(int error);

// Polls the service's status until done holds for its state or the deadline has passed; the last
// state read (0 when the status could not be read). tick, when given, runs at each poll.
uint32_t AwaitState(TServiceHandle& service, const std::function<bool(uint32_t)>& done,
                    std::chrono::steady_clock::time_point deadline, const std::function<void()>& tick = nullptr);

// Starts every stopped service whose start type is automatic and waits (a minute at most) until
// each runs or has stopped; a line on errors for each failure, with the reason the service
// recorded. Returns true when every such service runs. For the machine's start-up.
bool StartAutomaticServices(std::string& errors);
