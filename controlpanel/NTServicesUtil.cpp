#include "controlpanel/NTServicesUtil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// One call into a buffer of 4,097 fixed-size entries; whatever does not fit is not seen.
constexpr size_t kEnumBufferSize = 147492;
// Room the name look-ups offer, in characters with the terminating zero.
constexpr size_t kNameCapacity = 255;

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

enum class TNameLookUp { KeyFromDisplay, DisplayFromKey };

std::string LookUpName(const std::string& machine, const std::string& name, TNameLookUp which) {
    std::string result;
    auto manager = TServiceManager::Open(machine, SC_MANAGER_CONNECT);
    if (!manager) return result;
    std::string found;
    size_t length = kNameCapacity;
    bool ok = which == TNameLookUp::KeyFromDisplay
                  ? manager->GetServiceKeyName(name, kNameCapacity, found, length)
                  : manager->GetServiceDisplayName(name, kNameCapacity, found, length);
    if (ok) result = found.substr(0, length);
    return result;
}

// How often a wait looks at the state within one wait hint.
constexpr uint32_t kStatePollMilliseconds = 100;

// Waits while the service is not in the target state and its checkpoint advances from one wait
// hint to the next; state is the last state obtained. Within a hint the state is looked at every
// 100 ms, so the wait ends as soon as the target is reached, and at the latest where sleeping
// whole hints would have ended it. The service's account writes its report, so neither hint nor
// checkpoint holds the wait past the manager's wait time-out.
void WaitForState(TServiceHandle& service, uint32_t target, uint32_t& state) {
    const auto deadline = std::chrono::steady_clock::now() + TServiceManager::WaitTimeout();
    TServiceStatus status;
    if (!service.QueryStatus(status)) return;
    state = status.CurrentState;
    while (status.CurrentState != target) {
        const uint32_t checkPoint = status.CheckPoint;
        const uint32_t waitHint = status.WaitHint;
        uint32_t slept = 0;
        do {
            const uint32_t slice = std::min(kStatePollMilliseconds, waitHint - slept);
            Sleep(slice);
            slept += slice;
            if (!service.QueryStatus(status)) return;
            state = status.CurrentState;
            if (state == target || std::chrono::steady_clock::now() >= deadline) return;
        } while (slept < waitHint);
        if (status.CheckPoint <= checkPoint) break;
    }
}

}  // namespace

