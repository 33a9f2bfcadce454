/*
 * Exercises the service manager end to end against a scratch service database, with one gtest
 * fixture shared by every case. Cases register services through TServiceManager, open
 * TServiceHandle objects, and check what Start, Control, Delete and the query calls return,
 * together with the errno each failure sets. Some cases write the servicedb manager and report
 * files directly to stand for a given process. Test service programs from db.AddProgram append
 * "start <euid>" and "stop" lines to a marker file, so a case can see what the service process
 * did. Cases that start a program stop it again before they end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceManager.h"
#include "support/ServiceSupport.h"

using testsupport::Reaches;
using testsupport::ReadFile;
using testsupport::WaitUntil;
using servicedb::FoldName;

namespace {

// Each case gets a fresh testsupport::ServiceDatabase in db and a markers folder inside it; the
// manager is opened on demand and never kept in the fixture.
class Services : public ::testing::Test {
protected:
    Services() {
        markers_ = db.Path("markers/");
        std::filesystem::create_directory(markers_);
        // The mode is set after creation so the process umask cannot narrow it, letting any
        // started service program write its marker here.
        chmod(markers_.c_str(), 0777);
    }

    // Every call opens a new manager with full access; on failure the errno is printed and a null
    // pointer is returned, so callers must check it.
    std::unique_ptr<TServiceManager> Manager() {
        auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        EXPECT_TRUE(m) << errno;
        return m;
    }

    std::unique_ptr<TServiceHandle> Create(const std::string& name, const std::string& display,
                                           const std::string& path,
                                           uint32_t startType = SERVICE_DEMAND_START) {
        // Always an own-process, normal-error-control service with an empty account and password;
        // only the start type varies.
        auto h = Manager()->CreateService(name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                          startType, SERVICE_ERROR_NORMAL, path, "", "");
        EXPECT_TRUE(h) << name << ": " << errno;
        return h;
    }

    // A test service program registered under name; settings add to or replace the defaults.
    std::unique_ptr<TServiceHandle> CreateProgram(const std::string& name,
                                                  std::map<std::string, std::string> settings = {},
                                                  uint32_t startType = SERVICE_DEMAND_START) {
        // emplace leaves a key the caller already gave untouched, which is how caller settings
        // replace these defaults.
        settings.emplace("Name", name);
        settings.emplace("DisplayName", "Display " + name);
        settings.emplace("Marker", Marker(name));
        // The display name passed to the manager matches the DisplayName setting, so the program
        // and the record agree unless a caller overrides it.
        return Create(name, "Display " + name, db.AddProgram(name, settings), startType);
    }

    // Marker files sit directly in the markers folder, one per service name.
    std::string Marker(const std::string& name) const { return markers_ + name; }

    static TServiceStatus Status(TServiceHandle& h) { return testsupport::StatusOf(h); }

    // Reads the record's raw config file, for checks on its exact stored text.
    static std::string Config(const std::string& folder) { return ReadFile(folder + "/config"); }

    testsupport::ServiceDatabase db;
    std::string markers_;
};

TEST_F(Services, RecordKeepsTheRegistrationExactly) {
    // The path holds spaces, non-ASCII bytes, a percent sign and quotes, to show each kept byte
    // for byte.
    std::string path = "/opt/Pasta A\xe7\xe3o/100%/QVPontra2Service \"-x\"";
    auto h = Create("QVPontra2Service_Loja1", "QVPontra2 Service - Loja1", path, SERVICE_AUTO_START);
    ASSERT_TRUE(h);
    // The record folder is named by the key name with its case folded to upper case.
    std::string folder = db.Folder() + "/QVPONTRA2SERVICE_LOJA1";
    // Only the text from the Name line on is compared; the stored binary path writes the percent
    // sign as %25, while the numeric fields are stored as plain integers.
    EXPECT_EQ(Config(folder).substr(Config(folder).find("\nName=")),
              "\nName=QVPontra2Service_Loja1\nDisplayName=QVPontra2 Service - Loja1\n"
              "BinaryPath=/opt/Pasta A\xe7\xe3o/100%25/QVPontra2Service \"-x\"\nType=16\nStartType=2\n"
              "ErrorControl=1\nAccount=\n");
    // A fresh record has no process and no exit code, and its manager file holds exactly these
    // fields in this order.
    EXPECT_EQ(ReadFile(folder + "/manager"),
              "State=1\nProcessId=0\nProcessStartTime=0\nSession=0\nUid=0\nWaitHint=0\nExitCode=0\n"
              "ExitByManager=0\nReason=\n");

    // The configuration comes back in two calls: the size first, then exactly that much room.
    auto opened =
        Manager()->OpenService("qvpontra2service_LOJA1", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
    ASSERT_TRUE(opened);
    TServiceConfig config;
    size_t needed = 0;
    // With room 0 the call fails with ENOBUFS and still sets needed to the full size.
    EXPECT_FALSE(opened->QueryConfig(0, config, needed));
    EXPECT_EQ(errno, ENOBUFS);
    // One byte short of needed still fails, so needed is the exact minimum, not a rounded figure.
    EXPECT_FALSE(opened->QueryConfig(needed - 1, config, needed));
    ASSERT_TRUE(opened->QueryConfig(needed, config, needed));
    // The path returned is the original one, with %25 turned back into a percent sign.
    EXPECT_EQ(config.BinaryPath, path);
    EXPECT_EQ(config.DisplayName, "QVPontra2 Service - Loja1");
    EXPECT_EQ(config.ServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(config.StartType, SERVICE_AUTO_START);
    EXPECT_EQ(config.ErrorControl, SERVICE_ERROR_NORMAL);
    EXPECT_EQ(config.ServiceStartName, "");
    EXPECT_EQ(Status(*opened).CurrentState, SERVICE_STOPPED);
    // ServiceName returns the name as registered, not the differently cased name used to open it.
    EXPECT_EQ(opened->ServiceName(), "QVPontra2Service_Loja1");
}

TEST_F(Services, KeyNamesCompareWithoutRegardToCase) {
    ASSERT_TRUE(Create("Servi\xe7o_a", "Um", "/bin/x"));
    auto m = Manager();
    // The lookup matches the upper-case form of the name, including its non-ASCII byte.
    EXPECT_TRUE(m->OpenService("SERVI\xc7O_A", SERVICE_QUERY_STATUS));
    // Creating a name that folds to an existing key fails with EEXIST, not a second record.
    EXPECT_FALSE(m->CreateService("SERVI\xc7O_A", "Dois", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/x", "", ""));
    EXPECT_EQ(errno, EEXIST);
    // Display names are unique too, and may not repeat another service's key name.
    for (const char* display : {"UM", "servi\xe7o_A"}) {
        EXPECT_FALSE(m->CreateService("Outro", display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/x", "", ""));
        EXPECT_EQ(errno, EEXIST) << display;
    }
    // A plain ASCII letter in place of the non-ASCII byte is a different name, so folding changes
    // case only.
    EXPECT_FALSE(m->OpenService("Servico_a", SERVICE_QUERY_STATUS));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Services, InvalidNamesAreRefused) {
    auto m = Manager();
    // Empty, slash, backslash, newline and 257-byte names are each refused by both create and
    // open.
    for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\\b"),
                                    std::string("a\nb"), std::string(257, 'k')}) {
        EXPECT_FALSE(m->CreateService(name, "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/x", "", ""));
        // A name over the limit says so.
        EXPECT_EQ(errno, name.size() > MaxServiceNameLength ? ENAMETOOLONG : EINVAL) << name;
        EXPECT_FALSE(m->OpenService(name, SERVICE_QUERY_STATUS));
    }
    // The longest names still make a record, and an empty display name is the key name.
    std::string longest(256, 'k'), other = std::string(255, 'k') + "\xe9";
    ASSERT_TRUE(Create(longest, "", "/bin/x"));
    ASSERT_TRUE(Create(other, "", "/bin/y"));
    TServiceConfig config;
    size_t needed = 0;
    // The upper-case form of the last byte still finds the second record, and its display name is
    // the key name as created.
    auto h = m->OpenService(std::string(255, 'K') + "\xc9", SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(h);
    // SIZE_MAX as room skips the size step when the exact size is not needed.
    ASSERT_TRUE(h->QueryConfig(SIZE_MAX, config, needed));
    EXPECT_EQ(config.BinaryPath, "/bin/y");
    EXPECT_EQ(config.DisplayName, other);
}

TEST_F(Services, NameLookUpsNeedRoomForTheTerminatingZero) {
    std::string key254(254, 'a'), key255(255, 'b');
    ASSERT_TRUE(Create(key254, "Curto", "/bin/x"));
    ASSERT_TRUE(Create(key255, "Longo", "/bin/x"));
    auto m = TServiceManager::Open("", SC_MANAGER_CONNECT);
    ASSERT_TRUE(m);
    std::string name;
    size_t length = 0;
    // Room counts the terminating zero: a 254-byte key fits in 255, and length gives the name's
    // length without that zero.
    ASSERT_TRUE(m->GetServiceKeyName("CURTO", 255, name, length));
    EXPECT_EQ(name, key254);
    EXPECT_EQ(length, 254u);
    name.clear();
    // A 255-byte key in 255 of room fails with ENOBUFS, reports length 255 and leaves name empty.
    EXPECT_FALSE(m->GetServiceKeyName("Longo", 255, name, length));
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(name, "");
    ASSERT_TRUE(m->GetServiceKeyName("Longo", 256, name, length));
    EXPECT_EQ(name, key255);
    // Display-name lookup by key name is also case-insensitive and takes the same room rule.
    ASSERT_TRUE(m->GetServiceDisplayName(std::string(254, 'A'), 255, name, length));
    EXPECT_EQ(name, "Curto");
    // An unknown name fails with ENOENT in both directions.
    EXPECT_FALSE(m->GetServiceKeyName("Nenhum", 255, name, length));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(m->GetServiceDisplayName("Nenhum", 255, name, length));
    EXPECT_EQ(errno, ENOENT);
}

// Looked up and queried once, then replaced: what was read before never answers for the new record.
TEST_F(Services, LookUpsAndConfigurationFollowReplacedRecords) {
    auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    // Each call opens a new handle and queries again, so nothing read earlier is reused.
    auto config = [&](const std::string& name) {
        TServiceConfig c;
        size_t needed = 0;
        auto h = m->OpenService(name, SERVICE_QUERY_CONFIG);
        EXPECT_TRUE(h && h->QueryConfig(SIZE_MAX, c, needed)) << name;
        return c;
    };
    auto keyOf = [&](const std::string& display) {
        std::string key;
        size_t length = 0;
        // A failed lookup returns "<errno>", so one string comparison shows both the key and the
        // error.
        return m->GetServiceKeyName(display, 256, key, length) ? key : "<" + std::to_string(errno) + ">";
    };
    ASSERT_TRUE(Create("Primeiro", "Loja", "/opt/a/QVPontra2Service"));
    ASSERT_TRUE(Create("Segundo", "Matriz", "/opt/b/QVPontra2Service"));
    EXPECT_EQ(keyOf("Loja"), "Primeiro");
    EXPECT_EQ(config("Primeiro").BinaryPath, "/opt/a/QVPontra2Service");
    // The same key name again, with another path and display name, in the same second.
    {
        // The handle goes out of scope before the same key name is created again.
        auto first = m->OpenService("Primeiro", SERVICE_ALL_ACCESS);
        ASSERT_TRUE(first && first->Delete());
    }
    ASSERT_TRUE(Create("Primeiro", "Filial", "/opt/c/QVPontra2Service"));
    EXPECT_EQ(config("Primeiro").BinaryPath, "/opt/c/QVPontra2Service");
    // The old display name no longer resolves once its record is deleted and recreated under
    // another display name.
    EXPECT_EQ(keyOf("Loja"), "<" + std::to_string(ENOENT) + ">");
    EXPECT_EQ(keyOf("Filial"), "Primeiro");
    // The display name moves to another record.
    {
        auto first = m->OpenService("Primeiro", SERVICE_ALL_ACCESS);
        ASSERT_TRUE(first && first->Delete());
    }
    ASSERT_TRUE(Create("Terceiro", "Filial", "/opt/d/QVPontra2Service"));
    // A display name freed by a deleted record can be taken by a new key name.
    EXPECT_EQ(keyOf("Filial"), "Terceiro");
    EXPECT_EQ(keyOf("Matriz"), "Segundo");
}

TEST_F(Services, EnumerationFiltersSortsAndStopsAtTheBuffer) {
    auto running = CreateProgram("b_running");
    ASSERT_TRUE(running);
    ASSERT_TRUE(Create("C_stopped", "Parado", "/bin/x"));
    ASSERT_TRUE(Create("a_stopped", "Outro parado", "/bin/x"));
    ASSERT_TRUE(running->Start());
    ASSERT_TRUE(Reaches(*running, SERVICE_RUNNING));
    auto m = Manager();
    std::vector<TServiceEntry> entries;
    size_t needed = 0;
    auto names = [&] {
        std::string s;
        for (const auto& e : entries) s += e.ServiceName + ",";
        return s;
    };
    // SIZE_MAX as room returns every entry; the order is by key name without regard to case, so
    // C_stopped sorts after b_running.
    ASSERT_TRUE(m->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, SIZE_MAX, entries, needed));
    EXPECT_EQ(names(), "a_stopped,b_running,C_stopped,");
    EXPECT_EQ(entries[1].DisplayName, "Display b_running");
    EXPECT_EQ(entries[1].Status.CurrentState, SERVICE_RUNNING);
    // SERVICE_ACTIVE keeps only the running service, and SERVICE_INACTIVE only the stopped ones.
    ASSERT_TRUE(m->EnumServicesStatus(SERVICE_WIN32, SERVICE_ACTIVE, SIZE_MAX, entries, needed));
    EXPECT_EQ(names(), "b_running,");
    ASSERT_TRUE(m->EnumServicesStatus(SERVICE_WIN32, SERVICE_INACTIVE, SIZE_MAX, entries, needed));
    EXPECT_EQ(names(), "a_stopped,C_stopped,");
    // No registered service has the interactive type, so this filter returns nothing.
    ASSERT_TRUE(
        m->EnumServicesStatus(SERVICE_INTERACTIVE_PROCESS, SERVICE_STATE_ALL, SIZE_MAX, entries, needed));
    EXPECT_EQ(names(), "");
    // 36 bytes per entry and both names with their zeros: room for the first one only.
    size_t first = 36 + 10 + 13;
    // 69 bytes of room hold the first entry (59) but not the second (36 + 10 + 18 = 64 more), so
    // the call fails yet fills the first entry.
    EXPECT_FALSE(m->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, first + 10, entries, needed));
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(names(), "a_stopped,");
    // needed covers only the entries that did not fit: b_running with its 18-byte display name,
    // then C_stopped with "Parado" at 7 bytes.
    EXPECT_EQ(needed, (36 + 10 + 18) + (36 + 10 + 7));
    auto reader = TServiceManager::Open("", SC_MANAGER_CONNECT);
    // A manager opened with connect access alone may not enumerate.
    EXPECT_FALSE(reader->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, SIZE_MAX, entries, needed));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(testsupport::Stops(*running));
}

TEST_F(Services, StartLaunchesTheProgramDetachedAndStopEndsIt) {
    auto h = CreateProgram("Detached");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    TServiceStatus s = Status(*h);
    EXPECT_EQ(s.ControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(s.CheckPoint, 0u);
    // The running process is inspected through /proc under the process id the status reports.
    std::string proc = "/proc/" + std::to_string(s.ProcessId);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"})
        EXPECT_EQ(std::filesystem::read_symlink(proc + fd), "/dev/null");
    // The service runs in a session other than the test's, so it is not bound to the caller's
    // terminal or process group.
    EXPECT_NE(getsid(static_cast<pid_t>(s.ProcessId)), getsid(0));
    std::string environment = ReadFile(proc + "/environ");
    // The trailing zero makes the match cover the whole value, so a longer folder name would not
    // pass.
    EXPECT_NE(environment.find(std::string("QVPONTRA2_SERVICE_DB=") + db.Folder() + '\0'), std::string::npos);
    // The service process runs with the caller's effective user id, which it writes to its marker.
    EXPECT_EQ(ReadFile(Marker("Detached")), "start " + std::to_string(geteuid()) + "\n");

    TServiceStatus answer;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, answer));
    // Either state may come back, depending on how quickly the process ends.
    EXPECT_TRUE(answer.CurrentState == SERVICE_STOP_PENDING || answer.CurrentState == SERVICE_STOPPED);
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    EXPECT_EQ(Status(*h).Win32ExitCode, 0u);
    EXPECT_EQ(Status(*h).ProcessId, 0u);
    EXPECT_EQ(ReadFile(Marker("Detached")), "start " + std::to_string(geteuid()) + "\nstop\n");
    // The process itself goes away, not just the recorded state.
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(proc); }));
}

// A service sees the proxy and the trust store that logins see: those the system environment file
// sets, read at each start, and nothing else of that file.
TEST_F(Services, AServiceGetsTheProxyAndTrustVariablesOfTheSystemEnvironmentFile) {
    const std::string file = db.Path("environment");
    // The manager reads this file instead of the system one until it is reset at the end.
    TServiceManager::SetEnvironmentFile(file);
    // The file mixes export, double and single quotes, leading spaces, a trailing comment and
    // disallowed names, to show what the parser keeps.
    testsupport::WriteFile(file,
                           "# the company's proxy\n"
                           "export https_proxy=\"http://10.0.0.1:3128\"\n"
                           "HTTP_PROXY='http://10.0.0.2:3128'\n"
                           "  no_proxy=localhost,127.0.0.1   # the broker is local\n"
                           "SSL_CERT_FILE=/etc/qv/ca.pem\n"
                           "PATH=/tmp/elsewhere\n"
                           "LD_PRELOAD=/tmp/x.so\n"
                           "bad name=1\n");
    auto h = CreateProgram("Proxied");
    ASSERT_TRUE(h);
    // Each call starts and stops the service, so the environment is read at a fresh start each
    // time.
    auto environment = [&] {
        EXPECT_TRUE(h->Start());
        EXPECT_TRUE(Reaches(*h, SERVICE_RUNNING));
        std::string bytes = ReadFile("/proc/" + std::to_string(Status(*h).ProcessId) + "/environ");
        TServiceStatus s;
        EXPECT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
        EXPECT_TRUE(Reaches(*h, SERVICE_STOPPED));
        std::set<std::string> entries;
        // /proc environ is a run of NUL-terminated entries; each is split out into the set.
        for (size_t pos = 0, end; (end = bytes.find('\0', pos)) != std::string::npos; pos = end + 1)
            entries.insert(bytes.substr(pos, end - pos));
        return entries;
    };
    auto entries = environment();
    // Quotes and trailing comments are stripped, and PATH takes the fixed system value, not the
    // one in the file.
    for (const char* expected : {"https_proxy=http://10.0.0.1:3128", "HTTP_PROXY=http://10.0.0.2:3128",
                                 "no_proxy=localhost,127.0.0.1", "SSL_CERT_FILE=/etc/qv/ca.pem",
                                 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"})
        EXPECT_EQ(entries.count(expected), 1u) << expected;
    // LD_PRELOAD and a name with a space must not reach the service.
    for (const auto& e : entries) {
        EXPECT_NE(e.rfind("LD_PRELOAD=", 0), 0u) << e;
        EXPECT_NE(e.rfind("bad name", 0), 0u) << e;
    }
    // A restart takes a changed file; a file that is gone sets nothing.
    testsupport::WriteFile(file, "SSL_CERT_DIR=/etc/qv/certs\n");
    // A changed file is read again at the next start, and variables no longer in it are gone.
    entries = environment();
    EXPECT_EQ(entries.count("SSL_CERT_DIR=/etc/qv/certs"), 1u);
    EXPECT_EQ(entries.count("SSL_CERT_FILE=/etc/qv/ca.pem"), 0u);
    std::filesystem::remove(file);
    entries = environment();
    // With the file removed no variable naming a proxy in any case is set; FoldName lets one
    // search cover both cases.
    for (const auto& e : entries) EXPECT_EQ(FoldName(e).find("PROXY"), std::string::npos) << e;
    // An empty path is passed so later cases do not read this file.
    TServiceManager::SetEnvironmentFile("");
}

TEST_F(Services, StopPendingLastsAsLongAsTheStopHandler) {
    auto h = CreateProgram("SlowStop", {{"StopDelay", "1500"}});
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    TServiceStatus answer;
    // The program's stop handler takes 1500 ms, so the stop call returns while it still runs.
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, answer));
    EXPECT_EQ(answer.CurrentState, SERVICE_STOP_PENDING);
    // A pending stop reports a 5000 ms wait hint, checkpoint 1 and no accepted controls.
    EXPECT_EQ(answer.WaitHint, 5000u);
    EXPECT_EQ(answer.CheckPoint, 1u);
    EXPECT_EQ(answer.ControlsAccepted, 0u);
    // A second stop while pending reaches the process too, and the service stops once.
    TServiceStatus again;
    EXPECT_TRUE(h->Control(SERVICE_CONTROL_STOP, again));
    EXPECT_EQ(again.CurrentState, SERVICE_STOP_PENDING);
    // While the handler still runs the marker has no stop line; after the service stops it has
    // exactly one.
    EXPECT_EQ(ReadFile(Marker("SlowStop")).find("stop"), std::string::npos);
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    EXPECT_EQ(ReadFile(Marker("SlowStop")), "start " + std::to_string(geteuid()) + "\nstop\n");
}

TEST_F(Services, RefusedStartsAndControls) {
    auto h = CreateProgram("Twice");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    // The second start comes before the service reaches running and is refused with EALREADY.
    EXPECT_FALSE(h->Start());
    EXPECT_EQ(errno, EALREADY);
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    TServiceStatus s;
    // An unsupported control fails with EOPNOTSUPP but still fills in the current status.
    EXPECT_FALSE(h->Control(SERVICE_CONTROL_PAUSE, s));
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(s.CurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    s = TServiceStatus();
    // Stopping a stopped service fails with ESRCH and reports the stopped state.
    EXPECT_FALSE(h->Control(SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);

    auto disabled =
        Create("Disabled", "", db.AddProgram("Disabled", {{"Name", "Disabled"}}), SERVICE_DISABLED);
    // A disabled service refuses to start with EPERM.
    EXPECT_FALSE(disabled->Start());
    EXPECT_EQ(errno, EPERM);
    auto missing = Create("Missing", "", db.Path("nowhere/QVPontra2Service"));
    ASSERT_TRUE(missing);
    // A missing program fails the start with ENOENT and leaves the service stopped.
    EXPECT_FALSE(missing->Start());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Status(*missing).CurrentState, SERVICE_STOPPED);
    // A program that ends without connecting as the service.
    auto notService = Create("NotAService", "", "/bin/true");
    ASSERT_TRUE(notService);
    // /bin/true exits without connecting as the service, which Start reports as ECONNABORTED.
    EXPECT_FALSE(notService->Start());
    EXPECT_EQ(errno, ECONNABORTED);
    EXPECT_EQ(Status(*notService).CurrentState, SERVICE_STOPPED);

    // A handle with query-status access alone is refused start, control and delete with EACCES.
    auto reader = TServiceManager::Open("", SC_MANAGER_CONNECT)->OpenService("Twice", SERVICE_QUERY_STATUS);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->Start());
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(reader->Control(SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(reader->Delete());
    EXPECT_EQ(errno, EACCES);
}

TEST_F(Services, AProgramStartedByHandDoesNotRunAsTheService) {
    std::string program = db.AddProgram("ByHand", {{"Name", "ByHand"}, {"Marker", Marker("ByHand")}});
    ASSERT_TRUE(Create("ByHand", "", program));
    // Run outside the manager, even with the database variable set, the program takes the
    // command-line path instead of running as the service.
    auto r = testsupport::RunProgram(program, {}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Err, "usage: QVPontra2Service /INSTALL [ACCOUNT -] [/SILENT] | /UNINSTALL [SERVICE] [/SILENT]\n");
    // It writes no marker, so it never ran its start handler.
    EXPECT_FALSE(std::filesystem::exists(Marker("ByHand")));
}

TEST_F(Services, AKilledServiceReadsStoppedAndStartsAgain) {
    auto h = CreateProgram("Killed");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    uint32_t pid = Status(*h).ProcessId;
    // Killed without a chance to report, the service must be read as stopped from the process
    // having gone.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    TServiceStatus s = Status(*h);
    // An unexpected end is recorded as ECONNABORTED with no process id.
    EXPECT_EQ(s.Win32ExitCode, static_cast<uint32_t>(ECONNABORTED));
    EXPECT_EQ(s.ProcessId, 0u);
    TServiceStatus refused;
    EXPECT_FALSE(h->Control(SERVICE_CONTROL_STOP, refused));
    EXPECT_EQ(errno, ESRCH);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    // A new start runs a new process.
    EXPECT_NE(Status(*h).ProcessId, pid);
    EXPECT_TRUE(testsupport::Stops(*h));
}

TEST_F(Services, AProcessIdTakenByAnotherProcessReadsStopped) {
    auto h = Create("Reused", "", "/bin/x");
    ASSERT_TRUE(h);
    servicedb::TManagerFields m;
    m.State = SERVICE_START_PENDING;
    // Uses the test runner's own process, which is alive but is recorded with the wrong start
    // time.
    m.ProcessId = static_cast<uint32_t>(getpid());  // alive, but started at another time
    servicedb::TProcessInfo self;
    ASSERT_TRUE(servicedb::ReadProcess(m.ProcessId, self));
    // A start time one off means a different process, so the status reads stopped with
    // ECONNABORTED.
    m.ProcessStartTime = self.StartTime + 1;
    m.Session = self.Session;
    m.Uid = self.Uid;
    ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "REUSED", m));
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(Status(*h).Win32ExitCode, static_cast<uint32_t>(ECONNABORTED));
    // With the exact start time restored, the recorded start-pending state stands.
    m.ProcessStartTime -= 1;
    ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "REUSED", m));
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_START_PENDING);
    // A report carrying the same id and start time moves the state to running.
    servicedb::TReport report;
    report.ProcessId = m.ProcessId;
    report.ProcessStartTime = m.ProcessStartTime;
    report.State = SERVICE_RUNNING;
    ASSERT_TRUE(servicedb::WriteReport(db.Folder(), "REUSED", report));
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_RUNNING);
    // Another session or user is another process.
    for (auto change : {&servicedb::TManagerFields::Session, &servicedb::TManagerFields::Uid}) {
        servicedb::TManagerFields other = m;
        other.*change += 1;
        ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "REUSED", other));
        EXPECT_EQ(Status(*h).CurrentState, SERVICE_STOPPED);
    }
    // Clears the record so it no longer names the test runner's process.
    ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "REUSED", servicedb::TManagerFields()));
}

// A report counts only with both the recorded process id and its start time, and only as a
// file of its own: never through a link, even to a valid report.
TEST_F(Services, AReportCountsOnlyAsTheRecordedProcesssOwnFile) {
    auto h = Create("Reported", "", "/bin/x");
    ASSERT_TRUE(h);
    servicedb::TProcessInfo self;
    ASSERT_TRUE(servicedb::ReadProcess(static_cast<uint32_t>(getpid()), self));
    servicedb::TManagerFields m;
    m.State = SERVICE_START_PENDING;
    m.ProcessId = static_cast<uint32_t>(getpid());
    m.ProcessStartTime = self.StartTime;
    m.Session = self.Session;
    m.Uid = self.Uid;
    ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "REPORTED", m));
    servicedb::TReport report;
    report.ProcessId = m.ProcessId;
    // A report whose start time is one off is ignored, leaving the manager's start-pending state.
    report.ProcessStartTime = m.ProcessStartTime + 1;
    report.State = SERVICE_RUNNING;
    ASSERT_TRUE(servicedb::WriteReport(db.Folder(), "REPORTED", report));
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_START_PENDING);
    report.ProcessStartTime = m.ProcessStartTime;
    ASSERT_TRUE(servicedb::WriteReport(db.Folder(), "REPORTED", report));
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_RUNNING);
    const std::string folder = db.Folder() + "/REPORTED/status/";
    // The valid report is moved aside and reached through a symbolic link under its old name; it
    // is then ignored.
    ASSERT_EQ(rename((folder + "report").c_str(), (folder + "report.real").c_str()), 0);
    ASSERT_EQ(symlink("report.real", (folder + "report").c_str()), 0);
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_START_PENDING);
    // Clears the record so it no longer names the test runner's process.
    ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "REPORTED", servicedb::TManagerFields()));
}

// The signal goes only to the recorded process, checked also when a handle on it was obtained.
TEST_F(Services, SignallingChecksTheProcessThroughItsHandle) {
    pid_t child = fork();
    if (child == 0) {
        // The child becomes a long sleep so it stays alive throughout; 127 is its exit code only
        // if exec fails.
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    servicedb::TProcessInfo info;
    // The child's start time, session and uid are read once it is visible to ReadProcess.
    ASSERT_TRUE(WaitUntil([&] { return servicedb::ReadProcess(static_cast<uint32_t>(child), info); }));
    servicedb::TManagerFields recorded;
    recorded.ProcessId = static_cast<uint32_t>(child);
    recorded.ProcessStartTime = info.StartTime;
    recorded.Session = info.Session;
    recorded.Uid = info.Uid;
    const std::vector<std::function<void(servicedb::TManagerFields&)>> others = {
        [](servicedb::TManagerFields& f) { f.ProcessStartTime += 1; },
        [](servicedb::TManagerFields& f) { f.Session += 1; },
        [](servicedb::TManagerFields& f) { f.Uid += 1; },
    };
    // Changing any one of start time, session or uid makes the signal fail with ESRCH.
    for (size_t i = 0; i < others.size(); ++i) {
        servicedb::TManagerFields other = recorded;
        others[i](other);
        EXPECT_FALSE(servicedb::SignalRecordedProcess(other, SIGTERM)) << i;
        EXPECT_EQ(errno, ESRCH) << i;
    }
    // After a pause the child must still be alive, so none of those calls reached it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
    // Only the exact recorded fields deliver the signal, and the child ends by SIGTERM.
    EXPECT_TRUE(servicedb::SignalRecordedProcess(recorded, SIGTERM));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(Services, DeleteRemovesTheServiceOnceStopped) {
    auto stopped = Create("Gone", "", "/bin/x");
    ASSERT_TRUE(stopped);
    // A stopped service is removed at once, folder and all.
    ASSERT_TRUE(stopped->Delete());
    EXPECT_FALSE(std::filesystem::exists(db.Folder() + "/GONE"));
    EXPECT_FALSE(Manager()->OpenService("Gone", SERVICE_QUERY_STATUS));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Status(*stopped).CurrentState, SERVICE_STOPPED);  // an old handle reads it stopped
    // The old handle can still query, but a second delete fails with EIDRM.
    EXPECT_FALSE(stopped->Delete());
    EXPECT_EQ(errno, EIDRM);

    auto h = CreateProgram("Removed");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    // Deleting a running service succeeds but only marks it; the record stays while the process
    // runs.
    ASSERT_TRUE(h->Delete());
    EXPECT_FALSE(h->Delete());
    EXPECT_EQ(errno, EIDRM);
    auto m = Manager();
    // The marked service can still be opened, yet its name cannot be created again; both report
    // EIDRM.
    EXPECT_TRUE(m->OpenService("Removed", SERVICE_QUERY_STATUS));
    EXPECT_FALSE(m->CreateService("Removed", "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/x", "", ""));
    EXPECT_EQ(errno, EIDRM);
    TServiceStatus s;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    // Once the process stops, the record folder is removed.
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(db.Folder() + "/REMOVED"); }));
    EXPECT_FALSE(m->OpenService("Removed", SERVICE_QUERY_STATUS));
    // A start through the old handle fails with EIDRM, and the name is then free for a new
    // service.
    EXPECT_FALSE(h->Start());
    EXPECT_EQ(errno, EIDRM);
    EXPECT_TRUE(Create("Removed", "", "/bin/x"));
}

TEST_F(Services, ConcurrentChangesLeaveWholeRecords) {
    // Many creators of one name: exactly one wins.
    std::atomic<int> wins{0}, taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
            // Each thread opens its own manager; a failed create counts as a loss only when errno
            // is EEXIST, so any other error makes the two counts add up to less than 8.
            auto h = m->CreateService("Same", "Same " + std::to_string(i), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      "/bin/path" + std::to_string(i), "", "");
            (h ? wins : taken) += (h || errno == EEXIST) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(taken, 7);

    // Creators and deleters of many names at once, and two starters of one service.
    auto shared = CreateProgram("Shared");
    ASSERT_TRUE(shared);
    std::atomic<int> started{0}, refused{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
            for (int i = 0; i < 12; ++i) {
                std::string name = "Svc" + std::to_string(t) + "_" + std::to_string(i);
                auto h = m->CreateService(name, "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/" + name, "", "");
                ASSERT_TRUE(h);
                // Items 0, 3, 6 and 9 of each thread are deleted again, leaving 8 of 12.
                if (i % 3 == 0) {
                    ASSERT_TRUE(h->Delete());
                }
            }
        });
    }
    // Two threads start the same service at once; exactly one start succeeds and the other sees
    // EALREADY.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            auto h = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS)->OpenService("Shared", SERVICE_START);
            if (h->Start())
                ++started;
            else if (errno == EALREADY)
                ++refused;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(testsupport::Stops(*shared));
    std::vector<TServiceEntry> entries;
    size_t needed = 0;
    ASSERT_TRUE(Manager()->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, SIZE_MAX, entries, needed));
    // Expected entries: Same, Shared, and 8 left by each of 4 threads, 34 in all; each must have a
    // readable config, and the database folder is then checked for leftover dot-named folders.
    EXPECT_EQ(entries.size(), 1u + 1u + 4u * 8u);
    for (const auto& e : entries) {
        servicedb::TRecordConfig c;
        ASSERT_TRUE(servicedb::ReadConfig(db.Folder(), servicedb::FolderName(e.ServiceName), c))
            << e.ServiceName;
        // A Svc record's path must match its own name, so no record holds another's config.
        if (e.ServiceName.rfind("Svc", 0) == 0) {
            EXPECT_EQ(c.BinaryPath, "/bin/" + e.ServiceName);
        }
    }
    // No work folder is left; the lock file stays.
    for (const auto& entry : std::filesystem::directory_iterator(db.Folder()))
        EXPECT_TRUE(entry.path().filename() == ".lock" || entry.path().filename().string()[0] != '.')
            << entry.path();
}

TEST_F(Services, StartAutomaticServicesStartsOnlyTheAutomaticOnes) {
    auto automatic = CreateProgram("Auto", {}, SERVICE_AUTO_START);
    ASSERT_TRUE(automatic);
    auto manual = CreateProgram("Manual", {}, SERVICE_DEMAND_START);
    ASSERT_TRUE(manual);
    std::string errors;
    // Returns true and leaves errors empty when every automatic service starts.
    EXPECT_TRUE(StartAutomaticServices(errors));
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(Reaches(*automatic, SERVICE_RUNNING));
    // A demand-start service is not started.
    EXPECT_EQ(Status(*manual).CurrentState, SERVICE_STOPPED);
    // Running ones are left alone; one that cannot start is told.
    Create("Broken", "", db.Path("nowhere/x"), SERVICE_AUTO_START);
    EXPECT_FALSE(StartAutomaticServices(errors));
    EXPECT_EQ(errors, "Broken: the program " + db.Path("nowhere/x") +
                          " could not be started: No such file or directory\n");
    EXPECT_TRUE(testsupport::Stops(*automatic));
}

// A service that fails in its start-up and whose process is slow to end: start-auto tells it
// once that process has ended, so the state it leaves is stopped and a start is taken.
TEST_F(Services, StartAutomaticServicesWaitsForAFailedServiceToEnd) {
    std::string gate = db.Path("gate");
    // A named pipe holds the service process until the test writes to it.
    ASSERT_EQ(mkfifo(gate.c_str(), 0666), 0);
    // The program's start fails, then it waits on the pipe before it exits.
    auto h = CreateProgram("Slow", {{"Start", "false"}, {"ExitGate", gate}}, SERVICE_AUTO_START);
    ASSERT_TRUE(h);
    // Runs on its own thread, since it must not return while the process is held.
    auto run = std::async(std::launch::async, [&] {
        std::string errors;
        bool ok = StartAutomaticServices(errors);
        return std::make_tuple(ok, errors, Status(*h).CurrentState);
    });
    // Said stopped, its process held; start-auto is given a moment to return too early.
    ASSERT_TRUE(WaitUntil([&] { return Status(*h).CurrentState == SERVICE_STOP_PENDING; }));
    // Gives StartAutomaticServices a second in which an early return would be caught.
    run.wait_for(std::chrono::seconds(1));
    // Opening the pipe for writing waits for the service's reader, then lets the process exit.
    std::ofstream(gate) << "x";
    auto [ok, errors, state] = run.get();
    EXPECT_FALSE(ok);
    // The start fails with the ECONNABORTED text, and the status read just after the call returns
    // is stopped.
    EXPECT_EQ(errors, "Slow: the service did not start: " + ServiceErrorText(ECONNABORTED) + "\n");
    EXPECT_EQ(state, SERVICE_STOPPED);
}

// Runs body in a child process as the user nobody; the child's exit code is the number of failed checks.
int AsNobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group is set before the user, since after giving up the user id the group can no
        // longer change; 100 marks that failure.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // Running the body in a child keeps its user and database changes out of the test process.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 101 marks a child that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(Services, OthersMayOnlyRead) {
    // Changing to another user takes root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Readable whatever the umask of the manager's caller.
    mode_t mask = umask(077);
    auto h = CreateProgram("Guarded");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    umask(mask);
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    // Each failed check in the child adds one to the count it returns, so 0 means all passed.
    int failures = AsNobody([] {
        int bad = 0;
        errno = 0;
        // Full manager access is refused with EACCES for another user.
        bad += TServiceManager::Open("", SC_MANAGER_ALL_ACCESS) != nullptr || errno != EACCES;
        auto m = TServiceManager::Open("", SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
        // 50 stands apart from any plausible count of failed checks.
        if (!m) return 50;
        std::vector<TServiceEntry> entries;
        size_t needed = 0;
        // Exactly one service, Guarded, is expected in the database.
        bad += !m->EnumServicesStatus(SERVICE_WIN32, SERVICE_STATE_ALL, SIZE_MAX, entries, needed) ||
               entries.size() != 1;
        auto reader = m->OpenService("Guarded", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
        TServiceStatus s;
        bad += !reader || !reader->QueryStatus(s) || s.CurrentState != SERVICE_RUNNING;
        TServiceConfig c;
        bad += !reader || !reader->QueryConfig(SIZE_MAX, c, needed) || c.DisplayName != "Display Guarded";
        // Full service access and start access are both refused, and so is creating a service.
        bad += m->OpenService("Guarded", SERVICE_ALL_ACCESS) != nullptr || errno != EACCES;
        bad += m->OpenService("Guarded", SERVICE_START) != nullptr;
        bad += m->CreateService("Mine", "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/x", "", "") != nullptr;
        // The owner of a database folder is its administrator.
        std::string own = "/tmp/qvtest-own-" + std::to_string(getpid());
        mkdir(own.c_str(), 0755);
        // Points the child's manager at a folder it owns, where it has full rights.
        TServiceManager::SetDatabaseFolder(own);
        auto mine = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        bad += !mine || !mine->CreateService("Mine", "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/x", "", "");
        // The folder is removed before the child exits.
        std::filesystem::remove_all(own);
        return bad;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(testsupport::Stops(*h));
}

}  // namespace
