// The service manager's privilege boundary: what a service's own account, or any other local
// user, can do to root through the manager. Each attack is made as a test user of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "controlpanel/NTServicesUtil.h"
#include "platform/services/ServiceDatabase.h"
#include "platform/services/ServiceManager.h"
#include "support/AccountChild.h"
#include "support/ServiceSupport.h"

using testsupport::Reaches;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServiceBoundary : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
            GTEST_SKIP() << "needs root and useradd to act as a service's account and as another user";
        ASSERT_TRUE(user.Created());
        // A PAM configuration of the test's own, for the account check at create.
        pam_ = db.Path("pam");
        std::filesystem::create_directory(pam_);
        WriteFile(pam_ + "/check", "#!/bin/sh\npw=$(cat)\n[ \"$pw\" = \"S3nha-Local\" ]\n");
        chmod((pam_ + "/check").c_str(), 0755);
        WriteFile(pam_ + "/qvpontra2", "auth required pam_exec.so expose_authtok quiet " + pam_ +
                                           "/check\naccount required pam_permit.so\n");
        TServiceManager::SetLogonConfigFolder(pam_);
        markers_ = db.Path("markers/");
        std::filesystem::create_directory(markers_);
        chmod(markers_.c_str(), 0777);
        // A file only root may write.
        victim_ = db.Path("victim");
        WriteFile(victim_, "root only\n");
        chmod(victim_.c_str(), 0600);
    }
    void TearDown() override {
        TServiceManager::SetLogonConfigFolder("");
        TServiceManager::SetWaitTimeout(std::chrono::milliseconds(0));
    }

    std::unique_ptr<TServiceHandle> Create(const std::string& name, const std::string& path,
                                           const std::string& account, uint32_t startType = SERVICE_DEMAND_START) {
        auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        auto h = m->CreateService(name, "", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, startType,
                                  SERVICE_ERROR_NORMAL, path, account, account.empty() ? "" : "S3nha-Local");
        EXPECT_TRUE(h) << name << ": " << errno;
        return h;
    }

    // The test service program, registered to run as the test user.
    std::unique_ptr<TServiceHandle> CreateAsUser(const std::string& name, uint32_t startType = SERVICE_DEMAND_START) {
        std::string program = db.AddProgram(name, {{"Name", name}, {"Marker", markers_ + name}});
        return Create(name, program, ".\\" + user.Name(), startType);
    }

    // The test service started as the test user, with its configuration and root's record of its
    // process.
    std::unique_ptr<TServiceHandle> StartAsUser(const std::string& name, TServiceConfig& config,
                                                servicedb::TManagerFields& fields) {
        auto h = CreateAsUser(name);
        size_t needed = 0;
        if (!h || !h->QueryConfig(SIZE_MAX, config, needed) || !h->Start() || !Reaches(*h, SERVICE_RUNNING) ||
            !servicedb::ReadManager(db.Folder(), name, fields)) {
            ADD_FAILURE() << name << " did not start: " << errno;
            return nullptr;
        }
        return h;
    }

    // A shell command run as the test user; its exit code.
    int AsUser(const std::string& command) {
        return RunProgram("/usr/bin/setpriv", {"--reuid=" + std::to_string(user.Uid()),
                                               "--regid=" + std::to_string(user.Gid()), "--clear-groups",
                                               "/bin/sh", "-c", command})
            .ExitCode;
    }

    std::string StatusFolder(const std::string& name) const { return db.Folder() + "/" + name + "/status"; }

    static TServiceStatus Status(TServiceHandle& h) { return testsupport::StatusOf(h); }    static std::string Reason(TServiceHandle& h) {
        std::string reason;
        EXPECT_TRUE(h.QueryReason(reason));
        return reason;
    }
    void StartAndStop(TServiceHandle& h) {
        ASSERT_TRUE(h.Start()) << errno << " " << Reason(h);
        ASSERT_TRUE(Reaches(h, SERVICE_RUNNING));
        TServiceStatus s;
        ASSERT_TRUE(h.Control(SERVICE_CONTROL_STOP, s));
        ASSERT_TRUE(Reaches(h, SERVICE_STOPPED));
    }

    // The processes the test user runs.
    int AccountProcesses() const {
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            struct stat st;
            if (std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) &&
                stat(e.path().c_str(), &st) == 0 && st.st_uid == user.Uid())
                ++count;
        }
        return count;
    }

    // A stopped service's process may still be ending (a sanitizer's exit is slow); until it has,
    // the manager rightly starts no second copy of it.
    bool AccountProcessesEnded() const {
        return WaitUntil([&] { return AccountProcesses() == 0; });
    }

    // The account replaces its report with one that copies the process id and start time from
    // root's record, followed by fields; with fields empty it deletes the report.
    void ForgeReport(const std::string& name, const std::string& fields) {
        servicedb::TManagerFields manager;
        ASSERT_TRUE(servicedb::ReadManager(db.Folder(), name, manager));
        const std::string report = StatusFolder(name) + "/report";
        if (fields.empty()) {
            ASSERT_EQ(AsUser("rm -f " + report), 0);
            return;
        }
        WriteFile(db.Path("forged"), "ProcessId=" + std::to_string(manager.ProcessId) + "\nProcessStartTime=" +
                                         std::to_string(manager.ProcessStartTime) + "\n" + fields);
        chmod(db.Path("forged").c_str(), 0644);
        ASSERT_EQ(AsUser("cp " + db.Path("forged") + " " + report + ".new && mv " + report + ".new " + report), 0);
    }

    testsupport::ProgramResult Command(const std::vector<std::string>& args) {
        return RunProgram(QV_PROGRAM_qvpontra2_services, args, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    }

    void ExpectVictimUntouched() const {
        struct stat st;
        ASSERT_EQ(lstat(victim_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(ReadFile(victim_), "root only\n");
    }

    // The user goes last, once the database has ended the services running as it.
    testsupport::LocalUser user;
    testsupport::ServiceDatabase db;
    std::string pam_, markers_, victim_;
};

TEST_F(ServiceBoundary, RootWritesNothingThroughALinkTheAccountPlanted) {
    auto h = CreateAsUser("LINKED", SERVICE_AUTO_START);
    ASSERT_TRUE(h);
    StartAndStop(*h);  // the status folder is the account's from now on
    ASSERT_TRUE(AccountProcessesEnded());
    // Every name root ever wrote in that folder, and the report's, a link to a root-only file.
    ASSERT_EQ(AsUser("cd " + StatusFolder("LINKED") +
                     " && for f in status report manager .report; do rm -f $f; ln -s " + victim_ + " $f; done"),
              0);
    std::string errors;
    EXPECT_TRUE(StartAutomaticServices(errors)) << errors;
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    TServiceStatus s;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    StartAndStop(*h);
    ExpectVictimUntouched();
    EXPECT_EQ(ReadFile(markers_ + "LINKED"), "start " + std::to_string(user.Uid()) + "\nstop\n" +
                                                 "start " + std::to_string(user.Uid()) + "\nstop\n" + "start " +
                                                 std::to_string(user.Uid()) + "\nstop\n");
}

TEST_F(ServiceBoundary, NoReportTheAccountWritesHangsFloodsOrKeepsRootFromStopping) {
    auto h = CreateAsUser("FLOODED");
    ASSERT_TRUE(h);
    auto other = CreateAsUser("OTHER", SERVICE_AUTO_START);
    ASSERT_TRUE(other);
    auto breakReport = [&](const std::string& attack) {
        return AsUser("cd " + StatusFolder("FLOODED") + " && rm -f report && " + attack);
    };
    for (const char* attack : {"mkfifo report", "ln -s /dev/zero report", "truncate -s 40G report",
                               "head -c 5000 /dev/zero | tr '\\0' x > report", "ln -s ../config report"}) {
        ASSERT_TRUE(h->Start()) << attack;
        ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING)) << attack;
        uint32_t pid = Status(*h).ProcessId;
        ASSERT_EQ(breakReport(attack), 0) << attack;
        auto start = Clock::now();
        TServiceStatus s = Status(*h);
        // Nothing counts from such a report: the service reads as the manager launched it, and
        // root's stop still reaches its process.
        EXPECT_EQ(s.CurrentState, SERVICE_START_PENDING) << attack;
        EXPECT_EQ(s.ProcessId, pid) << attack;
        TServiceStatus answer;
        EXPECT_TRUE(h->Control(SERVICE_CONTROL_STOP, answer)) << attack << ": " << ServiceErrorText(errno);
        EXPECT_LT(SecondsSince(start), 2.0) << attack;
        ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED)) << attack;
    }
    // One bad record keeps start-auto from nothing.
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    uint32_t pid = Status(*h).ProcessId;
    ASSERT_EQ(breakReport("mkfifo report"), 0);
    auto start = Clock::now();
    std::string errors;
    EXPECT_TRUE(StartAutomaticServices(errors)) << errors;
    EXPECT_TRUE(Reaches(*other, SERVICE_RUNNING));
    EXPECT_LT(SecondsSince(start), 10.0);
    // Once its process is gone it reads stopped, and says why.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    EXPECT_EQ(Status(*h).Win32ExitCode, static_cast<uint32_t>(ECONNABORTED));
    EXPECT_NE(Reason(*h).find("its status report was refused"), std::string::npos) << Reason(*h);
    EXPECT_TRUE(std::filesystem::exists(StatusFolder("FLOODED") + "/report"));
    EXPECT_TRUE(testsupport::Stops(*other));
}

