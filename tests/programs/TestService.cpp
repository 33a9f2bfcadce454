// A small service program on the service framework, for the service manager's tests. It reads
// "TestService.cfg" beside itself (Key=value lines):
//   Name, DisplayName  the module's names
//   Start              ok (default), false (started := false) or raise (an exception)
//   StartError         the exception's text with raise
//   StartDelay, StopDelay  milliseconds spent in the handlers
//   EndAfter           milliseconds after the start, a worker ends the service with an error
//   EndCode            that error's errno value (EIO by default)
//   Marker             a file that gets a line per handler: "start <euid>", "stop"
//   PamConfig          PAM configuration folder for the account check at install
//   ExitGate           a FIFO: once the service has said it stopped, the process ends only when
//                      the test writes to it (a process slow to end)
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/services/ServiceApplication.h"
#include "platform/sysutils/SysUtils.h"

namespace {

std::map<std::string, std::string> ReadSettings() {
    std::map<std::string, std::string> values;
    std::ifstream in(ExtractFilePath(ProgramPath()) + "TestService.cfg");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

class TTestService : public TService {
public:
    std::map<std::string, std::string> Settings = ReadSettings();
    ~TTestService() override {
        if (worker_.joinable()) worker_.join();
    }

protected:
    void OnCreate() override {
        DisplayName = Settings["DisplayName"];
        SetName(Settings["Name"]);
    }
    void OnStart(bool& started) override {
        Mark("start " + std::to_string(geteuid()));
        Pause("StartDelay");
        if (Settings["Start"] == "raise")
            throw Exception(Settings.count("StartError") ? Settings["StartError"] : "Erro de configura\xe7\xe3o: teste");
        if (Settings["Start"] == "false") started = false;
        if (!Settings["EndAfter"].empty())
            worker_ = std::thread([this] {
                Pause("EndAfter");
                EndWithError(static_cast<uint32_t>(StrToIntDef(Settings["EndCode"], EIO)),
                             "QVPontra2Thread terminada com erro: teste");
            });
    }
    void OnStop(bool&) override {
        Pause("StopDelay");
        Mark("stop");
    }

private:
    void Mark(const std::string& line) {
        if (Settings["Marker"].empty()) return;
        std::ofstream out(Settings["Marker"], std::ios::app);
        out << line << "\n";
    }
    void Pause(const char* key) {
        int ms = StrToIntDef(Settings[key], 0);
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::thread worker_;
};

}  // namespace

int main(int argc, char** argv) {
    HideInstallPassword(argc, argv);
    TServiceApplication application;
    application.Initialize();
    TTestService* service = nullptr;
    application.CreateForm(service);
    application.Title = "Test Service";
    if (!service->Settings["PamConfig"].empty())
        TServiceManager::SetLogonConfigFolder(service->Settings["PamConfig"]);
    int code = application.Run(argc, argv);
    if (!service->Settings["ExitGate"].empty()) {
        std::ifstream gate(service->Settings["ExitGate"]);
        gate.get();
    }
    return code;
}
