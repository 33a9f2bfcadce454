// qvpontra2-services: the service manager's command.
//   start-auto   starts every service whose start type is automatic and waits until each runs or
//                has stopped; each failure on standard error with its reason, exit code 1 when
//                any failed; for the machine's start-up (an init script or a systemd unit)
//   start NAME   starts one service and waits while it is start pending (30 s at most)
//   stop NAME    sends it the stop control and waits until it has stopped (a service may finish
//                its running work first: after a second it says that it waits for that); after
//                30 s in any state it says the service did not stop in time and exits with 1
//   status NAME  the service's state, process, configuration, last exit code and recorded reason;
//                exit code 0 running (or pending), 3 not running, 4 no such service or a state
//                that cannot be known
//   list         every service with its state
// A service marked for removal shows that it goes once it has stopped.
// status and list need no rights, as the Windows tools show services to every user.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ansi/Ansi.h"
#include "platform/process/TrustedPath.h"
#include "platform/services/ServiceManager.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// Exit codes of status, as the LSB has them.
constexpr int kStatusRunning = 0;
constexpr int kStatusNotRunning = 3;
constexpr int kStatusUnknown = 4;

int Fail(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", TerminalText(name).c_str(), TerminalText(why).c_str());
    return 1;
}

// After the state's name: that the service goes once it has stopped.
const char* RemovalNote(bool marked) {
    return marked ? " (marked for removal: it goes once it has stopped)" : "";
}

// The reason the service recorded, else the text for error.
std::string Why(TServiceHandle& service, int error) {
    std::string reason;
    service.QueryReason(reason);
    return reason.empty() ? ServiceErrorText(error) : reason;
}

// The INI file beside the program, when its group or others may read it: a warning line.
void WarnReadableSettings(TServiceHandle& service) {
    TServiceConfig config;
    size_t needed = 0;
    struct stat st;
    if (!service.QueryConfig(SIZE_MAX, config, needed)) return;
    const std::string settings = ChangeFileExt(config.BinaryPath, ".ini");
    if (stat(AnsiToUtf8(settings).c_str(), &st) != 0) return;
    const std::string warning = ReadableByOthersWarning(settings, st.st_mode);
    if (!warning.empty()) std::fprintf(stderr, "%s\n", TerminalText(warning).c_str());
}

int Control(const std::string& command, const std::string& name) {
    bool start = command == "start";
    auto manager = TServiceManager::Open("", SC_MANAGER_CONNECT);
    if (!manager) return Fail(name, ServiceErrorText(errno));
    auto service = manager->OpenService(
        name, SERVICE_QUERY_STATUS | (start ? SERVICE_START | SERVICE_QUERY_CONFIG : SERVICE_STOP));
    if (!service) return Fail(name, ServiceErrorText(errno));
    if (start) {
        if (!service->Start()) {
            int error = errno;
            // A refusal of a service that is not stopped has nothing to do with a past failure.
            return Fail(name, error == EALREADY || error == EIDRM || error == EPERM || error == ENOLCK
                                  ? ServiceErrorText(error)
                                  : Why(*service, error));
        }
        const auto deadline = std::chrono::steady_clock::now() + TServiceManager::WaitTimeout();
        const uint32_t state =
            AwaitState(*service, [](uint32_t s) { return s != SERVICE_START_PENDING; }, deadline);
        if (state != SERVICE_RUNNING)
            return Fail(name, "the service did not start: " +
                                  (state == SERVICE_START_PENDING ? ServiceErrorText(ETIMEDOUT)
                                                                  : Why(*service, ECONNABORTED)));
        WarnReadableSettings(*service);
        return 0;
    }
    // Bounded in every state: a service's report (its account writes it) holds no one here.
    const auto began = std::chrono::steady_clock::now();
    TServiceStatus status;
    if (!service->Control(SERVICE_CONTROL_STOP, status)) return Fail(name, ServiceErrorText(errno));
    // A service finishes the work it is doing first (a pass may wait for a stalled peer).
    bool noted = false;
    auto note = [&] {
        if (noted || std::chrono::steady_clock::now() < began + std::chrono::seconds(1)) return;
        std::printf("%s: stop pending: waiting for the service to finish its running pass\n", TerminalText(name).c_str());
        std::fflush(stdout);
        noted = true;
    };
    if (AwaitState(*service, [](uint32_t s) { return s == SERVICE_STOPPED; }, began + TServiceManager::WaitTimeout(),
                   note) != SERVICE_STOPPED)
        return Fail(name, "the service did not stop in time");
    return 0;
}

