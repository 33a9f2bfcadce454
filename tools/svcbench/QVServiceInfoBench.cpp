// Times GetServiceInfo, the control panel's refresh of one instance's state, in a service
// database of its own holding many services; prints the median and the slowest call in ms.
//   QVServiceInfoBench <empty database folder> [services=300] [calls=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "controlpanel/NTServicesUtil.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <database folder> [services] [calls]\n", argv[0]);
        return 2;
    }
    const int services = argc > 2 ? std::atoi(argv[2]) : 300;
    const int calls = argc > 3 ? std::atoi(argv[3]) : 200;
    TServiceManager::SetDatabaseFolder(argv[1]);
    auto manager = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        std::perror("open the service manager");
        return 1;
    }
    auto path = [](int i) { return "/opt/qvpontra2/loja" + std::to_string(i) + "/QVPontra2Service"; };
    for (int i = 0; i < services; ++i) {
        std::string name = "QVPontra2Service_loja" + std::to_string(i);
        if (!manager->CreateService(name, "QVPontra2 Service - loja" + std::to_string(i), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    path(i), "", "")) {
            std::perror("create a service");
            return 1;
        }
    }
    // Installed services are older than a second; what changed within the last one is read anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The instance looked for is the last one the enumeration reaches: the whole list is read.
    const std::string searched = path(services - 1);
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        auto start = std::chrono::steady_clock::now();
        TServiceInfo info;
        GetServiceInfo("", searched, info);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!info.Installed) {
            std::fprintf(stderr, "the instance was not found\n");
            return 1;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.2f %.2f\n", ms[ms.size() / 2], ms.back());
    return 0;
}
