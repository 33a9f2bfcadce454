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
#include "support/TestCA.h"
#include "support/Tinyproxy.h"

using testsupport::ReadFile;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

// Each test gets its own installation folder and its own service database. Every program run here
// gets that database through QVPONTRA2_SERVICE_DB, so install, start and stop act only on services
// the test itself made.
class ServiceMain : public ::testing::Test {
protected:
    // Runs the installation's own program, the one that installs itself as a service. Its
    // environment holds only the database variable, so nothing else from the test's environment
    // decides its behaviour.
    testsupport::ProgramResult Run(const std::vector<std::string>& args) {
        return testsupport::RunProgram(inst.Program(), args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    }

    // Later Run calls act on the service named after this instance, so tests call this again
    // whenever they switch instance. Tests that need a broker pass its URL; the others keep the
    // default.
    void WriteIni(const std::string& instance, const std::string& url = "http://127.0.0.1:1") {
        inst.Config.InstanceName = instance;
        inst.Config.WriteInstance = true;
        inst.Config.Url = url;
        inst.WriteIni();
    }

    // Runs the services control program for start, stop, status and start-auto. The database
    // variable comes first, then the test's extra variables, such as the environment file in the
    // proxy test.
    testsupport::ProgramResult RunCommand(const std::vector<std::string>& args,
                                          const std::vector<std::string>& env = {}) {
        std::vector<std::string> all{"QVPONTRA2_SERVICE_DB=" + db.Folder()};
        all.insert(all.end(), env.begin(), env.end());
        return testsupport::RunProgram(QV_PROGRAM_qvpontra2_services, args, all);
    }

    // An empty machine name means the local manager, here backed by the test's database. The
    // result is null when either the manager or the service cannot be opened, so
    // EXPECT_FALSE(Open(name)) checks that a service is gone.
    static std::unique_ptr<TServiceHandle> Open(const std::string& name) {
        auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        return m ? m->OpenService(name, SERVICE_ALL_ACCESS) : nullptr;
    }

    // SIZE_MAX as the buffer size means needed is never consulted. A failed query is only an
    // EXPECT, so the test goes on with a default-constructed config and its later comparisons fail
    // too.
    static TServiceConfig Config(const std::string& name) {
        TServiceConfig c;
        size_t needed = 0;
        auto h = Open(name);
        EXPECT_TRUE(h && h->QueryConfig(SIZE_MAX, c, needed)) << name;
        return c;
    }

    // Same pattern as Config: a failed query is recorded, and a default status is returned rather
    // than ending the test.
    static TServiceStatus Status(const std::string& name) {
        TServiceStatus s;
        auto h = Open(name);
        EXPECT_TRUE(h && h->QueryStatus(s)) << name;
        return s;
    }

    // Started through the manager alone, without the helpers' waits of a whole wait hint.
    static void Start(const std::string& name) {
        auto h = Open(name);
        // An ASSERT inside a helper returns from the helper only, not from the test. The test then
        // goes on to wait for a state that will not come, and that wait fails as well.
        ASSERT_TRUE(h && h->Start()) << name << ": " << errno;
    }

    // Joins every file in the log folder in directory-iteration order. Checks on the result mostly
    // use find, so the order between files does not matter to them.
    std::string LogText() const {
        std::string all;
        for (auto& e : std::filesystem::directory_iterator(inst.LogDir())) all += ReadFile(e.path());
        return all;
    }

    // Declared before db and so destroyed after it. The installation's program and files still
    // exist while db's destructor kills the services that run them.
    testsupport::Installation inst{"http://127.0.0.1:1"};
    testsupport::ServiceDatabase db;  // last: its end kills the services still running
};

// The service name used when no INI file gives an instance, and also when the INI file cannot be
// read at all.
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
    // /SILENT leaves standard error empty on success. Compare the plain /UNINSTALL below, which
    // prints its success line.
    r = Run({"/UNINSTALL", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_FALSE(Open(kDefault));

    // From here the instance is Loja_01, so every install and uninstall without a name targets
    // QVPontra2Service_Loja_01.
    WriteIni("Loja_01");
    // An account without its password is refused: the service would run as root.
    r = Run({"-install", ".\\nobody", "", "-silent"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - Loja_01: service failed on install: no password was given "
                     "for the account .\\nobody\n");
    EXPECT_FALSE(Open("QVPontra2Service_Loja_01"));
    // With no account given, ServiceStartName stays empty.
    r = Run({"-install", "-silent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    c = Config("QVPontra2Service_Loja_01");
    EXPECT_EQ(c.DisplayName, "QVPontra2 Service - Loja_01");
    EXPECT_EQ(c.BinaryPath, inst.Program());
    EXPECT_EQ(c.ServiceStartName, "");
    // The service is also found by its program path alone. The uninstall hints in a later test
    // rely on this lookup.
    EXPECT_EQ(FindServiceByBinaryPath("", inst.Program()), "QVPontra2Service_Loja_01");
    r = Run({"/UNINSTALL"});
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - Loja_01: service uninstalled successfully\n");

    // A wrong password is refused, even when silent.
    r = Run({"/INSTALL", ".\\nobody", "errada", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    // The command-line password warning comes before the refusal, and it is printed even with
    // /SILENT.
    EXPECT_EQ(r.Err,
              "warning: a password on the command line is visible to every local user; give \"-\" in its place and "
              "the password on standard input\nQVPontra2 Service: QVPontra2 Service - Loja_01: service failed on "
              "install: the account's password was refused\n");
    EXPECT_FALSE(Open("QVPontra2Service_Loja_01"));
}

// The instance comes from a file its owner may change: what it holds reaches root's terminal
// without a control character (ESC and BEL sequences, DEL, the C1 controls 0x9D and 0x90).
TEST_F(ServiceMain, AnInstanceNameThatCannotFormAKeyNameIsRefused) {
    // The strings are split after \x9d and \xf4 because a hex escape takes every hex digit that
    // follows it. Written as one literal, "\x9d0" would be a single out-of-range escape, not 0x9D
    // followed by '0'.
    for (std::string instance : {"Loja-01", "Inst\xe2ncia", "Loja 1", "Loja\x1b[2J\x1b[H\x07\x9d" "0\x90\x7fx"}) {
        WriteIni(instance);
        // The expected messages show the name as BlankControlChars renders it, whatever it puts in
        // place of each control character.
        const std::string shown = BlankControlChars(instance);
        auto r = Run({"/INSTALL", "/SILENT"});
        EXPECT_EQ(r.ExitCode, 1) << instance;
        // The config reader's refusal comes first; the install or uninstall failure that follows
        // only points back to it.
        const std::string refusal = "QVPontra2Service: [Config] Instance \"" + shown + "\" in " + inst.IniFile() +
                                    " cannot name a service (QVPontra2Service_" + shown +
                                    "): it may hold only ASCII letters, digits and \"_\"\n";
        EXPECT_EQ(r.Err, AnsiToUtf8(refusal + "QVPontra2 Service: QVPontra2 Service - " + shown +
                                    ": service failed on install: the service has no valid name (see the message "
                                    "before)\n"))
            << instance;
        r = Run({"/UNINSTALL"});
        EXPECT_EQ(r.ExitCode, 1) << instance;
        EXPECT_EQ(r.Err, AnsiToUtf8(refusal + "QVPontra2 Service: QVPontra2 Service - " + shown +
                                    ": service failed on uninstall: the service has no valid name (see the message "
                                    "before)\n"))
            << instance;
        std::vector<std::string> names;
        // The database is the fixture's own, so an empty list proves that no refused name left any
        // service behind.
        EnumServiceDisplayNames("", SERVICE_WIN32, SERVICE_STATE_ALL, names);
        EXPECT_TRUE(names.empty()) << instance;
    }
    // A name over the limit says the limit.
    WriteIni(std::string(240, 'L'));
    auto r = Run({"/INSTALL", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(": service failed on install: the service's key name or display name is longer than 256 "
                         "characters\n"),
              std::string::npos)
        << r.Err;
}

// Started by the manager, the program runs as the service it was installed as: a changed INI file
// fails its start with the file's own reason, and the old service can still be removed.
TEST_F(ServiceMain, AChangedInstanceIsTheRecordedReasonAndTheOldServiceCanBeRemoved) {
    WriteIni("Loja_01");
    const std::string name = "QVPontra2Service_Loja_01";
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    // A valid name that differs from the installed one, then a name that cannot form a key at all.
    // Each gives a different recorded reason.
    for (std::string instance : {"Loja_02", "minha-loja"}) {
        WriteIni(instance);
        auto r = RunCommand({"start", name});
        EXPECT_EQ(r.ExitCode, 1) << instance;
        std::string why = instance == "Loja_02"
                              ? "the INI file " + inst.IniFile() + " now names the instance \"Loja_02\", not this "
                                "service's (" + name + "): put the instance back, or remove this service "
                                "(QVPontra2Service /UNINSTALL " + name + ") and install the new one"
                              : "[Config] Instance \"minha-loja\" in " + inst.IniFile() +
                                    " cannot name a service (QVPontra2Service_minha-loja): it may hold only ASCII "
                                    "letters, digits and \"_\"";
        EXPECT_EQ(r.Err, name + ": the service did not start: " + why + "\n") << instance;
        std::string reason;
        auto h = Open(name);
        // The reason is stored in the service's status record, so the manager gives back the same
        // text the start command printed.
        ASSERT_TRUE(h && h->QueryReason(reason));
        EXPECT_EQ(reason, why);
        EXPECT_EQ(Status(name).Win32ExitCode, static_cast<uint32_t>(ECANCELED));
        // The start is refused before any log writer exists, so the log folder stays empty.
        EXPECT_TRUE(std::filesystem::is_empty(inst.LogDir()));
    }
    // The INI file still holds "minha-loja" from the last loop pass. The refusal adds a hint
    // naming the service this program is registered as, found by program path.
    auto r = Run({"/UNINSTALL"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "QVPontra2Service: [Config] Instance \"minha-loja\" in " + inst.IniFile() +
                         " cannot name a service (QVPontra2Service_minha-loja): it may hold only ASCII letters, "
                         "digits and \"_\"\nQVPontra2 Service: QVPontra2 Service - minha-loja: service failed on "
                         "uninstall: the service has no valid name (see the message before); this program is "
                         "registered as the service " + name + ": remove it with \"QVPontra2Service /UNINSTALL " +
                         name + "\"\n");
    WriteIni("Loja_02");
    r = Run({"/UNINSTALL"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - Loja_02: service failed on uninstall: no such "
                     "service; this program is registered as the service " + name +
                         ": remove it with \"QVPontra2Service /UNINSTALL " + name + "\"\n");
    // Given the service name explicitly, uninstall succeeds. The message shows the Loja_01 display
    // name from the service record, although the INI file now says Loja_02.
    r = Run({"/UNINSTALL", name});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "QVPontra2 Service: QVPontra2 Service - Loja_01: service uninstalled successfully\n");
    EXPECT_FALSE(Open(name));
}

// The account points its own INI file at root's service of another folder: root's install and
// uninstall in the account's folder refuse it, naming both programs, and that service runs on.
TEST_F(ServiceMain, InstallAndUninstallActOnlyOnAServiceOfThisProgram) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    // A second installation with its own folder and program, installed into the same database as
    // root's service.
    testsupport::Installation root{"http://127.0.0.1:1"};
    root.Config.InstanceName = "Matriz";
    root.Config.WriteInstance = true;
    root.WriteIni();
    const std::string name = "QVPontra2Service_Matriz";
    auto r = testsupport::RunProgram(root.Program(), {"/INSTALL", "/SILENT"}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    Start(name);
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState == SERVICE_RUNNING; }));
    // The account's installation, its INI file edited in place by the account.
    WriteIni("Matriz");
    // The account now owns both the installation folder and its INI file, which names root's
    // instance.
    ASSERT_EQ(chown(inst.Dir().c_str(), user.Uid(), user.Gid()), 0);
    ASSERT_EQ(chown(inst.IniFile().c_str(), user.Uid(), user.Gid()), 0);
    // "%s" is replaced below with the command word, which is also the switch given in lower case.
    const std::string refusal = "QVPontra2 Service: QVPontra2 Service - Matriz: service failed on %s: the service " +
                                name + " belongs to another program (" + root.Program() + "), not to this one (" +
                                inst.Program() + ")\n";
    for (const char* how : {"uninstall", "install"}) {
        r = Run({std::string("/") + how, "/SILENT"});
        EXPECT_EQ(r.ExitCode, 1) << how;
        std::string expected = refusal;
        expected.replace(expected.find("%s"), 2, how);
        EXPECT_EQ(r.Err, expected);
        // After each refusal the service still points at root's program and keeps running.
        EXPECT_EQ(Config(name).BinaryPath, root.Program()) << how;
        EXPECT_EQ(Status(name).CurrentState, SERVICE_RUNNING) << how;
    }
    // Stops root's service here, so it does not wait for db's destructor to kill it.
    r = RunCommand({"stop", name});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
}

// An INI file the service's account cannot read is the reason, not a service that vanished.
TEST_F(ServiceMain, AnIniFileTheAccountCannotReadIsTheRecordedReason) {
    if (auto why = testsupport::LocalUser::WhyNoLogon(); !why.empty()) GTEST_SKIP() << why;
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    WriteIni("Loja_01");
    const std::string name = "QVPontra2Service_Loja_01";
    // The folder is readable by others but the INI file is 0600 and owned by the test, so the
    // service's account cannot open it.
    chmod(inst.Dir().c_str(), 0755);
    chmod(inst.IniFile().c_str(), 0600);
    // "-" in place of the password makes the program read it from standard input, given here as
    // the last argument.
    auto r = testsupport::RunProgram(inst.Program(), {"/INSTALL", ".\\" + user.Name(), "-", "/SILENT"},
                                     {"QVPONTRA2_SERVICE_DB=" + db.Folder()}, std::string("S3nha-Local\n"));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    r = RunCommand({"start", name});
    EXPECT_EQ(r.ExitCode, 1);
    // Split after \xf4 because "de" are hex digits that the escape would otherwise take in.
    const std::string why =
        AnsiToUtf8("O arquivo INI n\xe3o p\xf4" "de ser lido: ") + inst.IniFile() + " (Permission denied)";
    EXPECT_EQ(r.Err, name + ": the service did not start: " + why + "\n");
    // The status command prints the same recorded reason on a REASON line.
    EXPECT_NE(RunCommand({"status", name}).Out.find("\nREASON: " + why + "\n"), std::string::npos);
}

TEST_F(ServiceMain, InstallWithTheAccountOfALocalUser) {
    if (auto why = testsupport::LocalUser::WhyNoLogon(); !why.empty()) GTEST_SKIP() << why;
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    std::string account = ".\\" + user.Name();
    auto r = Run({"/INSTALL", account, "S3nha-Local", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Config(kDefault).ServiceStartName, account);
    // Checks only that the password's text does not appear anywhere in the database file's bytes.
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

    // Unlike Start, the helper waits until the service reports running.
    ASSERT_TRUE(StartServiceAndWait("", name));
    EXPECT_TRUE(IsServiceRunning("", name));
    WriteFile(inst.OutputDir() + "pedido.txt", "itens");
    WriteFile(inst.OutputDir() + "pedido.oki", "");
    // A request to /receberarquivos means the pass has begun posting the group.
    ASSERT_TRUE(WaitUntil([&] { return !broker.RequestsTo("/receberarquivos").empty(); }));
    // Stop blocks until the service has stopped, so it runs on its own thread while the test
    // watches the states.
    auto stop = std::async(std::launch::async, [&] { return RunCommand({"stop", name}); });
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState != SERVICE_RUNNING; }));
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(std::filesystem::exists(inst.OutputDir() + "pedido.txt"));  // the pass goes on
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState != SERVICE_STOP_PENDING; }));
    // Stopped only once the pass had ended and the worker with it.
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(name).Win32ExitCode, 0u);
    // The file leaves the output folder only after the delayed answer, which is why the stop had
    // to wait.
    EXPECT_FALSE(std::filesystem::exists(inst.OutputDir() + "pedido.txt"));
    EXPECT_EQ(broker.ReceivedFile("pedido.txt"), "itens");
    std::string log = LogText();
    EXPECT_NE(log.find("QVPontra2Thread iniciada"), std::string::npos) << log;
    // The literal is exactly 30 bytes (2 spaces, 15, 11, CRLF), so the log must end with this
    // line.
    EXPECT_EQ(log.substr(log.size() - 30), "  QVPontra2Thread terminada.\r\n");
    // The command said what it waits for.
    auto r = stop.get();
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, name + ": stop pending: waiting for the service to finish its running pass\n");
    ASSERT_FALSE(broker.RequestsTo("/login").empty());
    // The service's login identifies itself with Tipo set to Service.
    EXPECT_EQ(broker.RequestsTo("/login")[0].Field("Tipo"), "Service");
}