bool EnumServiceDisplayNames(const std::string& machine, uint32_t serviceType, uint32_t serviceState,
                             std::vector<std::string>& list) {
    auto manager = TServiceManager::Open(machine, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    std::vector<TServiceEntry> entries;
    size_t bytesNeeded = 0;
    manager->EnumServicesStatus(serviceType, serviceState, kEnumBufferSize, entries, bytesNeeded);
    for (const auto& e : entries) list.push_back(e.DisplayName);
    return true;
}

uint32_t GetServiceCurrentState(const std::string& machine, const std::string& serviceName) {
    auto manager = TServiceManager::Open(machine, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    auto service = manager->OpenService(serviceName, SERVICE_QUERY_STATUS);
    TServiceStatus status;
    if (!service || !service->QueryStatus(status)) return 0;
    return status.CurrentState;
}

std::string GetServiceBinaryPath(const std::string& machine, const std::string& serviceName) {
    auto manager = TServiceManager::Open(machine, SC_MANAGER_ALL_ACCESS);
    if (!manager) RaiseLastOSError(errno);
    auto service = manager->OpenService(serviceName, SERVICE_ALL_ACCESS);
    if (!service) {
        int code = errno;
        manager.reset();
        RaiseLastOSError(code);
    }
    TServiceConfig config;
    size_t bytesNeeded = 0;
    service->QueryConfig(0, config, bytesNeeded);
    size_t size = bytesNeeded;
    if (!service->QueryConfig(size, config, bytesNeeded)) {
        int code = errno;
        service.reset();
        manager.reset();
        RaiseLastOSError(code);
    }
    return config.BinaryPath;
}

bool IsServiceRunning(const std::string& machine, const std::string& serviceName) {
    return GetServiceCurrentState(machine, serviceName) == SERVICE_RUNNING;
}

std::string ServiceKeyNameFromDisplayName(const std::string& machine, const std::string& displayName) {
    return LookUpName(machine, displayName, TNameLookUp::KeyFromDisplay);
}

std::string ServiceDisplayNameFromKeyName(const std::string& machine, const std::string& serviceName) {
    return LookUpName(machine, serviceName, TNameLookUp::DisplayFromKey);
}

bool StartServiceAndWait(const std::string& machine, const std::string& serviceName) {
    uint32_t state = 0;
    auto manager = TServiceManager::Open(machine, SC_MANAGER_CONNECT);
    if (!manager) return false;
    auto service = manager->OpenService(serviceName, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) return false;
    // A service that runs already, is disabled or cannot start: no status is read.
    if (service->Start()) WaitForState(*service, SERVICE_RUNNING, state);
    return state == SERVICE_RUNNING;
}

bool StopServiceAndWait(const std::string& machine, const std::string& serviceName) {
    uint32_t state = 0;
    auto manager = TServiceManager::Open(machine, SC_MANAGER_CONNECT);
    if (!manager) return false;
    auto service = manager->OpenService(serviceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) return false;
    TServiceStatus status;
    bool accepted = service->Control(SERVICE_CONTROL_STOP, status);
    // A refusal may come with the service's status (stopped, or not able to take the control).
    if (status.CurrentState != 0) state = status.CurrentState;
    if (accepted) WaitForState(*service, SERVICE_STOPPED, state);
    return state == SERVICE_STOPPED;
}

std::string GetServiceStopReason(const std::string& machine, const std::string& serviceName) {
    std::string reason;
    auto manager = TServiceManager::Open(machine, SC_MANAGER_CONNECT);
    auto service = manager ? manager->OpenService(serviceName, SERVICE_QUERY_STATUS) : nullptr;
    if (!service || !service->QueryReason(reason)) return std::string();
    return BlankControlChars(reason);
}

bool RemoveService(const std::string& machine, const std::string& serviceName) {
    auto manager = TServiceManager::Open(machine, SC_MANAGER_CONNECT);
    if (!manager) return false;
    auto service = manager->OpenService(serviceName, SERVICE_ALL_ACCESS);
    return service && service->Delete();
}

std::string FindServiceByBinaryPath(const std::string& machine, const std::string& path) {
    std::vector<std::string> displayNames;
    EnumServiceDisplayNames(machine, SERVICE_WIN32, SERVICE_STATE_ALL, displayNames);
    for (const auto& displayName : displayNames) {
        try {
            std::string keyName = ServiceKeyNameFromDisplayName(machine, displayName);
            // Byte for byte: Linux file names differ by letter case, so ".../casex/" and
            // ".../CASEX/" are two installations.
            if (GetServiceBinaryPath(machine, keyName) == path) return keyName;
        } catch (const Exception&) {
            // A service that cannot be examined is skipped.
        }
    }
    return std::string();
}

void GetServiceInfo(const std::string& machine, const std::string& path, TServiceInfo& info) {
    info = TServiceInfo();
    info.ServiceName = FindServiceByBinaryPath(machine, path);
    if (info.ServiceName.empty()) return;
    try {
        info.Installed = true;
        info.Running = IsServiceRunning(machine, info.ServiceName);
        info.BinaryPath = GetServiceBinaryPath(machine, info.ServiceName);
        info.DisplayName = ServiceDisplayNameFromKeyName(machine, info.ServiceName);
    } catch (const Exception&) {
        info = TServiceInfo();
    }
}

std::vector<std::string> FindServicesByBinaryPathPart(const std::string& machine, const std::string& part) {
    std::vector<std::string> result;
    std::vector<std::string> displayNames;
    EnumServiceDisplayNames(machine, SERVICE_WIN32, SERVICE_STATE_ALL, displayNames);
    std::string searched = UpperCase(part);
    for (const auto& displayName : displayNames) {
        try {
            std::string keyName = ServiceKeyNameFromDisplayName(machine, displayName);
            std::string binaryPath = UpperCase(GetServiceBinaryPath(machine, keyName));
            if (!searched.empty() && binaryPath.find(searched) != std::string::npos)
                result.push_back(keyName);
        } catch (const Exception&) {
        }
    }
    return result;
}