// Whether the service's process lives is root's own knowledge: a report that says stopped, or a
// record of root's that root cannot read, never lets a second copy start.
TEST_F(ServiceBoundary, NoSecondCopyOfALiveService) {
    auto h = CreateAsUser("ALIVE");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    servicedb::TManagerFields fields;
    ASSERT_TRUE(servicedb::ReadManager(db.Folder(), "ALIVE", fields));
    std::string stopped = "ProcessId=" + std::to_string(fields.ProcessId) +
                          "\nProcessStartTime=" + std::to_string(fields.ProcessStartTime) + "\nState=1\nExitCode=0\n";
    WriteFile(db.Path("stopped"), stopped);
    chmod(db.Path("stopped").c_str(), 0644);
    ASSERT_EQ(AsUser("cp " + db.Path("stopped") + " " + StatusFolder("ALIVE") + "/report.new && mv " +
                     StatusFolder("ALIVE") + "/report.new " + StatusFolder("ALIVE") + "/report"),
              0);
    EXPECT_FALSE(h->Start());
    EXPECT_EQ(errno, EALREADY);
    EXPECT_TRUE(servicedb::IsRecordedProcess(fields));
    // Once that process has ended, the service starts again.
    ASSERT_EQ(kill(static_cast<pid_t>(fields.ProcessId), SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return !servicedb::IsRecordedProcess(fields); }));
    TServiceStatus s;

    // A second link to root's record makes it unreadable by the reading rules: unknown, not stopped.
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    ASSERT_EQ(link((db.Folder() + "/ALIVE/manager").c_str(), db.Path("manager-link").c_str()), 0);
    EXPECT_EQ(Status(*h).CurrentState, 0u);
    EXPECT_EQ(Reason(*h), "the service's record cannot be read (Operation not permitted): its state is unknown");
    EXPECT_FALSE(h->Start());
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_FALSE(h->Control(SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(errno, EBADMSG);
    auto r = RunProgram(QV_PROGRAM_qvpontra2_services, {"status", "ALIVE"}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    EXPECT_EQ(r.ExitCode, 4);
    EXPECT_NE(r.Out.find("\nSTATE: 0 UNKNOWN\n"), std::string::npos) << r.Out;
    ASSERT_EQ(unlink(db.Path("manager-link").c_str()), 0);
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_RUNNING);
    EXPECT_EQ(ReadFile(markers_ + "ALIVE"), "start " + std::to_string(user.Uid()) + "\nstart " +
                                                 std::to_string(user.Uid()) + "\n");
    EXPECT_TRUE(testsupport::Stops(*h));
}

// While root's record shows the service's process alive, no report of the account's makes it read
// stopped or keeps root's stop from it.
TEST_F(ServiceBoundary, AForgedReportNeitherHidesTheLiveProcessNorShieldsItFromStop) {
    auto h = CreateAsUser("FORGER");
    ASSERT_TRUE(h);
    const std::string uid = std::to_string(user.Uid());
    std::string expectedMarker;
    struct Case {
        const char* fields;  // "" deletes the report
        const char* state;   // what status shows
    };
    for (const Case& c : {Case{"State=1\nExitCode=0\n", "3 STOP_PENDING"}, Case{"State=3\nCheckPoint=1\n", "3 STOP_PENDING"},
                          Case{"State=2\n", "2 START_PENDING"}, Case{"State=4\nControlsAccepted=0\n", "4 RUNNING"},
                          Case{"", "2 START_PENDING"}}) {
        ASSERT_TRUE(h->Start()) << c.fields;
        ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING)) << c.fields;
        servicedb::TManagerFields fields;
        ASSERT_TRUE(servicedb::ReadManager(db.Folder(), "FORGER", fields));
        ForgeReport("FORGER", c.fields);
        auto r = Command({"status", "FORGER"});
        EXPECT_EQ(r.ExitCode, 0) << c.fields;
        EXPECT_NE(r.Out.find("\nSTATE: " + std::string(c.state) + "\nPID: " + std::to_string(fields.ProcessId) + "\n"),
                  std::string::npos)
            << c.fields << r.Out;
        EXPECT_NE(Command({"list"}).Out.find(std::string(c.state).substr(2)), std::string::npos) << c.fields;
        r = Command({"start", "FORGER"});
        EXPECT_EQ(r.Err, "FORGER: the service is already running\n") << c.fields;
        r = Command({"stop", "FORGER"});
        EXPECT_EQ(r.ExitCode, 0) << c.fields << r.Out << r.Err;
        EXPECT_FALSE(servicedb::IsRecordedProcess(fields)) << c.fields;
        EXPECT_EQ(Status(*h).CurrentState, SERVICE_STOPPED) << c.fields;
        expectedMarker += "start " + uid + "\nstop\n";
    }
    EXPECT_EQ(ReadFile(markers_ + "FORGER"), expectedMarker);
    EXPECT_TRUE(AccountProcessesEnded());
}

