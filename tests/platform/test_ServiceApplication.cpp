/*
 * These tests drive the service program end to end. They cover its install and uninstall switches,
 * start and stop through the manager and through the services command tool, the status and list
 * output, the exit codes and reasons of failed or killed services, and running as another account
 * with the password given as an argument, on standard input or at a terminal prompt. Each test
 * gets a fresh database from the fixture, adds a program to it with settings, and runs that
 * program with QVPONTRA2_SERVICE_DB naming the database. The tests read back the marker file the
 * program writes on start and stop, and they query the manager in-process through Open, Config and
 * Status.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceManager.h"
#include "support/ServiceSupport.h"

using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::WaitUntil;

namespace {

// Default service name that every Program() registers unless the caller's settings give another
// Name; the tests open the service by it.
const std::string kName = "QVPontra2Service_default";
const std::string kDisplay = "QVPontra2 Service - default";
// Expected on standard error whenever the password is an argument other than "-"; it still shows
// with /SILENT.
const std::string kPasswordWarning =
    "warning: a password on the command line is visible to every local user; give \"-\" in its place and the "
    "password on standard input\n";
// "senhaç" as a UTF-8 terminal sends it.
const std::string kUtf8Password = "senha\xc3\xa7";

// Fixture that owns a per-test service database and a world-writable marker folder.
class ServiceApplication : public ::testing::Test {
protected:
    // The folder is made 0777 after creation, because create_directory applies the umask; without
    // it, a service running as uid 65534 could not write its marker file.
    ServiceApplication() {
        markers_ = db.Path("markers/");
        std::filesystem::create_directory(markers_);
        chmod(markers_.c_str(), 0777);
    }

    // emplace keeps any key the caller already set, so a caller's Name, DisplayName or Marker wins
    // over the defaults; the program is added under the "inst" folder of the database.
    std::string Program(std::map<std::string, std::string> settings = {}) {
        settings.emplace("Name", kName);
        settings.emplace("DisplayName", kDisplay);
        settings.emplace("Marker", markers_ + "log");
        return db.AddProgram("inst", settings);
    }

    // Runs a given program with the test's database named in its environment; the result carries
    // exit code, standard output and standard error.
    testsupport::ProgramResult Run(const std::string& program, const std::vector<std::string>& args) {
        return RunProgram(program, args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    }

    // Same as Run, for the services command tool (start, stop, status, list).
    testsupport::ProgramResult Command(const std::vector<std::string>& args) {
        return RunProgram(QV_PROGRAM_qvpontra2_services, args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    }

    // An empty machine name with full access; returns null when either the manager or the service
    // cannot be opened, and the tests use that null to check that a service is absent.
    static std::unique_ptr<TServiceHandle> Open(const std::string& name) {
        auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        return m ? m->OpenService(name, SERVICE_ALL_ACCESS) : nullptr;
    }

    // SIZE_MAX as the buffer size keeps the query from failing for lack of room, so the needed
    // size is not read; a failed query fails the test and returns a default config.
    static TServiceConfig Config(TServiceHandle& h) {
        TServiceConfig c;
        size_t needed = 0;
        EXPECT_TRUE(h.QueryConfig(SIZE_MAX, c, needed));
        return c;
    }

    // The status of a service opened by name; a name that opens no service fails the test.
    static TServiceStatus StatusNamed(const std::string& name) {
        auto h = Open(name);
        EXPECT_TRUE(h) << name;
        return h ? Status(*h) : TServiceStatus();
    }

    // A failed query fails the test and returns a default-constructed status.
    static TServiceStatus Status(TServiceHandle& h) {
        TServiceStatus s;
        EXPECT_TRUE(h.QueryStatus(s));
        return s;
    }

    // Every byte the database holds, to look for what must not be stored.
    std::string DatabaseBytes() const {
        std::string all;
        for (const auto& e : std::filesystem::recursive_directory_iterator(db.Folder()))
            if (e.is_regular_file()) all += ReadFile(e.path());
        return all;
    }

    // Per-test database; its folder is what QVPONTRA2_SERVICE_DB names for every program the tests
    // run.
    testsupport::ServiceDatabase db;
    std::string markers_;
};

// Checks the registered config after install, then the exit codes 0 (done), 1 (failed) and 2
// (usage) for each switch combination.
TEST_F(ServiceApplication, InstallRegistersTheProgramAndUninstallRemovesIt) {
    std::string program = Program();
    auto r = Run(program, {"/INSTALL"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "Test Service: " + kDisplay + ": service installed successfully\n");
    auto h = Open(kName);
    ASSERT_TRUE(h);
    TServiceConfig c = Config(*h);
    EXPECT_EQ(c.BinaryPath, program);
    EXPECT_EQ(c.DisplayName, kDisplay);
    EXPECT_EQ(c.ServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(c.StartType, SERVICE_AUTO_START);
    EXPECT_EQ(c.ErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(c.ServiceStartName, "");

    // Failures show even when silent.
    r = Run(program, {"-install", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Test Service: " + kDisplay + ": service failed on install: the service is already installed\n");
    // A silent uninstall that succeeds prints nothing.
    r = Run(program, {"-Silent", "/UnInstall"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_FALSE(Open(kName));
    // The service is gone, so a second uninstall fails.
    r = Run(program, {"/UNINSTALL"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err,
              "Test Service: " + kDisplay + ": service failed on uninstall: no such service\n");
    // Install is tested first; a word without "/" or "-" is no switch.
    r = Run(program, {"/uninstall", "-INSTALL"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(Open(kName));
    // Not a switch it knows, or no switch and not started by the manager: the usage line.
    for (std::vector<std::string> args : {std::vector<std::string>{"UNINSTALL", "//UNINSTALL", "/UNINSTALLX"},
                                          std::vector<std::string>{"UNINSTALL"}, std::vector<std::string>{}}) {
        r = Run(program, args);
        EXPECT_EQ(r.ExitCode, 2);
        EXPECT_EQ(r.Err, "usage: QVPontra2Service /INSTALL [ACCOUNT -] [/SILENT] | /UNINSTALL [SERVICE] [/SILENT]\n");
    }
    // Usage runs change nothing: the service installed above is still there.
    EXPECT_TRUE(Open(kName));
}

// A database that the environment names (an operator's, another program's) is not the test's: the
// programs the test runs take the test's own, and the named one stays as it was.
TEST_F(ServiceApplication, ADatabaseNamedInTheEnvironmentIsLeftAlone) {
    // A separate folder with one file stands in for a database the environment names; after the
    // runs, that file must be the only entry in it.
    testsupport::TempDir named;
    testsupport::WriteFile(named / "sentinel", "x");
    // The current value is kept so it can be restored, or unset if there was none.
    const char* before = std::getenv("QVPONTRA2_SERVICE_DB");
    const std::string kept = before ? before : "";
    setenv("QVPONTRA2_SERVICE_DB", named.Path().c_str(), 1);
    // The helpers pass the test's database explicitly, so these three runs must use it even with
    // the variable set in the test's own environment.
    std::string program = Program();
    auto installed = Run(program, {"/INSTALL", "/SILENT"});
    auto started = Command({"start", kName});
    auto stopped = Command({"stop", kName});
    // Restored before any check, so the change does not outlive these three runs.
    if (before)
        setenv("QVPONTRA2_SERVICE_DB", kept.c_str(), 1);
    else
        unsetenv("QVPONTRA2_SERVICE_DB");
    EXPECT_EQ(installed.ExitCode, 0) << installed.Err;
    EXPECT_EQ(started.ExitCode, 0) << started.Err;
    EXPECT_EQ(stopped.ExitCode, 0) << stopped.Err;
    EXPECT_TRUE(Open(kName));
    // The marker shows a start as the test's own effective uid and then a stop, so the service ran
    // from the test's database.
    EXPECT_EQ(ReadFile(markers_ + "log"), "start " + std::to_string(geteuid()) + "\nstop\n");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(named.Path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"sentinel"});
}

// A Name whose byte form is not a valid component name; the install must report it and fail.
TEST_F(ServiceApplication, AnInvalidModuleNameIsShownAndTheInstallFails) {
    std::string program = Program({{"Name", "QVPontra2Service_Inst\xe2ncia"}});
    auto r = Run(program, {"/INSTALL", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    // The message shows the name re-encoded to UTF-8, two bytes where the setting has one, then
    // the install failure that points back to it.
    EXPECT_EQ(r.Err,
              "QVPontra2Service: 'QVPontra2Service_Inst\xc3\xa2ncia' is not a valid component name\n"
              "Test Service: " +
                  kDisplay + ": service failed on install: the service has no valid name (see the message before)\n");
}

// The manager names the service a program runs as; uninstall finds the program's own service
// when the module's name is another's now, and removes it when the operator names it.
TEST_F(ServiceApplication, TheRegisteredNameHoldsForTheRunAndTheRemoval) {
    // Both programs are installed first; the config rewrite then renames the first program's
    // module, so its own name and its registered name differ.
    std::string program = Program();
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    std::string other = db.AddProgram("other", {{"Name", "Outro"}});
    ASSERT_EQ(Run(other, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    // The program reads this file, so from here on it calls itself Renomeado while the manager
    // still knows it as kName.
    testsupport::WriteFile(db.Path("inst/TestService.cfg"),
                           "Name=Renomeado\nDisplayName=Renomeado\nMarker=" + markers_ + "log\n");
    // The service opened under its registered name starts and stops, although the module's name
    // has changed.
    auto h = Open(kName);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_RUNNING; }));
    TServiceStatus s;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; }));

    // Without a service named, uninstall looks for the module's current name, finds none, and
    // names the service this program is registered as.
    auto r = Run(program, {"/UNINSTALL"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Test Service: Renomeado: service failed on uninstall: no such service; this program is "
                     "registered as the service " + kName + ": remove it with \"QVPontra2Service /UNINSTALL " +
                         kName + "\"\n");
    // A named service is removed only when its binary path is this program's; Outro is registered
    // to the other program, so it is refused.
    r = Run(program, {"/UNINSTALL", "Outro"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Test Service: Renomeado: service failed on uninstall: the service Outro belongs to another "
                     "program (" + other + "), not to this one (" + program + ")\n");
    r = Run(program, {"/UNINSTALL", "Nenhum"});
    EXPECT_EQ(r.Err, "Test Service: Renomeado: service failed on uninstall: no such service\n");
    // Failure messages carry the module's current display name; the success message carries
    // kDisplay, the display name of the service that was removed.
    r = Run(program, {"/UNINSTALL", kName});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "Test Service: " + kDisplay + ": service uninstalled successfully\n");
    EXPECT_FALSE(Open(kName));
    // Only the named service was removed; the other program's service stays.
    EXPECT_TRUE(Open("Outro"));
}

// StartDelay 1000 keeps the program in start-pending long enough to read the first status report.
TEST_F(ServiceApplication, StartReportsPendingWithTheWaitHintThenRunning) {
    std::string program = Program({{"StartDelay", "1000"}});
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    auto h = Open(kName);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    // The first report: state START_PENDING, checkpoint 1, a 5000 ms wait hint, and no controls
    // accepted yet.
    TServiceStatus s = Status(*h);
    EXPECT_EQ(s.CurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(s.WaitHint, 5000u);
    EXPECT_EQ(s.CheckPoint, 1u);
    EXPECT_EQ(s.ControlsAccepted, 0u);
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_RUNNING; }));
    TServiceStatus answer;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, answer));
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; }));
    // A stop after a normal run ends with exit code 0.
    EXPECT_EQ(Status(*h).Win32ExitCode, 0u);
    // A stop given while the service starts reaches it: it stops once it has started.
    ASSERT_TRUE(h->Start());
    ASSERT_EQ(Status(*h).CurrentState, SERVICE_START_PENDING);
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, answer));
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; }));
    // Two start and stop pairs: the stop sent during start-pending did run the stop handler after
    // the start finished.
    EXPECT_EQ(ReadFile(markers_ + "log"), "start " + std::to_string(geteuid()) + "\nstop\nstart " +
                                              std::to_string(geteuid()) + "\nstop\n");
}

// Two failing starts: "raise" reports an error with a reason, and "false" fails without one.
TEST_F(ServiceApplication, AFailedStartEndsStopped) {
    for (const char* how : {"raise", "false"}) {
        std::string program = db.AddProgram(
            how, {{"Name", std::string("Fails_") + how}, {"Start", how}, {"Marker", markers_ + how}});
        ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0) << how;
        auto h = Open(std::string("Fails_") + how);
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->Start()) << how;
        ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; })) << how;
        // Both ways end STOPPED with ECANCELED as the exit code.
        EXPECT_EQ(Status(*h).Win32ExitCode, static_cast<uint32_t>(ECANCELED)) << how;
        // Only a "start" line: the stop handler is not run after a start that failed.
        EXPECT_EQ(ReadFile(markers_ + how), "start " + std::to_string(geteuid()) + "\n") << how;
        std::string reason;
        ASSERT_TRUE(h->QueryReason(reason));
        // QueryReason gives the reason as stored, in its single-byte form; only "raise" leaves
        // one, and "false" leaves it empty.
        EXPECT_EQ(reason, std::string(how) == "raise" ? "Erro de configura\xe7\xe3o: teste" : "") << how;
    }
}

// EndAfter 200 makes the running program end by itself with an error after it has started.
TEST_F(ServiceApplication, AFatalErrorEndsTheServiceWithItsExitCodeAndReason) {
    std::string program = Program({{"EndAfter", "200"}});
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    auto h = Open(kName);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; }));
    // The exit code is EIO, and the reason is the thread's error text.
    EXPECT_EQ(Status(*h).Win32ExitCode, static_cast<uint32_t>(EIO));
    std::string reason;
    ASSERT_TRUE(h->QueryReason(reason));
    EXPECT_EQ(reason, "QVPontra2Thread terminada com erro: teste");
    // The stop handler ran.
    EXPECT_EQ(ReadFile(markers_ + "log"), "start " + std::to_string(geteuid()) + "\nstop\n");
}

// The code a service set itself reads with the system's text, not with a text of the manager's; the
// code the manager chose for a process that ended without reporting (killed) has no system text.
TEST_F(ServiceApplication, StatusShowsTheSystemsTextOnlyForTheServicesOwnExitCode) {
    // The service's own exit codes are shown with strerror text, ECONNABORTED among them, although
    // that is also the code the manager gives a killed process; the text follows who set the code,
    // not its value.
    for (int code : {EACCES, ECONNABORTED}) {
        // Long enough that the start sees it run on a busy machine before it ends by itself.
        std::string program = Program({{"EndAfter", "1500"}, {"EndCode", std::to_string(code)}});
        ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
        ASSERT_EQ(Command({"start", kName}).ExitCode, 0);
        ASSERT_TRUE(WaitUntil([&] { return StatusNamed(kName).CurrentState == SERVICE_STOPPED; }));
        auto r = Command({"status", kName});
        EXPECT_NE(r.Out.find("\nEXIT_CODE: " + std::to_string(code) + " (" + std::strerror(code) +
                             ")\nREASON: QVPontra2Thread terminada com erro: teste\n"),
                  std::string::npos)
            << r.Out;
        // Uninstalled at the end of each pass, so the next pass can install the same name again.
        ASSERT_EQ(Run(program, {"/UNINSTALL", "/SILENT"}).ExitCode, 0);
    }
    std::string program = Program();
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    ASSERT_EQ(Command({"start", kName}).ExitCode, 0);
    // SIGKILL leaves no report, so the manager records ECONNABORTED with kEndedUnreported and no
    // system text.
    ASSERT_EQ(kill(static_cast<pid_t>(StatusNamed(kName).ProcessId), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return StatusNamed(kName).CurrentState == SERVICE_STOPPED; }));
    auto r = Command({"status", kName});
    EXPECT_NE(r.Out.find("\nEXIT_CODE: " + std::to_string(ECONNABORTED) + "\nREASON: " +
                         servicedb::kEndedUnreported + "\n"),
              std::string::npos)
        << r.Out;
    // So it stays once a command of root's has settled the record.
    ASSERT_EQ(Command({"start", kName}).ExitCode, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(StatusNamed(kName).ProcessId), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return StatusNamed(kName).CurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(Command({"stop", kName}).ExitCode, 1);
    EXPECT_EQ(Command({"status", kName}).Out, r.Out);
}

// Command-tool exit codes: start 1 on failure; status 3 for stopped, 4 for no such service (0 when
// running, as another test shows).
TEST_F(ServiceApplication, TheCommandTellsWhyAStartFailedAndStatusShowsIt) {
    std::string program = Program({{"Start", "raise"}});
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    auto r = Command({"start", kName});
    EXPECT_EQ(r.ExitCode, 1);
    // The command tool prints the reason converted to UTF-8, unlike the single-byte form
    // QueryReason returns.
    EXPECT_EQ(r.Err, kName + ": the service did not start: Erro de configura\xc3\xa7\xc3\xa3o: teste\n");
    r = Command({"status", kName});
    EXPECT_EQ(r.ExitCode, 3);
    // The full status block of a stopped service; PID 0, the root account for an empty start name,
    // and exit code 125 with its strerror text.
    EXPECT_EQ(r.Out, "SERVICE_NAME: " + kName + "\nDISPLAY_NAME: " + kDisplay +
                         "\nSTATE: 1 STOPPED\nPID: 0\nSTART_TYPE: 2 AUTO_START\nACCOUNT: root\nBINARY_PATH: " +
                         program + "\nEXIT_CODE: 125 (Operation canceled)\nREASON: Erro de configura\xc3\xa7\xc3\xa3o: teste\n");
    r = Command({"status", "Nenhum"});
    EXPECT_EQ(r.ExitCode, 4);
    EXPECT_EQ(r.Err, "Nenhum: no such service\n");
    // A program in a folder others may write: the reason it was refused.
    std::string folder = std::filesystem::path(program).parent_path();
    // A world-writable folder holding the program makes the start refuse to run it; the mode goes
    // back to 0755 right after, so the next case fails for another reason.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    r = Command({"start", kName});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, kName + ": the program " + program + " is not run: " + folder +
                         " can be written by a user other than root\n");
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    // A program that is gone: the reason comes from the manager.
    std::filesystem::remove(program);
    r = Command({"start", kName});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, kName + ": the program " + program + " could not be started: No such file or directory\n");
}

// What the service wrote reaches root's terminal and root's record without control characters: no
// forged status line (no-break spaces and 0x8D bytes), no terminal sequence (0x9D, 0x90, ESC).
TEST_F(ServiceApplication, WhatTheServiceWroteReachesTheTerminalWithoutControlCharacters) {
    // The program reports this as its start error: 72 no-break spaces, then C1-range bytes, BEL,
    // DEL and ESC around a fake status line.
    const std::string forged = std::string(72, '\xa0') + "\x8d\x8d\x8d" + "STATE: 4 RUNNING" + "\x9d" + "0;x\x07" +
                               "\x90q\x81\x8f\x7f\x1b[2J\x80";
    // Each control byte becomes one space, so the length is kept: three 0x8D give three spaces,
    // and 0x81 0x8F 0x7F ESC give four; the no-break spaces and the final 0x80 stay.
    const std::string blanked = std::string(72, '\xa0') + "   STATE: 4 RUNNING 0;x  q    [2J\x80";
    std::string program = Program({{"Start", "raise"}, {"StartError", forged}});
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    auto r = Command({"start", kName});
    // The terminal text is the blanked form converted to UTF-8, both from start and from status.
    EXPECT_EQ(r.Err, kName + ": the service did not start: " + AnsiToUtf8(blanked) + "\n");
    ASSERT_TRUE(WaitUntil([&] { return StatusNamed(kName).CurrentState == SERVICE_STOPPED; }));
    r = Command({"status", kName});
    EXPECT_NE(r.Out.find("\nREASON: " + AnsiToUtf8(blanked) + "\n"), std::string::npos) << r.Out;
    // No UTF-8 encoding of U+0080 to U+009F, "\xc2" then a byte 0x80 to 0x9F, may appear in the
    // output or the errors.
    for (unsigned c = 0x80; c < 0xA0; ++c)
        EXPECT_EQ((r.Out + r.Err).find(std::string("\xc2") + static_cast<char>(c)), std::string::npos) << c;
    // Root's record keeps it so, once the manager has taken it over.
    Command({"stop", kName});
    EXPECT_NE(ReadFile(db.Folder() + "/" + servicedb::FolderName(kName) + "/manager").find("\nReason=" + blanked + "\n"),
              std::string::npos);
}

// Runs the install as uid and gid 65534 with no groups; the password comes on standard input
// through "-".
TEST_F(ServiceApplication, WithoutRootTheInstallSaysSoBeforeItNamesAService) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto r = RunProgram("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", Program(), "/INSTALL", ".\\nobody", "-"},
                        {"QVPONTRA2_SERVICE_DB=" + db.Folder()}, "s3nha secreta\n");
    EXPECT_EQ(r.ExitCode, 1);
    // The message has no display name: the root check comes before the program names a service.
    EXPECT_EQ(r.Err, "Test Service: service failed on install: permission denied: changing the services needs root\n");
    EXPECT_FALSE(Open(kName));
}

TEST_F(ServiceApplication, StatusAndListNeedNoRightsAndTellTheState) {
    // StartDelay 200 only delays the start; the start command still reports success once it has
    // started.
    std::string program = Program({{"StartDelay", "200"}});
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    std::string other = db.AddProgram("other", {{"Name", "Parado"}});
    ASSERT_EQ(Run(other, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    ASSERT_EQ(Command({"start", kName}).ExitCode, 0);
    std::vector<std::string> asNobody;
    // As root, the reads are done as uid 65534 to show they need no rights; otherwise they run as
    // the current user.
    if (geteuid() == 0) asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // Builds the argument list with the optional setpriv prefix in front of the tool, then takes
    // its first element off as the path to run.
    auto command = [&](std::vector<std::string> args) {
        args.insert(args.begin(), QV_PROGRAM_qvpontra2_services);
        args.insert(args.begin(), asNobody.begin(), asNobody.end());
        std::string path = args.front();
        args.erase(args.begin());
        return RunProgram(path, args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    };
    auto r = command({"status", kName});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The PID shown must match the one the manager reports in-process.
    EXPECT_NE(r.Out.find("\nSTATE: 4 RUNNING\nPID: " + std::to_string(StatusNamed(kName).ProcessId) + "\n"),
              std::string::npos)
        << r.Out;
    EXPECT_NE(r.Out.find("\nEXIT_CODE: 0\nREASON: \n"), std::string::npos) << r.Out;
    r = command({"list"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // List lines hold the state, padded to a fixed width, then the name with the display name in
    // parentheses.
    EXPECT_EQ(r.Out, "STOPPED       Parado (Parado)\nRUNNING       " + kName + " (" + kDisplay + ")\n");
    r = command({"stop", kName});
    // Only checked as root: without root the command already runs as the current user and there is
    // no other user to refuse.
    if (geteuid() == 0) {
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err, kName + ": permission denied: changing the services needs root\n");
    }
    EXPECT_EQ(Command({"stop", kName}).ExitCode, 0);
    // Stopped gives status exit 3, even for an unprivileged reader.
    EXPECT_EQ(command({"status", kName}).ExitCode, 3);
    r = Command({"stop", kName});
    EXPECT_EQ(r.Err, kName + ": the service is not running\n");
}

TEST_F(ServiceApplication, AProcessGoneInStartPendingReadsStoppedWithItsReason) {
    // StartDelay 5000 keeps the process in start-pending long enough to kill it there.
    std::string program = Program({{"StartDelay", "5000"}});
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    auto h = Open(kName);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    TServiceStatus s = Status(*h);
    ASSERT_EQ(s.CurrentState, SERVICE_START_PENDING);
    ASSERT_EQ(kill(static_cast<pid_t>(s.ProcessId), SIGKILL), 0);
    // A process killed while starting still ends STOPPED, with ECONNABORTED and kEndedUnreported
    // as for a killed running process.
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(Status(*h).Win32ExitCode, static_cast<uint32_t>(ECONNABORTED));
    std::string reason;
    ASSERT_TRUE(h->QueryReason(reason));
    EXPECT_EQ(reason, servicedb::kEndedUnreported);
}

// Removal has two paths: the program's uninstall stops the service and removes it, while the
// manager's Delete only marks a running service.
TEST_F(ServiceApplication, ARunningServiceMarkedForRemovalStopsAndGoes) {
    std::string program = Program();
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    ASSERT_EQ(Command({"start", kName}).ExitCode, 0);
    // The uninstall stops it too: it is gone once its process has ended.
    uint32_t pid = StatusNamed(kName).ProcessId;
    auto r = Run(program, {"/UNINSTALL"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "Test Service: " + kDisplay + ": service uninstalled successfully\n");
    EXPECT_FALSE(Open(kName));
    EXPECT_EQ(ReadFile(markers_ + "log"), "start " + std::to_string(geteuid()) + "\nstop\n");
    // kill with signal 0 fails once the process no longer exists.
    EXPECT_TRUE(WaitUntil([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }));
    // Marked by the manager alone, it runs on until stopped; status and list tell that it goes.
    ASSERT_EQ(Run(program, {"/INSTALL", "/SILENT"}).ExitCode, 0);
    ASSERT_EQ(Command({"start", kName}).ExitCode, 0);
    auto h = Open(kName);
    // Delete on a running service only marks it; the service keeps running.
    ASSERT_TRUE(h && h->Delete());
    const std::string goes = " (marked for removal: it goes once it has stopped)";
    r = Command({"status", kName});
    EXPECT_NE(r.Out.find("\nSTATE: 4 RUNNING" + goes + "\nPID: "), std::string::npos) << r.Out;
    EXPECT_EQ(Command({"list"}).Out, "RUNNING       " + kName + " (" + kDisplay + ")" + goes + "\n");
    // Install refuses a name marked for removal.
    r = Run(program, {"/INSTALL", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Test Service: " + kDisplay + ": service failed on install: the service is marked for removal\n");
    // Stopping a marked service removes it.
    r = Command({"stop", kName});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_FALSE(Open(kName));
    // The failed Open leaves ENOENT in errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Command({"status", kName}).ExitCode, 4);
    // Once removed, the name can be installed and run again.
    r = Run(program, {"/INSTALL", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(Command({"start", kName}).ExitCode, 0);
    EXPECT_EQ(Command({"stop", kName}).ExitCode, 0);
}

// Fixture for running services as another account; it needs root and a PAM configuration of its
// own.
class ServiceApplicationAccount : public ServiceApplication {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
        // A PAM configuration of the test's own: two passwords for every user, one of them not
        // ASCII (PAM gets UTF-8).
        pam_ = db.Path("pam");
        std::filesystem::create_directory(pam_);
        // The check script reads the password on standard input, where pam_exec with
        // expose_authtok passes it, and succeeds only for the two test passwords.
        testsupport::WriteFile(pam_ + "/check", "#!/bin/sh\npw=$(cat)\n[ \"$pw\" = \"s3nha secreta\" ] || [ \"$pw\" = \"" +
                                                    kUtf8Password + "\" ]\n");
        chmod((pam_ + "/check").c_str(), 0755);
        // auth runs the check script; account always succeeds through pam_permit, so only the
        // password decides.
        testsupport::WriteFile(pam_ + "/qvpontra2", "auth required pam_exec.so expose_authtok quiet " + pam_ +
                                                        "/check\naccount required pam_permit.so\n");
        // The program is pointed at this PAM folder through its PamConfig setting.
        program_ = Program({{"PamConfig", pam_}});
    }
    std::string pam_, program_;
};

TEST_F(ServiceApplicationAccount, InstallWithAnAccountRunsTheServiceAsThatUser) {
    // The argument form is accepted, but it prints the password warning.
    auto r = Run(program_, {"/INSTALL", ".\\nobody", "s3nha secreta", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, kPasswordWarning);
    auto h = Open(kName);
    ASSERT_TRUE(h);
    EXPECT_EQ(Config(*h).ServiceStartName, ".\\nobody");
    // Neither the password nor any part of it may be kept in the database.
    EXPECT_EQ(DatabaseBytes().find("s3nha"), std::string::npos);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_RUNNING; }));
    // The marker shows uid 65534, so the service ran as nobody.
    EXPECT_EQ(ReadFile(markers_ + "log"), "start 65534\n");
    TServiceStatus s;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOPPED; }));
    EXPECT_EQ(ReadFile(markers_ + "log"), "start 65534\nstop\n");
}

// Table of install attempts: each row's expected standard error decides whether an install is
// expected.
TEST_F(ServiceApplicationAccount, TheAccountNeedsItsRightPassword) {
    const std::string failed = "Test Service: " + kDisplay + ": service failed on install: ";
    const std::string warning = kPasswordWarning;
    const std::string notLocal = "the account is not a local user of this computer\n";
    const std::string noPassword = failed + "no password was given for the account .\\nobody\n";
    struct Case {
        std::vector<std::string> args;
        // Passed as the program's standard input, which then closes.
        std::string input;    // standard input, then its end
        std::string err;      // standard error
        std::string account;  // registered, when installed
    } cases[] = {
        {{"/INSTALL", ".\\nobody", "errada"}, "", warning + failed + "the account's password was refused\n", ""},
        {{"/INSTALL", "OUTRO\\nobody", "s3nha secreta"}, "", warning + failed + notLocal, ""},
        {{"/INSTALL", ".\\no-such-user", "s3nha secreta"}, "", warning + failed + notLocal, ""},
        // An account without its password is refused, whichever way the password comes: the
        // service would run as root.
        {{"/INSTALL", ".\\nobody", ""}, "", noPassword, ""},
        {{"/INSTALL", ".\\nobody", "-"}, "\n", noPassword, ""},
        {{"/INSTALL", ".\\nobody", "-"}, "", noPassword, ""},
        {{"/INSTALL", ".\\nobody"}, "", noPassword, ""},
        // Without an account, the manager's own.
        {{"/INSTALL", "", "s3nha secreta"}, "", "", ""},
        {{"/INSTALL", "nobody", "s3nha secreta"}, "", warning, "nobody"},
        {{"/INSTALL", ".\\nobody", "-"}, "s3nha secreta\n", "", ".\\nobody"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // A label of the arguments and input, so a failing row can be told apart.
        for (const auto& a : c.args) shown += "[" + a + "]";
        shown += " <" + c.input;
        auto r = RunProgram(program_, c.args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()}, c.input);
        // An install succeeds exactly when standard error holds nothing or only the password
        // warning.
        bool installed = c.err.empty() || c.err == warning;
        EXPECT_EQ(r.ExitCode, installed ? 0 : 1) << shown;
        EXPECT_EQ(r.Err, c.err + (installed ? "Test Service: " + kDisplay + ": service installed successfully\n" : ""))
            << shown;
        if (!installed) {
            EXPECT_FALSE(Open(kName)) << shown;
            continue;
        }
        auto h = Open(kName);
        ASSERT_TRUE(h) << shown;
        EXPECT_EQ(Config(*h).ServiceStartName, c.account) << shown;
        // Each installed row is uninstalled, so the next row starts with no service.
        ASSERT_EQ(Run(program_, {"/UNINSTALL", "/SILENT"}).ExitCode, 0);
    }
}

// Every command line in the process list, as any local user may read it.
std::string ProcessList() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        // Only numeric entries under /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read.
        int fd = open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        close(fd);
        all += "\n";
    }
    return all;
}

// Runs 20 installs with the password on standard input while a second thread keeps reading every
// process's command line, looking for the password next to this test's program.
TEST_F(ServiceApplicationAccount, ThePasswordOnStandardInputNeverShowsInTheProcessList) {
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    std::string account = ".\\" + user.Name();
    // The PAM check also keeps the installing program's command line as it reads at that moment.
    std::string seenByCheck = pam_ + "/cmdline";
    // Replaces the check script: it also appends its parent's command line, the installing
    // program's, with NULs turned into spaces, before testing the password.
    testsupport::WriteFile(pam_ + "/check", "#!/bin/sh\npw=$(cat)\ntr '\\0' ' ' < /proc/$PPID/cmdline >> " +
                                                seenByCheck + "\n[ \"$pw\" = \"s3nha secreta\" ]\n");
    std::atomic<bool> done{false};
    // polls counts scans; seen counts matches, and the post-increment lets only the first match
    // fill seenIn.
    std::atomic<int> polls{0}, seen{0};
    std::string seenIn;  // the command line where it was seen first
    std::thread poller([&] {
        while (!done) {
            // Only this test's own program counts: other suites on the machine may run the
            // argument form with the same password.
            std::istringstream list(ProcessList());
            for (std::string line; std::getline(list, line);)
                if (line.find(program_) != std::string::npos &&
                    line.find("s3nha secreta") != std::string::npos && seen++ == 0)
                    seenIn = line;
            ++polls;
        }
    });
    // Even passes give "-" as the third argument and odd passes give none; both forms read the
    // password from standard input.
    for (int i = 0; i < 20; ++i) {
        // Third argument "-", or none after the account: the password is a line of standard input.
        std::vector<std::string> args = {"/INSTALL", account};
        if (i % 2 == 0) args.push_back("-");
        auto r = RunProgram(program_, args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()}, "s3nha secreta\n");
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        auto h = Open(kName);
        ASSERT_TRUE(h);
        EXPECT_EQ(Config(*h).ServiceStartName, account);
        ASSERT_EQ(Run(program_, {"/UNINSTALL", "/SILENT"}).ExitCode, 0);
    }
    done = true;
    poller.join();
    // At least one scan must have run for the zero match count to mean anything.
    EXPECT_GT(polls, 0);
    EXPECT_EQ(seen, 0) << seenIn;
    EXPECT_EQ(DatabaseBytes().find("s3nha"), std::string::npos);

    // A wrong password on standard input is refused; the argument form still works, its password
    // already overwritten when the check runs.
    auto r = RunProgram(program_, {"/INSTALL", account, "-"}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()}, "errada\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_FALSE(Open(kName));
    r = Run(program_, {"/INSTALL", account, "s3nha secreta", "/SILENT"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::string lines = ReadFile(seenByCheck);
    EXPECT_EQ(lines.find("s3nha"), std::string::npos) << lines;
    // Thirteen x's, the length of "s3nha secreta": the argument was overwritten in place with x's
    // before PAM ran; the file also holds every earlier run's command line, none with the
    // password.
    EXPECT_NE(lines.find("xxxxxxxxxxxxx"), std::string::npos) << lines;
}

// The password line is UTF-8 at both ends: a line in another encoding is refused, not checked as
// another password.
TEST_F(ServiceApplicationAccount, ThePasswordLineOnStandardInputIsUtf8) {
    // Each row is one standard-input line, its expected exit code and its expected standard error.
    struct Case {
        std::string line;
        int exitCode;
        std::string err;
    } cases[] = {
        {kUtf8Password + "\n", 0, ""},
        {"senha\xe7\n", 1,
         "Test Service: " + kDisplay +
             ": service failed on install: the password on standard input is not UTF-8 text of characters that "
             "Windows-1252 holds\n"},
        {"senha\xd0\x96\n", 1,
         "Test Service: " + kDisplay +
             ": service failed on install: the password on standard input is not UTF-8 text of characters that "
             "Windows-1252 holds\n"},
    };
    for (const auto& c : cases) {
        auto r = RunProgram(program_, {"/INSTALL", ".\\nobody", "-", "/SILENT"}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()},
                            c.line);
        EXPECT_EQ(r.ExitCode, c.exitCode) << c.line;
        EXPECT_EQ(r.Err, c.err) << c.line;
        EXPECT_EQ(static_cast<bool>(Open(kName)), c.exitCode == 0) << c.line;
        // The result is ignored: rows that failed installed nothing to remove.
        Run(program_, {"/UNINSTALL", "/SILENT"});
    }
}

TEST_F(ServiceApplicationAccount, OnATerminalThePasswordIsAskedForWithoutEcho) {
    int terminal = -1;
    // The child runs with a pseudo-terminal as its controlling terminal; the parent reads and
    // writes the other end through terminal.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QVPONTRA2_SERVICE_DB", db.Folder().c_str(), 1);
        // No password argument after the account, so the program asks at the terminal; _exit(127)
        // ends the child if exec fails.
        execl(program_.c_str(), program_.c_str(), "/INSTALL", ".\\nobody", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Everything the terminal shows, until the program ends.
    std::string shown;
    // Appends terminal output until the text appears; returns false on a 10-second poll timeout,
    // end of file or a read error.
    auto readUntil = [&](const std::string& text) {
        char buf[256];
        while (shown.find(text) == std::string::npos) {
            pollfd p{terminal, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t n = read(terminal, buf, sizeof buf);
            if (n <= 0) return false;
            shown.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(readUntil("Password of .\\nobody: ")) << shown;
    const std::string typed = kUtf8Password + "\n";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The text is never printed, so this reads until the terminal reports end or error once the
    // program has closed it.
    readUntil("never shown");  // to the end
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    // The typed password was not echoed back to the terminal.
    EXPECT_EQ(shown.find("senha"), std::string::npos) << shown;
    auto h = Open(kName);
    ASSERT_TRUE(h);
    EXPECT_EQ(Config(*h).ServiceStartName, ".\\nobody");
}

}  // namespace
