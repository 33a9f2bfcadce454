// The service framework's module: one service of a service program. A program derives its
// module from TService, sets its settings and overrides the handlers; TServiceApplication
// creates it, then installs, uninstalls or runs it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services/ServiceManager.h"

class TServiceApplication;

class TService {
public:
    TService() = default;
    virtual ~TService() = default;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    // The service key name; it must be an identifier (ASCII letters, digits and "_", not beginning
    // with a digit), else Exception "'<name>' is not a valid component name" and no change.
    const std::string& Name() const { return name_; }
    void SetName(const std::string& name);
    // Whether SetName takes the name.
    static bool IsValidName(const std::string& name);

    std::string DisplayName;
    std::string ServiceStartName;  // the account; empty: the manager's own
    std::string Password;          // only for the install; never stored, wiped after it
    uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t StartType = SERVICE_AUTO_START;
    uint32_t ErrorControl = SERVICE_ERROR_NORMAL;
    uint32_t WaitHint = 5000;  // of the start and stop pending states, in milliseconds
    bool AllowStop = true;     // pause and continue are never accepted

    // The control callback that the framework calls with each control code; by default none, and
    // the framework calls Controller itself. A module may return its own, which forwards to it.
    using TServiceController = void (*)(uint32_t controlCode);
    virtual TServiceController GetServiceController() { return nullptr; }
    // Hands a control code to the service thread.
    void Controller(uint32_t controlCode);

    // Argument index of the program's command line (0: the program), "" past the end.
    std::string ParamStr(size_t index) const;

    // Ends the running service because of a fatal error; callable from any thread (a worker that
    // ended by an error). The service thread runs OnStop and reports stopped with exitCode (an
    // errno value; 0 counts as ECANCELED); reason (Windows-1252) goes to the system log and the
    // service's status record. The first call counts; a stop already under way keeps its course
    // but ends with this exit code.
    void EndWithError(uint32_t exitCode, const std::string& reason);

protected:
    // Once the module is fully constructed, whatever the program then does.
    virtual void OnCreate() {}
    // Before the service is registered. By default, with an account as argument 2 (not a switch):
    // ServiceStartName := it and Password := argument 3. Argument 3 "-", or no argument 3, takes
    // the password from a line of standard input instead (the safe form: it never shows in the
    // process list; on a terminal after a prompt, without echo); a password given as argument 3
    // gets a warning on standard error. An empty password, or none at the end of the input, raises
    // Exception: a service meant for an account is never registered under root's. The standard-input
    // line is UTF-8, as terminals and scripts give it; one that is not is refused.
    virtual void BeforeInstall();
    // In the service thread; an exception or started = false ends the start as stopped.
    virtual void OnStart(bool& started) { started = true; }
    // In the service thread on the stop control; stopped = false keeps the service running.
    virtual void OnStop(bool& stopped) { stopped = true; }

private:
    friend class TServiceApplication;
    // The control code EndWithError queues; no Windows control has it.
    static constexpr uint32_t kEndControl = 0xFFFFFFFF;
    uint32_t NextControl();
    // The fatal end asked for, if any: false when none.
    bool FatalEnd(uint32_t& exitCode, std::string& reason);

    std::string name_;
    std::vector<std::string> args_;
    std::mutex mutex_;
    std::condition_variable controlled_;
    std::deque<uint32_t> controls_;
    bool ended_ = false;
    uint32_t endCode_ = 0;
    std::string endReason_;
};