// The uninstall of a live service whose report says stopped stops that process and forgets it only
// once it has ended: a new install and start run one copy, never a second beside an orphan.
TEST_F(ServiceBoundary, AnUninstallStopsTheLiveProcessAndForgetsNone) {
    TServiceConfig config;
    servicedb::TManagerFields fields;
    auto h = StartAsUser("ORPHAN", config, fields);
    ASSERT_TRUE(h);
    ForgeReport("ORPHAN", "State=1\nExitCode=0\n");
    auto r = RunProgram(config.BinaryPath, {"/UNINSTALL", "/SILENT"}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
    EXPECT_FALSE(servicedb::IsRecordedProcess(fields));
    EXPECT_EQ(Command({"status", "ORPHAN"}).Err, "ORPHAN: no such service\n");
    ASSERT_TRUE(AccountProcessesEnded());
    h = Create("ORPHAN", config.BinaryPath, config.ServiceStartName);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    EXPECT_EQ(AccountProcesses(), 1);
    EXPECT_EQ(ReadFile(markers_ + "ORPHAN"), "start " + std::to_string(user.Uid()) + "\nstop\nstart " +
                                                 std::to_string(user.Uid()) + "\n");
    EXPECT_EQ(Command({"stop", "ORPHAN"}).ExitCode, 0);
    EXPECT_TRUE(AccountProcessesEnded());
}

// The account freezes its service's process and reports stop pending with checkpoints and a hint
// of 49 days: root's stop, the control panel's stop and an uninstall each give up at the bound.
TEST_F(ServiceBoundary, AFrozenServiceHoldsNoStopPastTheBound) {
    TServiceConfig config;
    servicedb::TManagerFields fields;
    auto h = StartAsUser("FROZEN", config, fields);
    ASSERT_TRUE(h);
    ASSERT_EQ(AsUser("kill -STOP " + std::to_string(fields.ProcessId)), 0);
    ForgeReport("FROZEN", "State=3\nCheckPoint=7\nWaitHint=4294967295\n");
    // The bound is shortened, for the programs as for the helpers here.
    const std::vector<std::string> env{"QVPONTRA2_SERVICE_DB=" + db.Folder(), "QVPONTRA2_WAIT_TIMEOUT=2"};
    TServiceManager::SetWaitTimeout(std::chrono::seconds(2));
    const auto began = Clock::now();
    auto r = RunProgram(QV_PROGRAM_qvpontra2_services, {"stop", "FROZEN"}, env);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "FROZEN: the service did not stop in time\n");
    EXPECT_FALSE(StopServiceAndWait("", "FROZEN"));
    r = RunProgram(config.BinaryPath, {"/UNINSTALL", "/SILENT"}, env);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "Test Service: FROZEN: the service is marked for removal; it is removed once it stops\n");
    EXPECT_LT(SecondsSince(began), 20);
    EXPECT_TRUE(servicedb::IsRecordedProcess(fields));
    // Let go, the process takes the stop it was sent, and the service goes with it.
    ASSERT_EQ(kill(static_cast<pid_t>(fields.ProcessId), SIGCONT), 0);
    EXPECT_TRUE(AccountProcessesEnded());
    EXPECT_EQ(Command({"status", "FROZEN"}).Err, "FROZEN: no such service\n");
}

