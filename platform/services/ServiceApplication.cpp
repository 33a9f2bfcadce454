/*
 * Parses a service program's command line and installs, uninstalls or runs its TService module
 * through TServiceManager and TServiceStatusLink. Run hides an install password from the process
 * list, checks the switches, then chooses Install, Uninstall or Dispatch. Install and Uninstall
 * refuse a service registered for another program path and report through ShowMessage. Dispatch
 * runs the module on a service thread and reports its states through TStatusReporter. SIGTERM is
 * the stop control: it is blocked, so threads created later inherit the mask, and it is taken only
 * by sigwaitinfo in Dispatch's control thread.
 */
#include "platform/services/ServiceApplication.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/services/ServiceProcess.h"
#include "platform/sysutils/SysUtils.h"

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

// Blocking, not handling: a blocked SIGTERM stays pending until sigwaitinfo takes it, and threads
// created afterwards inherit the mask.
void BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// argv[0] is skipped; the switch may begin with "/" or "-".
bool HasSwitch(int argc, char** argv, const char* word) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if ((a[0] == '/' || a[0] == '-') && SameText(a + 1, word)) return true;
    }
    return false;
}

std::string ErrorText(int code) {
    return ServiceErrorText(code);
}

// The program's own path survives the trip to Windows-1252 and back: the manager runs what the
// registered path names, so a lossy one could name another user's file.
bool ProgramPathIsExact() {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return !ec && AnsiToUtf8(Utf8ToAnsi(exe)) == exe;
}

// An argument that is a switch ("/" or "-" and a word), and not one of words.
bool IsOtherSwitch(const char* arg, const std::vector<std::string>& words) {
    // A lone "-" or "/" is no switch, so the "-" that stands for the password passes. "/SILENT" is
    // known, while any other word counts as unknown unless OwnSwitches lists it.
    if ((arg[0] != '/' && arg[0] != '-') || arg[1] == 0) return false;
    for (const auto& w : words)
        if (SameText(arg + 1, w)) return false;
    return true;
}

// The failure of a module that could not be named (its creation said why).
const std::string kNoName = "the service has no valid name (see the message before)";

// The first argument after the program that is no switch.
std::string FirstWord(const std::vector<std::string>& args) {
    // "prog /UNINSTALL Svc1 /SILENT" gives "Svc1"; empty arguments are skipped.
    for (size_t i = 1; i < args.size(); ++i)
        if (!args[i].empty() && args[i][0] != '/' && args[i][0] != '-') return args[i];
    return std::string();
}

// The key name of the first service registered with the program's path, or "".
std::string RegisteredAs(TServiceManager& manager, const std::string& program) {
    std::vector<TServiceEntry> entries;
    size_t needed = 0;
    // All Win32 services in every state, with no buffer limit. Services that cannot be opened or
    // queried are passed over, and the first whose BinaryPath equals program is returned.
    manager.EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, SIZE_MAX, entries, needed);
    for (const auto& e : entries) {
        auto handle = manager.OpenService(e.ServiceName, SERVICE_QUERY_CONFIG);
        TServiceConfig config;
        if (handle && handle->QueryConfig(SIZE_MAX, config, needed) && config.BinaryPath == program)
            return e.ServiceName;
    }
    return std::string();
}

// The configuration of a service that must be registered for program: one registered for another
// program is refused, naming both (an INI file another user can change may name any service).
TServiceConfig OwnConfig(TServiceHandle& handle, const std::string& program) {
    TServiceConfig config;
    size_t needed = 0;
    // A failed query is an error too, raised with errno's text.
    if (!handle.QueryConfig(SIZE_MAX, config, needed)) throw Exception(ErrorText(errno));
    if (config.BinaryPath != program)
        throw Exception("the service " + handle.ServiceName() + " belongs to another program (" + config.BinaryPath +
                        "), not to this one (" + program + ")");
    return config;
}

// Whether the service reaches stopped by the deadline.
bool StopsInTime(TServiceHandle& service, std::chrono::steady_clock::time_point deadline) {
    return AwaitState(service, [](uint32_t s) { return s == SERVICE_STOPPED; }, deadline) == SERVICE_STOPPED;
}

void Wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The password argument HideInstallPassword took out of the command line.
std::mutex hiddenLock;
// passwordHidden makes HideInstallPassword act once only: a second call would copy the x's it
// wrote.
bool passwordHidden = false;
std::string hiddenPassword;

