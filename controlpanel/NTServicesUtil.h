// Service control helpers of the control panel: free functions over the service manager, each
// opening and closing the handles it needs. Every function takes the machine first ("" for this
// computer). Only GetServiceBinaryPath raises (EOSError); the others report by their result.
// Texts are Windows-1252.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/services/ServiceManager.h"

struct TServiceInfo {
    bool Installed = false;
    bool Running = false;
    std::string BinaryPath;
    std::string ServiceName;
    std::string DisplayName;
};

// Appends the display names of the services of the type and state; false when the manager could
// not be opened with full access.
bool EnumServiceDisplayNames(const std::string& machine, uint32_t serviceType, uint32_t serviceState,
                             std::vector<std::string>& list);
// The current state code, or 0 when it cannot be read.
uint32_t GetServiceCurrentState(const std::string& machine, const std::string& serviceName);
// The binary path as registered; raises EOSError on any failure.
std::string GetServiceBinaryPath(const std::string& machine, const std::string& serviceName);
bool IsServiceRunning(const std::string& machine, const std::string& serviceName);
std::string ServiceKeyNameFromDisplayName(const std::string& machine, const std::string& displayName);
std::string ServiceDisplayNameFromKeyName(const std::string& machine, const std::string& serviceName);
// Start, then wait while the checkpoint advances from one wait hint to the next, looking at the
// state every 100 ms, TServiceManager::WaitTimeout() at most; true when the service runs.
bool StartServiceAndWait(const std::string& machine, const std::string& serviceName);
// Stop control, then wait as StartServiceAndWait does; true when the last status says stopped.
bool StopServiceAndWait(const std::string& machine, const std::string& serviceName);
// The reason the manager recorded with the service's last stopped status (a refused start, a fatal
// end), control characters blanked; "" for none or when it cannot be read.
std::string GetServiceStopReason(const std::string& machine, const std::string& serviceName);
// Marks the service for deletion (it goes once stopped); does not stop it.
bool RemoveService(const std::string& machine, const std::string& serviceName);
// Key name of the first service whose binary path equals path byte for byte, as Linux compares
// file names.
std::string FindServiceByBinaryPath(const std::string& machine, const std::string& path);
void GetServiceInfo(const std::string& machine, const std::string& path, TServiceInfo& info);
// Key names of every service whose binary path contains part (letters a to z in any case); the
// caller owns the list.
std::vector<std::string> FindServicesByBinaryPathPart(const std::string& machine, const std::string& part);