TEST_F(ServiceBoundary, StopSignalsOnlyTheProcessTheManagerStarted) {
    // A process of root's that the account would like to see ended.
    pid_t victim = fork();
    if (victim == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(victim, 0);
    servicedb::TProcessInfo victimInfo;
    ASSERT_TRUE(WaitUntil([&] { return servicedb::ReadProcess(static_cast<uint32_t>(victim), victimInfo); }));
    auto alive = [&] { return waitpid(victim, nullptr, WNOHANG) == 0; };

    auto h = CreateAsUser("FORGED");
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));
    // The account's report names root's process, its start time copied from /proc.
    std::string forged = "ProcessId=" + std::to_string(victim) +
                         "\nProcessStartTime=" + std::to_string(victimInfo.StartTime) +
                         "\nState=4\nControlsAccepted=1\n";
    WriteFile(db.Path("forged"), forged);
    chmod(db.Path("forged").c_str(), 0644);
    ASSERT_EQ(AsUser("cp " + db.Path("forged") + " " + StatusFolder("FORGED") + "/report.new && mv " +
                     StatusFolder("FORGED") + "/report.new " + StatusFolder("FORGED") + "/report"),
              0);
    // The stop reaches the process the manager started, never the one the report names.
    TServiceStatus s;
    EXPECT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    EXPECT_NE(s.ProcessId, static_cast<uint32_t>(victim));
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
    EXPECT_TRUE(alive());
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(Reaches(*h, SERVICE_RUNNING));

    // The recorded process ended and its id went to root's process (start time and all): the
    // service reads stopped and nothing is signalled.
    servicedb::TManagerFields fields;
    ASSERT_TRUE(servicedb::ReadManager(db.Folder(), "FORGED", fields));
    kill(static_cast<pid_t>(fields.ProcessId), SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !servicedb::IsRecordedProcess(fields); }));
    fields.ProcessId = static_cast<uint32_t>(victim);
    fields.ProcessStartTime = victimInfo.StartTime;
    ASSERT_TRUE(servicedb::WriteManager(db.Folder(), "FORGED", fields));
    servicedb::TReport report;
    report.ProcessId = fields.ProcessId;
    report.ProcessStartTime = fields.ProcessStartTime;
    report.State = SERVICE_RUNNING;
    report.ControlsAccepted = SERVICE_ACCEPT_STOP;
    ASSERT_TRUE(servicedb::WriteReport(db.Folder(), "FORGED", report));
    EXPECT_EQ(Status(*h).CurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(h->Control(SERVICE_CONTROL_STOP, s));
    EXPECT_EQ(errno, ESRCH);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(alive());
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
}

