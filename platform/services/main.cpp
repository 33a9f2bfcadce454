// qvpontra2-services: the service manager's command.
//   start-auto   starts every service whose start type is automatic; for the machine's start-up
//                (an init script or a systemd unit)
//   start NAME   starts one service and waits while it is start pending
//   stop NAME    sends it the stop control and waits until it has stopped (a service may finish
//                its running work first)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/services/ServiceManager.h"

namespace {

int Fail(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", AnsiToUtf8(name).c_str(), AnsiToUtf8(why).c_str());
    return 1;
}

std::string SystemError() {
    return Utf8ToAnsi(std::strerror(errno));
}

// Polls the status while it is pending; the last state read.
uint32_t WaitWhile(TServiceHandle& service, uint32_t pending) {
    TServiceStatus status;
    while (service.QueryStatus(status) && status.CurrentState == pending)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status.CurrentState;
}

int Control(const std::string& command, const std::string& name) {
    bool start = command == "start";
    auto manager = TServiceManager::Open("", SC_MANAGER_CONNECT);
    if (!manager) return Fail(name, SystemError());
    auto service = manager->OpenService(name, SERVICE_QUERY_STATUS | (start ? SERVICE_START : SERVICE_STOP));
    if (!service) return Fail(name, SystemError());
    if (start) {
        if (!service->Start()) return Fail(name, SystemError());
        if (WaitWhile(*service, SERVICE_START_PENDING) != SERVICE_RUNNING)
            return Fail(name, "the service did not start; its failure is in the system log");
        return 0;
    }
    TServiceStatus status;
    if (!service->Control(SERVICE_CONTROL_STOP, status)) return Fail(name, SystemError());
    if (WaitWhile(*service, SERVICE_STOP_PENDING) != SERVICE_STOPPED)
        return Fail(name, "the service did not stop");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::strcmp(argv[1], "start") == 0 || std::strcmp(argv[1], "stop") == 0))
        return Control(argv[1], Utf8ToAnsi(argv[2]));
    if (argc != 2 || std::strcmp(argv[1], "start-auto") != 0) {
        std::fprintf(stderr, "usage: %s start-auto | start NAME | stop NAME\n", argv[0]);
        return 2;
    }
    std::string errors;
    bool ok = StartAutomaticServices(errors);
    std::fputs(AnsiToUtf8(errors).c_str(), stderr);
    return ok ? 0 : 1;
}