TEST_F(ServiceMain, AConfigurationErrorAtStartEndsStopped) {
    // An empty Login makes the configuration check fail before the worker starts.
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
    // For a service stopped with a reason, the status command is expected to exit with 3.
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_NE(r.Out.find("\nREASON: " + AnsiToUtf8("Erro na configura\xe7\xe3o: Login n\xe3o informado")),
              std::string::npos)
        << r.Out;
    r = RunCommand({"start", "QVPontra2Service_Loja_01"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(": the service did not start: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(AnsiToUtf8("Login n\xe3o informado")), std::string::npos) << r.Err;
}

// The console run takes the proxy and the trust store from the login's environment; the service
// started by the manager takes them from the system environment file that logins read.
TEST_F(ServiceMain, TheServiceUsesTheProxyAndCaOfTheSystemEnvironmentFile) {
    testsupport::TestCA ca;
    testsupport::Tinyproxy proxy;
    // The broker serves TLS with a certificate from the test CA, so it is trusted only when the
    // service uses SSL_CERT_FILE.
    testsupport::Broker broker(testsupport::BrokerTls{ca.Server().certFile, ca.Server().keyFile});
    inst.Config.UseWinInet = true;
    inst.Config.UseIEProxySettings = true;
    WriteIni("Loja_01", broker.Url());
    const std::string name = "QVPontra2Service_Loja_01";
    const std::string environment = inst.Dir() + "/environment";
    // Both spellings of the proxy variable are written, the lower-case one quoted, as an
    // environment file may hold them.
    WriteFile(environment, "HTTPS_PROXY=http://" + proxy.Address() + "\nhttps_proxy=\"http://" + proxy.Address() +
                               "\"\nSSL_CERT_FILE=" + ca.CaFile() + "\n");
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    // Only the control program receives the file's path. The service takes its proxy and CA from
    // that file, not from the test's environment.
    auto r = RunCommand({"start", name}, {"QVPONTRA2_ENVIRONMENT_FILE=" + environment});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    ASSERT_TRUE(WaitUntil([&] { return !broker.RequestsTo("/enviararquivos").empty(); })) << LogText();
    EXPECT_GE(proxy.RequestCount(), 1u);
    // A CONNECT in the proxy's log shows that the TLS connection was tunnelled through the proxy.
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
    EXPECT_EQ(RunCommand({"stop", name}).ExitCode, 0);
}

// start-auto, which the boot unit runs, tells the services that failed in their own start-up.
TEST_F(ServiceMain, StartAutoWaitsForEachServiceAndTellsWhyOneFailed) {
    testsupport::Broker broker;
    WriteIni("Loja_01", broker.Url());
    const std::string name = "QVPontra2Service_Loja_01";
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    // Without the output folder the configuration check fails, so start-auto reports this service
    // as failed.
    std::filesystem::remove_all(inst.OutputDir());
    auto r = RunCommand({"start-auto"});
    EXPECT_EQ(r.ExitCode, 1);
    std::string folder = inst.OutputDir();
    EXPECT_EQ(r.Err, name + ": the service did not start: " +
                         AnsiToUtf8("Erro na configura\xe7\xe3o: O diret\xf3rio " + folder + " n\xe3o existe") + "\n");
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOPPED);
    std::filesystem::create_directory(folder);
    // With the folder back, start-auto succeeds and prints nothing.
    r = RunCommand({"start-auto"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_TRUE(IsServiceRunning("", name));
    EXPECT_EQ(RunCommand({"stop", name}).ExitCode, 0);
}

TEST_F(ServiceMain, AWorkerEndedByAnErrorEndsTheServiceWithItsReason) {
    testsupport::Broker broker;
    WriteIni("Loja_01", broker.Url());
    const std::string name = "QVPontra2Service_Loja_01";
    // The day's log file is a device, which the log never opens for writing: the worker's first
    // line fails and ends it.
    const std::string log =
        inst.LogDir() + "QVPontra2Service_" + FormatDateTime("yyyymmdd", LocalNow()) + ".log";
    if (!testsupport::MakeFullDevice(log)) GTEST_SKIP() << "needs root to make a device node";
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    Start(name);
    ASSERT_TRUE(WaitUntil([&] { return Status(name).CurrentState == SERVICE_STOPPED; }));
    // The worker's write error becomes the service's exit code.
    EXPECT_EQ(Status(name).Win32ExitCode, static_cast<uint32_t>(EINVAL));
    std::string reason;
    auto h = Open(name);
    ASSERT_TRUE(h && h->QueryReason(reason));
    EXPECT_EQ(reason, "QVPontra2Thread terminada com erro: " + log + ": Invalid argument");
    // The worker ended before its login, so the broker saw no request at all.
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
    // The status record gives the service's process, which is killed directly and not through the
    // manager.
    uint32_t pid = Status(name).ProcessId;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // The manager notices the death on its own and reports stopped, with no process id.
    ASSERT_TRUE(WaitUntil([&] { return GetServiceCurrentState("", name) == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(name).ProcessId, 0u);

    // Again, with the manager's command.
    auto r = RunCommand({"start", name});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(IsServiceRunning("", name));
    // The restart runs a new process.
    EXPECT_NE(Status(name).ProcessId, pid);
    r = RunCommand({"stop", name});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Status(name).CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(name).Win32ExitCode, 0u);
    // A second stop has nothing to stop and fails with its own message.
    r = RunCommand({"stop", name});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, name + ": the service is not running\n");
}

}  // namespace

// A root service takes no INI file the account owns: install refuses it as start would, naming
// root alone, and so does a file too large to be an INI file.
TEST_F(ServiceMain, InstallOfARootServiceRefusesTheIniFileStartWould) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    WriteIni("Loja_01");
    // Owned by another user, the INI file can be written by someone other than root, so a root
    // service refuses it.
    ASSERT_EQ(chown(inst.IniFile().c_str(), user.Uid(), user.Gid()), 0);
    ASSERT_EQ(chmod(inst.IniFile().c_str(), 0600), 0);
    const std::string refused = "QVPontra2 Service: QVPontra2 Service - Loja_01: service failed on install: the INI file " +
                                inst.IniFile() + " is not read: " + inst.IniFile() +
                                " can be written by a user other than root\n";
    // An empty account with "-" and a bare /INSTALL both install as root, and both are refused the
    // same way.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/INSTALL", "", "-", "/SILENT"},
                                                 std::vector<std::string>{"/INSTALL"}}) {
        auto r = Run(args);
        EXPECT_EQ(r.ExitCode, 1) << args.size();
        EXPECT_EQ(r.Err, refused);
        EXPECT_FALSE(Open("QVPontra2Service_Loja_01"));
    }
    // Extends the file to 512 MiB (536870912 bytes), over the 1048576-byte limit, so it is refused
    // on its size alone. The install then has no instance and fails under the default name.
    ASSERT_EQ(truncate(inst.IniFile().c_str(), off_t(512) << 20), 0);
    auto r = Run({"/INSTALL", "", "-", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, AnsiToUtf8("QVPontra2Service: O arquivo INI n\xe3o p\xf4" "de ser lido: ") + inst.IniFile() +
                         " (File too large: an INI file holds at most 1048576 bytes)\nQVPontra2 Service: "
                         "QVPontraServiceMain: service failed on install: the service has no valid name (see the "
                         "message before)\n");
    EXPECT_FALSE(Open(kDefault));
}

// The passwords of an INI file are encrypted with a key every copy knows: a file its group or others
// may read gets one warning from start and one line in the service's log, and still runs.
TEST_F(ServiceMain, AnIniFileOthersMayReadIsWarnedOfAtStartAndInTheLog) {
    WriteIni("Loja_01");
    const std::string name = "QVPontra2Service_Loja_01";
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).ExitCode, 0);
    const std::string warning = AnsiToUtf8("Aviso: o arquivo INI " + inst.IniFile() +
                                           " pode ser lido por outros usu\xe1rios, e a chave que cifra as senhas nele "
                                           "\xe9 conhecida: chmod 600 " + inst.IniFile());
    for (mode_t mode : {0644, 0640, 0600}) {
        // Old logs are removed so that the warning count below covers this start only.
        for (auto& e : std::filesystem::directory_iterator(inst.LogDir())) std::filesystem::remove(e.path());
        ASSERT_EQ(chmod(inst.IniFile().c_str(), mode), 0);
        auto r = RunCommand({"start", name});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        // 0644 and 0640 let the group or others read the file; only 0600 starts without a warning.
        const bool warned = mode != 0600;
        EXPECT_EQ(r.Err, warned ? warning + "\n" : "") << std::oct << mode;
        ASSERT_TRUE(WaitUntil([&] { return LogText().find("QVPontra2Thread iniciada") != std::string::npos; }));
        EXPECT_EQ(RunCommand({"stop", name}).ExitCode, 0);
        const std::string log = LogText();
        size_t count = 0;
        // Searches for the warning as a whole log line: two spaces before it, CRLF after, in the
        // log's ANSI encoding. ++at restarts each search past the last hit, so every occurrence is
        // counted once.
        for (size_t at = 0; (at = log.find("  " + Utf8ToAnsi(warning) + "\r\n", at)) != std::string::npos; ++at) ++count;
        EXPECT_EQ(count, warned ? 1u : 0u) << std::oct << mode << log;
    }
}