const char* StateName(uint32_t state) {
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
    }
}

const char* StartTypeName(uint32_t type) {
    switch (type) {
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "UNKNOWN";
    }
}

int Status(const std::string& name) {
    auto manager = TServiceManager::Open("", SC_MANAGER_CONNECT);
    if (!manager) return Fail(name, ServiceErrorText(errno)), kStatusUnknown;
    auto service = manager->OpenService(name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    TServiceStatus status;
    TServiceConfig config;
    size_t needed = 0;
    std::string reason;
    bool marked = false;
    if (!service || !service->QueryStatus(status) || !service->QueryConfig(SIZE_MAX, config, needed) ||
        !service->QueryReason(reason) || !service->QueryMarked(marked))
        return Fail(name, ServiceErrorText(errno)), kStatusUnknown;
    // The code's own text: the service may have set it; the manager's word is the reason. A code the
    // manager chose (the process ended without reporting one) has no system text.
    bool byManager = false;
    service->QueryExitByManager(byManager);
    std::string exitText = status.Win32ExitCode == 0 || byManager
                               ? ""
                               : " (" + Utf8ToAnsi(std::strerror(static_cast<int>(status.Win32ExitCode))) + ")";
    std::printf("SERVICE_NAME: %s\nDISPLAY_NAME: %s\nSTATE: %u %s%s\nPID: %u\nSTART_TYPE: %u %s\n"
                "ACCOUNT: %s\nBINARY_PATH: %s\nEXIT_CODE: %u%s\nREASON: %s\n",
                TerminalText(service->ServiceName()).c_str(), TerminalText(config.DisplayName).c_str(),
                status.CurrentState, StateName(status.CurrentState), RemovalNote(marked), status.ProcessId,
                config.StartType,
                StartTypeName(config.StartType),
                TerminalText(config.ServiceStartName.empty() ? "root" : config.ServiceStartName).c_str(),
                TerminalText(config.BinaryPath).c_str(), status.Win32ExitCode, TerminalText(exitText).c_str(),
                TerminalText(reason).c_str());
    return status.CurrentState == SERVICE_STOPPED ? kStatusNotRunning
           : status.CurrentState == 0             ? kStatusUnknown
                                                  : kStatusRunning;
}

int List() {
    auto manager = TServiceManager::Open("", SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    std::vector<TServiceEntry> entries;
    size_t needed = 0;
    if (!manager || !manager->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, SIZE_MAX, entries, needed))
        return Fail("list", ServiceErrorText(errno));
    for (const auto& e : entries)
        std::printf("%-13s %s (%s)%s\n", StateName(e.Status.CurrentState), TerminalText(e.ServiceName).c_str(),
                    TerminalText(e.DisplayName).c_str(), RemovalNote(e.MarkedForDeletion));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc >= 2 ? argv[1] : "";
    if (argc == 3 && (command == "start" || command == "stop")) return Control(command, Utf8ToAnsi(argv[2]));
    if (argc == 3 && command == "status") return Status(Utf8ToAnsi(argv[2]));
    if (argc == 2 && command == "list") return List();
    if (argc != 2 || command != "start-auto") {
        std::fprintf(stderr, "usage: %s start-auto | start NAME | stop NAME | status NAME | list\n", argv[0]);
        return 2;
    }
    std::string errors;
    bool ok = StartAutomaticServices(errors);
    for (size_t pos = 0, end; (end = errors.find('\n', pos)) != std::string::npos; pos = end + 1)
        std::fprintf(stderr, "%s\n", TerminalText(errors.substr(pos, end - pos)).c_str());
    return ok ? 0 : 1;
}