TEST_F(ServiceBoundary, AnotherUserCannotHoldTheManagersLock) {
    auto h = CreateAsUser("LOCKED");
    ASSERT_TRUE(h);
    // Another local user takes every lock it can on the database, and holds it until told.
    ASSERT_NE(AsUser("flock -n -x " + db.Folder() + "/.lock true"), 0);
    const std::string held = markers_ + "held", release = markers_ + "release";
    auto holder = std::async(std::launch::async, [&] {
        return AsUser("flock -x " + db.Folder() + " sh -c 'touch " + held + "; while [ ! -e " + release +
                      " ]; do sleep 0.05; done'");
    });
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(held); }, 10000)) << "the user's lock was not taken";
    auto start = Clock::now();
    StartAndStop(*h);
    EXPECT_TRUE(Create("LOCKED2", "/bin/x", ""));
    EXPECT_LT(SecondsSince(start), 5.0);
    WriteFile(release, "");
    ASSERT_EQ(holder.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the user's lock holder hangs";
    EXPECT_EQ(holder.get(), 0);

    // An administrator's command that holds the lock makes the others wait only up to the time-out.
    servicedb::SetLockTimeout(std::chrono::milliseconds(300));
    std::optional<servicedb::TDatabaseLock> lock(std::in_place, db.Folder());
    ASSERT_TRUE(lock->Locked());
    start = Clock::now();
    auto refused = std::async(std::launch::async, [&] {
        bool started = h->Start();
        return std::make_pair(started, errno);
    });
    bool inTime = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    lock.reset();
    ASSERT_TRUE(inTime) << "start still waited for the lock 5 s into a time-out of 300 ms";
    auto [started, error] = refused.get();
    EXPECT_FALSE(started);
    EXPECT_EQ(error, ENOLCK);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(ServiceErrorText(ENOLCK), "the service manager is busy: another command holds its lock");
    servicedb::SetLockTimeout(std::chrono::seconds(10));
    StartAndStop(*h);
}