// The event log, and standard error.
void LogFailure(const std::string& serviceName, const std::string& text) {
    WriteEventLog(serviceName, text);
    std::string line = TerminalText(text);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

class TStatusReporter {
public:
    TStatusReporter(TServiceStatusLink& link, const TService& service) : link_(link), service_(service) {}
    void Report(uint32_t state, uint32_t accepted = 0, uint32_t exitCode = 0, const std::string& reason = "") {
        TServiceStatus s;
        s.ServiceType = service_.ServiceType;
        s.CurrentState = state;
        s.ControlsAccepted = accepted;
        s.Win32ExitCode = exitCode;
        bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        // The checkpoint counts up through consecutive pending reports and drops to 0 on any other
        // state: START_PENDING 1, RUNNING 0, STOP_PENDING 1, STOP_PENDING again 2.
        s.CheckPoint = pending ? ++checkPoint_ : (checkPoint_ = 0);
        s.WaitHint = pending ? service_.WaitHint : 0;
        // A failed report is logged, never raised, so the calling thread goes on.
        if (!link_.SetStatus(s, reason))
            LogFailure(service_.Name(),
                       service_.Name() + ": the status could not be reported: " + ErrorText(errno));
    }

private:
    TServiceStatusLink& link_;
    const TService& service_;
    uint32_t checkPoint_ = 0;
};

}  // namespace

void WriteEventLog(const std::string& source, const std::string& text) {
    // syslog keeps the ident's pointer: one ident per process, the first source's.
    static std::mutex mutex;
    static std::string ident;
    std::lock_guard<std::mutex> lock(mutex);
    // The ident lives in a static for the life of the process, and later sources still log under
    // the first one's name. The mutex also keeps concurrent first callers from opening the log
    // twice.
    if (ident.empty()) {
        ident = AnsiToUtf8(source);
        openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    }
    syslog(LOG_ERR, "%s", AnsiToUtf8(text).c_str());
}

void HideInstallPassword(int argc, char** argv) {
    std::lock_guard<std::mutex> g(hiddenLock);
    // Nothing is hidden without /INSTALL, without an argument 3, or when argument 3 is the "-"
    // placeholder.
    if (passwordHidden || argc <= 3 || !HasSwitch(argc, argv, "INSTALL") || std::strcmp(argv[3], "-") == 0)
        return;
    hiddenPassword = argv[3];
    // Overwritten in place with its length kept, so the command line that other processes read
    // shows only x's. The copy in hiddenPassword is what Run installs with.
    std::memset(argv[3], 'x', std::strlen(argv[3]));
    passwordHidden = true;
}

void TServiceApplication::Initialize() {
    BlockStopSignals();
}

void TServiceApplication::Adopt(std::unique_ptr<TService> module) {
    service_ = std::move(module);
    try {
        // An exception from OnCreate is shown and not propagated, so Run still goes on with the
        // module.
        service_->OnCreate();
    } catch (const std::exception& e) {
        ShowMessage(e.what());
    }
}

