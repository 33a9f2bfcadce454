// The real service program as a service: installed from an installation folder into a service
// database of the test's own, started and stopped through the control panel's helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "controlpanel/NTServicesUtil.h"
#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"
#include "support/Broker.h"
#include "support/Installation.h"
#include "support/ServiceSupport.h"

using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

class ServiceMain : public ::testing::Test {
protected:
    testsupport::ProgramResult Run(const std::vector<std::string>& args) {
        return testsupport::RunProgram(inst.Program(), args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    }

    void WriteIni(const std::string& instance, const std::string& url = "http://127.0.0.1:1") {
        inst.Config.InstanceName = instance;
        inst.Config.WriteInstance = true;
        inst.Config.Url = url;
        inst.WriteIni();
    }

    testsupport::ProgramResult RunCommand(const std::vector<std::string>& args) {
        return testsupport::RunProgram(QV_PROGRAM_qvpontra2_services, args,
                                       {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    }

    static std::unique_ptr<TServiceHandle> Open(const std::string& name) {
        auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        return m ? m->OpenService(name, SERVICE_ALL_ACCESS) : nullptr;
    }

    static TServiceConfig Config(const std::string& name) {
        TServiceConfig c;
        size_t needed = 0;
        auto h = Open(name);
        EXPECT_TRUE(h && h->QueryConfig(SIZE_MAX, c, needed)) << name;
        return c;
    }

    static TServiceStatus Status(const std::string& name) {
        TServiceStatus s;
        auto h = Open(name);
        EXPECT_TRUE(h && h->QueryStatus(s)) << name;
        return s;
    }

    // Started through the manager alone, without the helpers' waits of a whole wait hint.
    static void Start(const std::string& name) {
        auto h = Open(name);
        ASSERT_TRUE(h && h->Start()) << name << ": " << errno;
    }

    std::string LogText() const {
        std::string all;
        for (auto& e : std::filesystem::directory_iterator(inst.LogDir())) all += ReadFile(e.path());
        return all;
    }

    testsupport::Installation inst{"http://127.0.0.1:1"};
    testsupport::ServiceDatabase db;  // last: its end kills the services still running
};

const std::string kDefault = "QVPontra2Service_default";

TEST_F(ServiceMain, InstallRegistersTheProgramUnderTheInstanceNames) {
    // Without an INI file the instance is "default".
    auto r = Run({"/INSTALL"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - default: service installed successfully\n");
    TServiceConfig c = Config(kDefault);
    EXPECT_EQ(c.BinaryPath, inst.Program());
    EXPECT_EQ(c.DisplayName, "QVPontra2 Service - default");
    EXPECT_EQ(c.StartType, SERVICE_AUTO_START);
    EXPECT_EQ(c.ServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(c.ServiceStartName, "");
    r = Run({"/UNINSTALL", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_FALSE(Open(kDefault));

    WriteIni("Loja_01");
    // An account without its password is refused: the service would run as root.
    r = Run({"-install", ".\\nobody", "", "-silent"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - Loja_01: service failed on install: no password was given "
                     "for the account .\\nobody\n");
    EXPECT_FALSE(Open("QVPontra2Service_Loja_01"));
    r = Run({"-install", "-silent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    c = Config("QVPontra2Service_Loja_01");
    EXPECT_EQ(c.DisplayName, "QVPontra2 Service - Loja_01");
    EXPECT_EQ(c.BinaryPath, inst.Program());
    EXPECT_EQ(c.ServiceStartName, "");
    EXPECT_EQ(FindServiceByBinaryPath("", inst.Program()), "QVPontra2Service_Loja_01");
    r = Run({"/UNINSTALL"});
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - Loja_01: service uninstalled successfully\n");

    // A wrong password is refused, even when silent.
    r = Run({"/INSTALL", ".\\nobody", "errada", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err,
              "warning: a password on the command line is visible to every local user; give \"-\" in its place and "
              "the password on standard input\nQVPontra2 Service: QVPontra2 Service - Loja_01: service failed on "
              "install: the account's password was refused\n");
    EXPECT_FALSE(Open("QVPontra2Service_Loja_01"));
}

TEST_F(ServiceMain, AnInstanceNameThatCannotFormAKeyNameIsRefused) {
    for (std::string instance : {"Loja-01", "Inst\xe2ncia", "Loja 1"}) {
        WriteIni(instance);
        auto r = Run({"/INSTALL", "/SILENT"});
        EXPECT_EQ(r.ExitCode, 1) << instance;
        EXPECT_EQ(r.Err,
                  AnsiToUtf8("QVPontra2Service: 'QVPontra2Service_" + instance +
                             "' is not a valid component name\nQVPontra2 Service: QVPontra2 Service - " +
                             instance + ": service failed on install: Invalid argument\n"))
            << instance;
        std::vector<std::string> names;
        EnumServiceDisplayNames("", SERVICE_WIN32, SERVICE_STATE_ALL, names);
        EXPECT_TRUE(names.empty()) << instance;
    }
}

TEST_F(ServiceMain, InstallWithTheAccountOfALocalUser) {
    if (auto why = testsupport::LocalUser::WhyNoLogon(); !why.empty()) GTEST_SKIP() << why;
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    std::string account = ".\\" + user.Name();
    auto r = Run({"/INSTALL", account, "S3nha-Local", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Config(kDefault).ServiceStartName, account);
    EXPECT_EQ(db.Bytes().find("S3nha"), std::string::npos);
    EXPECT_EQ(Run({"/UNINSTALL", "/SILENT"}).ExitCode, 0);
}

TEST_F(ServiceMain, RunsPassesAndAStopWaitsForTheRunningPass) {
    testsupport::Broker broker;
    inst.Config.Interval = 0;  // a pass every check
    WriteIni("Loja_01", broker.Url());
    const std::string name = "QVPontra2Service_Loja_01";
    // The posting's answer is held back, so that the stop comes during the pass.
    broker.SetFault("delay:/receberarquivos", "3000");
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);

    ASSERT_TRUE(StartServiceAndWait("", name));
    EXPECT_TRUE(IsServiceRunning("", name));
    WriteFile(inst.OutputDir() + "pedido.txt", "itens");
    WriteFile(inst.OutputDir() + "pedido.oki", "");
    ASSERT_TRUE(WaitUntil([&] { return !broker.RequestsTo("/receberarquivos").empty(); }));
    auto stop = std::async(std::launch::async, [&] { return StopServiceAndWait("", name); });
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState != SERVICE_RUNNING; }));
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(std::filesystem::exists(inst.OutputDir() + "pedido.txt"));  // the pass goes on
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState != SERVICE_STOP_PENDING; }));
    // Stopped only once the pass had ended and the worker with it.
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(name).Win32ExitCode, 0u);
    EXPECT_FALSE(std::filesystem::exists(inst.OutputDir() + "pedido.txt"));
    EXPECT_EQ(broker.ReceivedFile("pedido.txt"), "itens");
    std::string log = LogText();
    EXPECT_NE(log.find("QVPontra2Thread iniciada"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 30), "  QVPontra2Thread terminada.\r\n");
    EXPECT_TRUE(stop.get());
    ASSERT_FALSE(broker.RequestsTo("/login").empty());
    EXPECT_EQ(broker.RequestsTo("/login")[0].Field("Tipo"), "Service");
}

TEST_F(ServiceMain, AConfigurationErrorAtStartEndsStopped) {
    inst.Config.Login = "";
    WriteIni("Loja_01");
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    Start("QVPontra2Service_Loja_01");
    ASSERT_TRUE(
        WaitUntil([&] { return Status("QVPontra2Service_Loja_01").CurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(Status("QVPontra2Service_Loja_01").Win32ExitCode, static_cast<uint32_t>(ECANCELED));
    EXPECT_TRUE(std::filesystem::is_empty(inst.LogDir()));  // no log writer was made
    // The reason is in the service's status record, also for `start` and `status`.
    auto r = RunCommand({"status", "QVPontra2Service_Loja_01"});
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_NE(r.Out.find("\nREASON: " + AnsiToUtf8("Erro na configura\xe7\xe3o: Login n\xe3o informado")),
              std::string::npos)
        << r.Out;
    r = RunCommand({"start", "QVPontra2Service_Loja_01"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(": the service did not start: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(AnsiToUtf8("Login n\xe3o informado")), std::string::npos) << r.Err;
}

TEST_F(ServiceMain, AWorkerEndedByAnErrorEndsTheServiceWithItsReason) {
    testsupport::Broker broker;
    WriteIni("Loja_01", broker.Url());
    const std::string name = "QVPontra2Service_Loja_01";
    // The day's log file on a full disk: the worker's first line fails and ends it.
    const std::string log =
        inst.LogDir() + "QVPontra2Service_" + FormatDateTime("yyyymmdd", LocalNow()) + ".log";
    ASSERT_EQ(symlink("/dev/full", log.c_str()), 0);
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    Start(name);
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(name).Win32ExitCode, static_cast<uint32_t>(ENOSPC));
    std::string reason;
    auto h = Open(name);
    ASSERT_TRUE(h && h->QueryReason(reason));
    EXPECT_EQ(reason, "QVPontra2Thread terminada com erro: " + log + ": No space left on device");
    EXPECT_TRUE(broker.Requests().empty());
    // It starts again once the log can be written.
    ASSERT_EQ(unlink(log.c_str()), 0);
    Start(name);
    // The worker logs in while the service may still report start pending, when a stop is refused.
    ASSERT_TRUE(WaitUntil([&] { return !broker.RequestsTo("/login").empty() && IsServiceRunning("", name); }));
    EXPECT_EQ(RunCommand({"stop", name}).ExitCode, 0);
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(name).Win32ExitCode, 0u);
}

TEST_F(ServiceMain, AKilledServiceReadsStoppedAndStartsAgain) {
    testsupport::Broker broker;
    WriteIni("Loja_01", broker.Url());
    const std::string name = "QVPontra2Service_Loja_01";
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    Start(name);
    ASSERT_TRUE(WaitUntil([&] { return IsServiceRunning("", name); }));
    uint32_t pid = Status(name).ProcessId;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return GetServiceCurrentState("", name) == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(name).ProcessId, 0u);

    // Again, with the manager's command.
    auto r = RunCommand({"start", name});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(IsServiceRunning("", name));
    EXPECT_NE(Status(name).ProcessId, pid);
    r = RunCommand({"stop", name});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(name).Win32ExitCode, 0u);
    r = RunCommand({"stop", name});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, name + ": the service is not running\n");
}

}  // namespace