TEST_F(ServiceBoundary, StartRunsNoProgramThatOthersCanWrite) {
    struct Case {
        std::string folder;
        mode_t folderMode;
        bool userOwnsFolder;
        bool asUser;  // the service's account is the test user
        bool runs;
    } cases[] = {
        {"OWNED", 0755, true, false, false},  // root's service, a user's folder
        {"OPEN", 0777, false, true, false},   // anyone may write the folder
        {"GROUP", 0775, false, true, false},  // its group may write the folder
        {"STICKY", 01777, false, true, true},  // like /tmp: no one replaces root's entries
        {"MINE", 0755, true, true, true},      // the account's own folder: its own program
    };
    for (const auto& c : cases) {
        std::string program = db.AddProgram(c.folder, {{"Name", c.folder}, {"Marker", markers_ + c.folder}});
        std::string folder = std::filesystem::path(program).parent_path();
        chmod(folder.c_str(), c.folderMode);
        if (c.userOwnsFolder) {
            ASSERT_EQ(chown(folder.c_str(), user.Uid(), user.Gid()), 0);
        }
        auto h = Create(c.folder, program, c.asUser ? ".\\" + user.Name() : "");
        ASSERT_TRUE(h);
        if (c.runs) {
            StartAndStop(*h);
            continue;
        }
        EXPECT_FALSE(h->Start()) << c.folder;
        EXPECT_EQ(errno, EACCES) << c.folder;
        EXPECT_EQ(Reason(*h), "the program " + program + " is not run: " + folder +
                                  " can be written by a user other than root" +
                                  (c.asUser ? " and the service's account" : ""))
            << c.folder;
        EXPECT_FALSE(std::filesystem::exists(markers_ + c.folder)) << c.folder;
    }
}

// Root starts the account's service from a terminal, holding a root-only file open and variables
// of its own: the service has neither the terminal, nor the file, nor the variables.
TEST_F(ServiceBoundary, TheServiceHasNothingOfTheProcessThatStartedIt) {
    auto h = CreateAsUser("CUTOFF");
    ASSERT_TRUE(h);
    auto run = testsupport::StartFromATerminal(db.Path("secret"), "QVPontra2Servic",
                                               [&](const std::function<void(pid_t)>& started) {
                                                   if (h->Start()) started(static_cast<pid_t>(Status(*h).ProcessId));
                                               });
    testsupport::ExpectCutOff(run, user.Name(), false);
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(run.ChildView.Descriptors[fd], "/dev/null") << fd;
    TServiceStatus s;
    ASSERT_TRUE(h->Control(SERVICE_CONTROL_STOP, s));
    ASSERT_TRUE(Reaches(*h, SERVICE_STOPPED));
}

