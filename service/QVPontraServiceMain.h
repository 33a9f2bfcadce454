// The service module: names the service after the installation's instance and starts and stops
// the worker thread under the service manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/services/Service.h"

class TLogFile;
class TQVPontra2Config;
class TQVPontra2Thread;

// An instance name that cannot form a key name (anything but ASCII letters, digits and "_")
// leaves the module without one: the error, naming the key and the characters allowed, goes to
// standard error and the system log, and install is refused. Started by the manager, the module
// runs as the service it was started for, and its start fails when the INI file cannot be read or
// now names another instance, with that reason recorded.
class TQVPontraServiceMain : public TService {
public:
    TQVPontraServiceMain();
    ~TQVPontraServiceMain() override;

    TServiceController GetServiceController() override;

    // Owned; absent until ServiceStart creates them.
    std::unique_ptr<TLogFile> LogWriter;
    std::unique_ptr<TQVPontra2Config> Config;
    std::unique_ptr<TQVPontra2Thread> Thread;

protected:
    // BeforeInstall is the framework's own: the account and password of arguments 2 and 3 when
    // both are given.
    void OnCreate() override { ServiceCreate(); }
    void OnStart(bool& started) override { ServiceStart(started); }
    void OnStop(bool& stopped) override { ServiceStop(stopped); }

private:
    void ServiceCreate();
    void ServiceStart(bool& started);
    void ServiceStop(bool& stopped);
    // In the worker's thread, as it ends.
    void WorkerTerminated(TQVPontra2Thread& worker);
};

extern TQVPontraServiceMain* QVPontraServiceMain;

// The module's control callback: hands the control code to the module's controller.
void ServiceController(uint32_t controlCode);

// Reads config's INI file (ReadIni with validation) from one opening of it. Run as root, the
// program reads no INI file that another user can change (OpenTrustedFile with root alone), and
// checks before it reads: raises Exception saying whose the file is and as whom to run the
// program; a missing file fails as missing. Returns the warning for a file that its group or
// others may read (ReadableByOthersWarning), else "".
std::string ReadCheckedIniFile(TQVPontra2Config& config);
// Writes a warning ("" for none) as a line of log; a log that cannot be written is left to the
// worker's first line, which fails on it.
void LogWarning(TLogFile& log, const std::string& warning);

// Installs, uninstalls or runs the service, as the command line says; returns the exit code.
int RunServiceApplication(int argc, char** argv);