void TServiceApplication::ShowMessage(const std::string& text) const {
    std::string title = Title.empty() ? ExtractFileName(ProgramPath()) : Title;
    // A message may hold what an INI file another user can change says (the instance's name).
    std::string line = TerminalText(title + ": " + text);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

int TServiceApplication::Run(int argc, char** argv) {
    BlockStopSignals();
    if (!service_) return 1;
    HideInstallPassword(argc, argv);
    auto& args = service_->args_;
    args.clear();
    // args_ holds the Windows-1252 form of every argument, taken after the password was replaced
    // by x's.
    for (int i = 0; i < argc; ++i) args.push_back(Utf8ToAnsi(argv[i]));
    bool silent = HasSwitch(argc, argv, "SILENT");
    bool install = HasSwitch(argc, argv, "INSTALL");
    std::vector<std::string> known = OwnSwitches;
    known.insert(known.end(), {"INSTALL", "UNINSTALL", "SILENT"});
    bool unknown = false;
    for (int i = 1; i < argc; ++i)
        unknown |= !(install && (i == 2 || i == 3)) && IsOtherSwitch(argv[i], known);
    // A plain start outside the service manager, with neither /INSTALL nor /UNINSTALL, also gets
    // the usage text and exit code 2.
    if (unknown || (!install && !HasSwitch(argc, argv, "UNINSTALL") && !TServiceStatusLink::StartedByManager())) {
        std::string usage = !Usage.empty() ? Usage
                                           : "usage: " + ExtractFileName(ProgramPath()) +
                                                 " /INSTALL [ACCOUNT -] [/SILENT] | /UNINSTALL [SERVICE] [/SILENT]";
        std::fprintf(stderr, "%s\n", AnsiToUtf8(usage).c_str());
        return 2;
    }
    if (install) {
        {
            std::lock_guard<std::mutex> g(hiddenLock);
            if (passwordHidden) {
                // The x's in args[3] make way for the real password, converted like the other
                // arguments, and the plain copy is wiped at once.
                Wipe(args[3]);
                args[3] = Utf8ToAnsi(hiddenPassword);
                Wipe(hiddenPassword);
            }
        }
        bool ok = Install(*service_, silent);
        // Wiped whatever Install returned; BeforeInstall copied it into Password, which Install
        // wipes as well.
        if (args.size() > 3) Wipe(args[3]);
        return ok ? 0 : 1;
    }
    if (HasSwitch(argc, argv, "UNINSTALL")) return Uninstall(*service_, silent) ? 0 : 1;
    return Dispatch(*service_);
}

bool TServiceApplication::Install(TService& service, bool silent) {
    // Without the rights, before a password is asked for or a service named (its name may come from
    // an INI file the caller cannot read).
    auto manager = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        ShowMessage("service failed on install: " + ErrorText(errno));
        return false;
    }
    std::string error;
    try {
        if (!ProgramPathIsExact())
            throw Exception("the program's path " + ProgramPath() +
                            " holds characters that Windows-1252 lacks; install it under another path");
        if (service.Name().empty()) throw Exception(kNoName);
        // An existing service of that name must be registered for this program path, else
        // OwnConfig raises before any password is read.
        if (auto existing = manager->OpenService(service.Name(), SERVICE_QUERY_CONFIG))
            OwnConfig(*existing, ProgramPath());
        service.BeforeInstall();
        // The rule start applies, so that no service is registered that could never start.
        accounts::TAccount user;
        std::string why;
        // The settings file is checked for the account the service will run as, and its reason
        // becomes the install's error.
        if ((service.ServiceStartName.empty() || accounts::ResolveAccount(service.ServiceStartName, user)) &&
            !serviceproc::CheckSettingsFile(AnsiToUtf8(ProgramPath()), user.Uid, why))
            throw Exception(why);
        auto handle = manager->CreateService(service.Name(), service.DisplayName, SERVICE_ALL_ACCESS,
                                             service.ServiceType, service.StartType, service.ErrorControl,
                                             ProgramPath(), service.ServiceStartName, service.Password);
        if (!handle) error = ErrorText(errno);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Reached on success and on any std::exception alike, so the password is cleared either way.
    Wipe(service.Password);
    if (!error.empty()) {
        ShowMessage(service.DisplayName + ": service failed on install: " + error);
        return false;
    }
    if (!silent) ShowMessage(service.DisplayName + ": service installed successfully");
    return true;
}

bool TServiceApplication::Uninstall(TService& service, bool silent) {
    std::string error, display = service.DisplayName;
    try {
        auto manager = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        if (!manager) throw Exception(ErrorText(errno));
        const std::string named = FirstWord(service.args_);
        const std::string program = ProgramPath();
        // The operator names the service it was installed as, or the INI file does.
        const std::string name = !named.empty() ? named : service.Name();
        std::unique_ptr<TServiceHandle> handle;
        if (!name.empty()) handle = manager->OpenService(name, SERVICE_ALL_ACCESS);
        // A service the operator named must open. A name from the module may fail and fall through
        // to the search below.
        if (!handle && !named.empty()) throw Exception(ErrorText(errno));
        if (handle) display = OwnConfig(*handle, program).DisplayName;
        if (!handle) {
            // code 0 means no name at all, for which kNoName is the error. With code 0 or ENOENT
            // the manager is searched for this program under another service name, to suggest its
            // /UNINSTALL line.
            int code = service.Name().empty() && named.empty() ? 0 : errno;
            std::string registered = code == 0 || code == ENOENT ? RegisteredAs(*manager, program) : "";
            if (!registered.empty())
                throw Exception((code == 0 ? kNoName : ErrorText(code)) + "; this program is registered as the service " +
                                registered + ": remove it with \"" + ExtractFileName(program) + " /UNINSTALL " +
                                registered + "\"");
            throw Exception(code == 0 ? kNoName : ErrorText(code));
        }
        TServiceStatus status;
        // Deleted first, then stopped: a service still running stays marked for removal until it
        // stops, as the message below says.
        if (!handle->Delete())
            error = ErrorText(errno);
        else if (handle->QueryStatus(status) && status.CurrentState != SERVICE_STOPPED) {
            // A live service is stopped too: it goes once its process has ended (ESRCH: it just has).
            const auto deadline = std::chrono::steady_clock::now() + TServiceManager::WaitTimeout();
            bool told = handle->Control(SERVICE_CONTROL_STOP, status) || errno == ESRCH;
            if (!told || !StopsInTime(*handle, deadline))
                // Shown even when silent: the service goes on until it has stopped (a running pass ends first).
                ShowMessage(display + ": the service is marked for removal; it is removed once it stops");
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        ShowMessage(display + ": service failed on uninstall: " + error);
        return false;
    }
    if (!silent) ShowMessage(display + ": service uninstalled successfully");
    return true;
}

int TServiceApplication::Dispatch(TService& service) {
    auto link = TServiceStatusLink::Connect();
    if (!link) {
        ShowMessage(service.Name() + ": cannot connect to the service manager: " + ErrorText(errno));
        return 1;
    }
    // The manager's name and display name for the running instance replace whatever the module
    // set.
    service.name_ = link->ServiceName();
    service.DisplayName = link->DisplayName();
    TStatusReporter reporter(*link, service);
    // START_PENDING is reported before OnStart, so a slow start shows its WaitHint.
    reporter.Report(SERVICE_START_PENDING);

    // The control thread: takes the stop control's signal and hands it to the controller.
    std::atomic<bool> ending{false};
    TService::TServiceController callback = service.GetServiceController();
    std::thread control([&] {
        sigset_t set = StopSignals();
        for (;;) {
            siginfo_t info;
            if (sigwaitinfo(&set, &info) < 0) continue;
            // ending is set only after the service thread has ended; the SIGTERM sent then only
            // wakes this loop so that it returns.
            if (ending) return;
            if (callback)
                callback(SERVICE_CONTROL_STOP);
            else
                service.Controller(SERVICE_CONTROL_STOP);
        }
    });

    bool started = true, failed = false;
    std::thread serviceThread([&] {
        std::string reason;
        try {
            service.OnStart(started);
        } catch (const std::exception& e) {
            started = false;
            reason = e.what();
            LogFailure(service.Name(), service.Name() + ": service failed on start: " + reason);
        }
        // A failed start reports STOPPED with ECANCELED and the exception's text, and never enters
        // the control loop.
        if (!started) {
            reporter.Report(SERVICE_STOPPED, 0, ECANCELED, reason);
            return;
        }
        uint32_t accepted = service.AllowStop ? SERVICE_ACCEPT_STOP : 0;
        reporter.Report(SERVICE_RUNNING, accepted);
        for (;;) {
            uint32_t control = service.NextControl();
            bool fatal = control == TService::kEndControl;
            // Codes other than stop, and stop when AllowStop is false, are dropped; kEndControl
            // always goes on to OnStop.
            if (!fatal && (control != SERVICE_CONTROL_STOP || !service.AllowStop)) continue;
            reporter.Report(SERVICE_STOP_PENDING);
            bool stopped = true;
            try {
                service.OnStop(stopped);
            } catch (const std::exception& e) {
                // An OnStop that throws counts as stopped, which ends the loop.
                stopped = true;
                LogFailure(service.Name(), service.Name() + ": service failed on stop: " + e.what());
            }
            // A fatal end stops even when OnStop asks to keep running. Otherwise the service
            // reports RUNNING again and waits for the next control.
            if (stopped || fatal) break;
            reporter.Report(SERVICE_RUNNING, accepted);
        }
        uint32_t exitCode = 0;
        // The exit code stays 0 for a plain stop. After EndWithError it is the code recorded
        // there, logged with its reason.
        failed = service.FatalEnd(exitCode, reason);
        if (failed) LogFailure(service.Name(), service.Name() + ": " + reason);
        reporter.Report(SERVICE_STOPPED, 0, exitCode, reason);
    });
    serviceThread.join();
    ending = true;
    // Aimed at the control thread, where SIGTERM is blocked, so it stays pending for that thread's
    // sigwaitinfo rather than ending the process.
    pthread_kill(control.native_handle(), SIGTERM);
    control.join();
    // 1 when the start failed or EndWithError ended the service; a stop by control gives 0.
    return started && !failed ? 0 : 1;
}