TEST_F(ServiceBoundary, StartTakesNoIniFileAnotherUserCanChange) {
    struct Case {
        std::string name;
        bool asUser;    // the service's account is the test user
        int iniOwner;   // 0 root, 1 the test user, 2 nobody
        mode_t iniMode;
        bool runs;
    } cases[] = {
        {"ROOT_OWN", false, 0, 0600, true},
        {"ROOT_ACCOUNTS", false, 1, 0600, false},  // the account's file chooses root's folders
        {"ROOT_OPEN", false, 0, 0666, false},
        {"ROOT_GROUP", false, 0, 0620, false},
        {"USER_OWN", true, 1, 0600, true},
        {"USER_ROOTS", true, 0, 0644, true},
        {"USER_OTHERS", true, 2, 0600, false},
        {"USER_OPEN", true, 1, 0606, false},
    };
    for (const auto& c : cases) {
        std::string program = db.AddProgram(c.name, {{"Name", c.name}, {"Marker", markers_ + c.name}});
        std::string ini = program + ".ini";
        WriteFile(ini, "[Config]\n");
        unsigned owner = c.iniOwner == 0 ? 0 : c.iniOwner == 1 ? user.Uid() : 65534;
        ASSERT_EQ(chown(ini.c_str(), owner, owner == 0 ? 0 : 65534), 0);
        ASSERT_EQ(chmod(ini.c_str(), c.iniMode), 0);
        auto h = Create(c.name, program, c.asUser ? ".\\" + user.Name() : "");
        ASSERT_TRUE(h) << c.name;
        if (c.runs) {
            StartAndStop(*h);
            continue;
        }
        EXPECT_FALSE(h->Start()) << c.name;
        EXPECT_EQ(errno, EACCES) << c.name;
        EXPECT_EQ(Reason(*h), "the INI file " + ini + " is not read: " + ini +
                                  " can be written by a user other than root" +
                                  (c.asUser ? " and the service's account" : ""))
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(markers_ + c.name)) << c.name;
    }
}

// A root-owned installation in a folder everyone may add to (as the system's temporary folder) goes
// away, and a user puts a link of its name to a root-owned program of the user's choosing.
TEST_F(ServiceBoundary, ALinkAnotherUserMadeOnTheRegisteredPathIsNotFollowed) {
    std::string sticky = db.Path("tmp");
    std::filesystem::create_directory(sticky);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    std::string program = db.AddProgram("tmp/inst", {{"Name", "TMPSVC"}, {"Marker", markers_ + "TMPSVC"}});
    auto h = Create("TMPSVC", program, "");
    ASSERT_TRUE(h);
    StartAndStop(*h);
    std::string chosen = db.AddProgram("chosen", {{"Name", "TMPSVC"}, {"Marker", markers_ + "CHOSEN"}});
    std::filesystem::remove_all(sticky + "/inst");
    ASSERT_EQ(AsUser("ln -s " + db.Path("chosen") + " " + sticky + "/inst"), 0);
    EXPECT_FALSE(h->Start());
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Reason(*h), "the program " + program + " is not run: " + sticky +
                              "/inst can be written by a user other than root");
    EXPECT_FALSE(std::filesystem::exists(markers_ + "CHOSEN"));
    // The same link made by root is followed, and its target checked as well.
    std::filesystem::remove(sticky + "/inst");
    std::filesystem::create_directory_symlink(db.Path("chosen"), sticky + "/inst");
    StartAndStop(*h);
    EXPECT_EQ(ReadFile(markers_ + "CHOSEN"), "start 0\nstop\n");
    ASSERT_EQ(chown(db.Path("chosen").c_str(), user.Uid(), user.Gid()), 0);
    EXPECT_FALSE(h->Start());
    EXPECT_EQ(Reason(*h), "the program " + program + " is not run: " + db.Path("chosen") +
                              " can be written by a user other than root");
}

TEST(ServiceInstall, AProgramPathOutsideWindows1252IsRefused) {
    testsupport::ServiceDatabase db;
    std::string program = db.AddProgram("inst-\xd0\x96", {{"Name", "Cyrillic"}});
    auto r = RunProgram(program, {"/INSTALL"}, {"QVPONTRA2_SERVICE_DB=" + db.Folder()});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find(": service failed on install: the program's path " + db.Path("inst-?") +
                         "/QVPontra2Service holds characters that Windows-1252 lacks"),
              std::string::npos)
        << r.Err;
    EXPECT_FALSE(TServiceManager::Open("", SC_MANAGER_CONNECT)->OpenService("Cyrillic", SERVICE_QUERY_STATUS));
}

}  // namespace
