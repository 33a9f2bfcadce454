#include "service/QVPontraServiceMain.h"

#include <cerrno>
#include <cstring>

#include "core/QVPontra2Config.h"
#include "platform/ansi/Ansi.h"
#include "platform/inifile/IniFile.h"
#include "platform/process/TrustedPath.h"
#include "platform/services/ServiceApplication.h"
#include "platform/sysutils/SysUtils.h"
#include "service/LogFile.h"
#include "service/QVPontra2Thread.h"

TQVPontraServiceMain* QVPontraServiceMain = nullptr;

namespace {

const std::string kKeyPrefix = "QVPontra2Service_";

// The service key name of the configuration's instance; an instance that cannot form one is
// refused with the key it comes from and the characters allowed.
std::string KeyNameOf(const TQVPontra2Config& config) {
    std::string key = kKeyPrefix + config.InstanceName;
    if (!TService::IsValidName(key))
        throw Exception("[Config] Instance \"" + config.InstanceName + "\" in " + config.IniFileName +
                        " cannot name a service (" + key +
                        "): it may hold only ASCII letters, digits and \"_\"");
    return key;
}

}  // namespace

void ServiceController(uint32_t controlCode) {
    QVPontraServiceMain->Controller(controlCode);
}

TQVPontraServiceMain::TQVPontraServiceMain() {
    DisplayName = "QVPontraServiceMain";
    WaitHint = 5000;
}

// Members go in reverse order: the worker before the objects it uses.
TQVPontraServiceMain::~TQVPontraServiceMain() = default;

TService::TServiceController TQVPontraServiceMain::GetServiceController() {
    return &::ServiceController;
}

void TQVPontraServiceMain::ServiceCreate() {
    auto config = std::make_unique<TQVPontra2Config>();
    // A file that is there names the service: one that cannot be read names none.
    config->ReadInstanceName(true);
    DisplayName = "QVPontra2 Service - " + config->InstanceName;
    try {
        SetName(KeyNameOf(*config));
    } catch (const Exception& e) {
        // Started by the manager, the program has no one to see standard error.
        WriteEventLog("QVPontra2Service", e.what());
        throw;
    }
}

std::string ReadCheckedIniFile(TQVPontra2Config& config) {
    config.ApplyDefaultIniFile();
    const std::string& name = config.IniFileName;
    const std::string path = AnsiToUtf8(name);
    std::string why;
    int fd = RunsAsRoot() ? OpenTrustedFile(path, 0, "", why) : OpenForReading(path);
    if (fd < 0 && RunsAsRoot()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) throw Exception(IniNotFoundMessage(name));
        const std::string owned = error == EACCES ? IniOwnerRefusal(name) : "";
        if (!owned.empty()) throw Exception(owned);
        throw Exception("O arquivo INI " + name + " n\xe3o \xe9 lido pelo root: " +
                        Utf8ToAnsi(error == EACCES ? why : std::strerror(error)));
    }
    // Not root: a file that cannot be opened is said by the reading.
    uint32_t mode = 0;
    std::string warning = fd >= 0 && DescriptorMode(fd, mode) ? ReadableByOthersWarning(name, mode) : "";
    try {
        config.ReadIni(true, fd);
    } catch (...) {
        CloseDescriptor(fd);
        throw;
    }
    CloseDescriptor(fd);
    return warning;
}

void LogWarning(TLogFile& log, const std::string& warning) {
    if (warning.empty()) return;
    try {
        log.Log(warning);
    } catch (const EInOutError&) {
    }
}

void TQVPontraServiceMain::ServiceStart(bool& started) {
    Config = std::make_unique<TQVPontra2Config>();
    const std::string warning = ReadCheckedIniFile(*Config);
    // The service runs under the name it was installed with; a file that names another instance
    // now would have it work for that one.
    if (!SameText(KeyNameOf(*Config), Name()))
        throw Exception("the INI file " + Config->IniFileName + " now names the instance \"" + Config->InstanceName +
                        "\", not this service's (" + Name() + "): put the instance back, or remove this service (" +
                        ExtractFileName(ProgramPath()) + " /UNINSTALL " + Name() + ") and install the new one");
    LogWriter = std::make_unique<TLogFile>();
    LogWriter->Directory = Config->LogDir;
    LogWarning(*LogWriter, warning);
    Thread = std::make_unique<TQVPontra2Thread>(true);
    Thread->LogWriter = LogWriter.get();
    Thread->Config = Config.get();
    Thread->Mode = rmService;
    TQVPontra2Thread* worker = Thread.get();
    Thread->OnTerminate = [this, worker](TThread&) { WorkerTerminated(*worker); };
    Thread->Resume();
    started = true;
}

// A worker ended by an error (a log it cannot write) makes no more passes: the service ends
// rather than run on doing nothing, with the error's code (an errno value) and its message.
void TQVPontraServiceMain::WorkerTerminated(TQVPontra2Thread& worker) {
    const std::exception_ptr error = worker.FatalException();
    if (!error) return;
    int code = 0;
    try {
        std::rethrow_exception(error);
    } catch (const EInOutError& e) {
        code = e.ErrorCode;
    } catch (const EOSError& e) {
        code = e.ErrorCode;
    } catch (...) {
    }
    EndWithError(static_cast<uint32_t>(code), worker.FatalEndMessage());
}

void TQVPontraServiceMain::ServiceStop(bool& stopped) {
    if (Thread) {
        Thread->StopAndTerminate();
        Thread->WaitFor();
        Thread.reset();
    }
    Config.reset();
    LogWriter.reset();
    stopped = true;
}

int RunServiceApplication(int argc, char** argv) {
    TServiceApplication application;
    application.Initialize();
    application.CreateForm(QVPontraServiceMain);
    application.Title = "QVPontra2 Service";
    application.Usage = "usage: QVPontra2Service /CONSOLE [/WAIT] | /INSTALL [ACCOUNT -] [/SILENT] | /UNINSTALL [SERVICE] [/SILENT]"
                        " (the account's password on standard input)";
    application.OwnSwitches = {"CONSOLE", "WAIT"};
    return application.Run(argc, argv);
}
