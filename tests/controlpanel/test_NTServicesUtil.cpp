/*
 * Exercises the service helpers against services registered through TServiceManager on the local
 * machine, named by an empty machine string. The fixture's Create registers a demand-start
 * own-process service for any path. CreateProgram first adds a runnable test program to the
 * ServiceDatabase db and then registers that program's path, so the service can really start and
 * stop. The tests pin down how names and paths match, the errors and empty results of look-ups,
 * the waits of start and stop, removal of a running service, behaviour without full access, and
 * the size limit of the enumeration buffer.
 */
#include "controlpanel/NTServicesUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/sysutils/SysUtils.h"
#include "support/ServiceSupport.h"

using testsupport::WaitUntil;

namespace {

class NTServicesUtil : public ::testing::Test {
protected:
    // Registers name with path as its binary path. An empty display falls back to "Display " +
    // name, which later tests expect from display-name look-ups and enumeration. A failed
    // assertion here ends only this helper, so the calling test keeps running after it.
    void Create(const std::string& name, const std::string& path, const std::string& display = "") {
        auto m = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->CreateService(name, display.empty() ? "Display " + name : display, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     path, "", ""))
            << name << ": " << errno;
    }

    // A test service program registered under name; returns its path.
    std::string CreateProgram(const std::string& name, std::map<std::string, std::string> settings = {}) {
        // emplace leaves an existing "Name" entry alone, so a caller's own Name setting wins over
        // name.
        settings.emplace("Name", name);
        std::string path = db.AddProgram(name, settings);
        Create(name, path);
        return path;
    }

    // Started through the manager, without the helpers' waits.
    static void StartRunning(const std::string& name) {
        // The handle needs only SERVICE_START. WaitUntil then waits for IsServiceRunning to hold,
        // so the test goes on only once the service reports running.
        auto h = TServiceManager::Open("", SC_MANAGER_ALL_ACCESS)->OpenService(name, SERVICE_START);
        ASSERT_TRUE(h && h->Start()) << name;
        ASSERT_TRUE(WaitUntil([&] { return IsServiceRunning("", name); })) << name;
    }

    // Each entry gets a trailing comma, so an empty list gives "" and {"a","b"} gives "a,b,". This
    // keeps an empty result distinct from a list holding one empty name.
    static std::string Joined(const std::vector<std::string>& list) {
        std::string s;
        for (const auto& e : list) s += e + ",";
        return s;
    }

    testsupport::ServiceDatabase db;
};

TEST_F(NTServicesUtil, TheFirstServiceOfAPathIsFound) {
    std::string path = "/opt/qv/loja/QVPontra2Service";
    Create("QVPontra2Service_B", path);
    Create("QVPontra2Service_A", path, "QVPontra2 Service - A");
    Create("Other", "/opt/qv/other/QVPontra2Service.old");
    // _A is registered after _B yet is the one found. Among services sharing a path, the first in
    // key-name order wins, not the first created.
    EXPECT_EQ(FindServiceByBinaryPath("", path), "QVPontra2Service_A");
    TServiceInfo info;
    // Preset to true so the check below shows that GetServiceInfo overwrites Running for a stopped
    // service.
    info.Running = true;
    GetServiceInfo("", path, info);
    EXPECT_TRUE(info.Installed);
    EXPECT_FALSE(info.Running);
    EXPECT_EQ(info.ServiceName, "QVPontra2Service_A");
    EXPECT_EQ(info.BinaryPath, path);
    EXPECT_EQ(info.DisplayName, "QVPontra2 Service - A");
    // The part search ignores ASCII case and lists names in sorted order. Other matches through
    // its ".old" path, while "/LOJA/" keeps it out.
    EXPECT_EQ(Joined(FindServicesByBinaryPathPart("", "qvpontra2service")),
              "Other,QVPontra2Service_A,QVPontra2Service_B,");
    EXPECT_EQ(Joined(FindServicesByBinaryPathPart("", "/LOJA/")), "QVPontra2Service_A,QVPontra2Service_B,");

    // Reusing info shows that a path with no service clears the name, path and display fields, not
    // only Installed.
    GetServiceInfo("", "/opt/qv/nenhum/QVPontra2Service", info);
    EXPECT_FALSE(info.Installed);
    EXPECT_EQ(info.ServiceName, "");
    EXPECT_EQ(info.BinaryPath, "");
    EXPECT_EQ(info.DisplayName, "");
}

TEST_F(NTServicesUtil, BinaryPathsCompareExactlyPartsIgnoringAsciiCase) {
    // Mixed case plus two bytes above 0x7F, to tell exact matching apart from ASCII-only case
    // folding.
    std::string path = "/srv/Pasta A\xe7\xe3o/QvPontra2SERVICE";
    Create("Accented", path);
    Create("WithArguments", "\"/srv/x/QVPontra2Service\" /arg");
    Create("Unrelated", "/srv/x/outro");
    // A key name too long for the look-up leaves the service out of every find.
    Create(std::string(255, 'h'), "/srv/hidden/QVPontra2Service", "Hidden");
    struct Case {
        std::string searched;
        std::string found;
    } cases[] = {
        {path, "Accented"},
        {"/SRV/PASTA A\xe7\xe3O/qvpontra2service", ""},
        {"/srv/Pasta A\xe7\xe3o/QvPontra2Service", ""},
        {"/srv/Pasta A\xc7\xc3o/QvPontra2SERVICE", ""},
        {"/srv/Pasta A\xe7\xe3o/QvPontra2SERVICE ", ""},
        {"\"/srv/x/QVPontra2Service\" /arg", "WithArguments"},
        {"\"/srv/x/qvpontra2service\" /ARG", ""},
        {"/srv/x/QVPontra2Service", ""},
        {"/srv/hidden/QVPontra2Service", ""},
        {"", ""},
    };
    // Whole-path search matches only the exact bytes. Any change of case, a trailing blank, a path
    // without its quotes and arguments, the hidden service and the empty string all find nothing.
    for (const auto& c : cases) EXPECT_EQ(FindServiceByBinaryPath("", c.searched), c.found) << c.searched;
    EXPECT_EQ(Joined(FindServicesByBinaryPathPart("", "qvpontra2service")), "Accented,WithArguments,");
    // The part search folds ASCII letters only. Uppercase ASCII still matches, but changed bytes
    // above 0x7F do not, and an empty part finds nothing.
    EXPECT_EQ(Joined(FindServicesByBinaryPathPart("", "PASTA A\xe7\xe3O")), "Accented,");
    EXPECT_EQ(Joined(FindServicesByBinaryPathPart("", "pasta a\xc7\xc3o")), "");
    EXPECT_EQ(Joined(FindServicesByBinaryPathPart("", "")), "");
}

TEST_F(NTServicesUtil, OnlyTheBinaryPathReadRaises) {
    Create("Quoted", "\"/opt/Pasta 1/QVPontra2Service\" -x");
    // The key name is found ignoring case, and the stored command line comes back unchanged,
    // quotes and arguments included.
    EXPECT_EQ(GetServiceBinaryPath("", "QUOTED"), "\"/opt/Pasta 1/QVPontra2Service\" -x");
    struct Case {
        std::string machine, name;
        int code;
    } cases[] = {{"", "NoSuchService", ENOENT}, {"", "", EINVAL}, {"far-away-host", "Quoted", EHOSTUNREACH}};
    for (const auto& c : cases) {
        try {
            GetServiceBinaryPath(c.machine, c.name);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << c.name;
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_EQ(e.Message(), SysErrorMessageText(c.code));
        }
    }
    // The message is the code line, then CR LF, then the system's text for that code.
    EXPECT_EQ(std::string(SysErrorMessageText(ENOENT)),
              "System Error.  Code: 2.\r\nNo such file or directory");
    // The other helpers report a missing service with 0 or false instead of raising. A stopped
    // service gives SERVICE_STOPPED, again with its name matched ignoring case.
    EXPECT_EQ(GetServiceCurrentState("", "NoSuchService"), 0u);
    EXPECT_EQ(GetServiceCurrentState("", "quoted"), SERVICE_STOPPED);
    EXPECT_FALSE(IsServiceRunning("", "Quoted"));
    EXPECT_FALSE(StartServiceAndWait("", "NoSuchService"));
    EXPECT_FALSE(StopServiceAndWait("", "NoSuchService"));
    EXPECT_FALSE(RemoveService("", "NoSuchService"));
    std::vector<std::string> list{"kept"};
    // A failed enumeration leaves the list as it was. A successful one appends after the existing
    // entries instead of clearing them.
    EXPECT_FALSE(EnumServiceDisplayNames("far-away-host", SERVICE_WIN32, SERVICE_STATE_ALL, list));
    EXPECT_TRUE(EnumServiceDisplayNames("", SERVICE_WIN32, SERVICE_STATE_ALL, list));
    EXPECT_EQ(Joined(list), "kept,Display Quoted,");
}

TEST_F(NTServicesUtil, NameLookUpsGiveNothingForNamesOf255Characters) {
    // Key names and display names of 254 characters resolve, with display names matched ignoring
    // case. At 255 characters, both look-ups and the path search return empty.
    Create(std::string(254, 'k'), "/bin/a", "Fits");
    Create(std::string(255, 'l'), "/bin/b", "TooLong");
    Create("Short", "/bin/c", std::string(254, 'd'));
    Create("Short2", "/bin/d", std::string(255, 'e'));
    EXPECT_EQ(ServiceKeyNameFromDisplayName("", "fits"), std::string(254, 'k'));
    EXPECT_EQ(ServiceKeyNameFromDisplayName("", "TooLong"), "");
    EXPECT_EQ(ServiceKeyNameFromDisplayName("", "Nenhum"), "");
    EXPECT_EQ(ServiceDisplayNameFromKeyName("", "short"), std::string(254, 'd'));
    EXPECT_EQ(ServiceDisplayNameFromKeyName("", "Short2"), "");
    EXPECT_EQ(FindServiceByBinaryPath("", "/bin/a"), std::string(254, 'k'));
    EXPECT_EQ(FindServiceByBinaryPath("", "/bin/b"), "");
}

TEST_F(NTServicesUtil, StartAndStopWait) {
    std::string path = CreateProgram("Runner");
    // The program really runs, so StartServiceAndWait returns true once the running state is
    // reached.
    EXPECT_TRUE(StartServiceAndWait("", "Runner"));
    EXPECT_TRUE(IsServiceRunning("", "runner"));
    EXPECT_EQ(GetServiceCurrentState("", "Runner"), SERVICE_RUNNING);
    TServiceInfo info;
    GetServiceInfo("", path, info);
    EXPECT_TRUE(info.Installed);
    EXPECT_TRUE(info.Running);
    // Starting what runs is refused without a wait.
    EXPECT_FALSE(StartServiceAndWait("", "Runner"));
    EXPECT_TRUE(IsServiceRunning("", "Runner"));
    EXPECT_TRUE(StopServiceAndWait("", "Runner"));
    EXPECT_EQ(GetServiceCurrentState("", "Runner"), SERVICE_STOPPED);
    // A stopped service answers the stop control with its stopped status.
    EXPECT_TRUE(StopServiceAndWait("", "Runner"));
}

TEST_F(NTServicesUtil, StartAndStopEndSoonAfterTheStateIsReached) {
    // Each handler takes 300 ms; the pending states promise up to 5 s.
    CreateProgram("Prompt", {{"StartDelay", "300"}, {"StopDelay", "300"}});
    using Clock = std::chrono::steady_clock;
    // Times the start and then the stop of the same service, each with its 300 ms handler delay.
    for (bool start : {true, false}) {
        const auto begin = Clock::now();
        EXPECT_TRUE(start ? StartServiceAndWait("", "Prompt") : StopServiceAndWait("", "Prompt"));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
        // No less than the handler's delay, so the wait does not return before the state is
        // reached.
        EXPECT_GE(ms, 300) << (start ? "start" : "stop");
        // Well before the 5 s hint, with room for a busy machine's process start.
        EXPECT_LT(ms, 2500) << (start ? "start" : "stop");
    }
    EXPECT_EQ(GetServiceCurrentState("", "Prompt"), SERVICE_STOPPED);
}

TEST_F(NTServicesUtil, AServiceThatStopsRightAfterItsStartIsNotRunning) {
    // With Start set to "raise", the service stops right after starting. The wait reports false,
    // and the state settles at stopped.
    CreateProgram("Quitter", {{"Start", "raise"}});
    EXPECT_FALSE(StartServiceAndWait("", "Quitter"));
    EXPECT_TRUE(WaitUntil([] { return GetServiceCurrentState("", "Quitter") == SERVICE_STOPPED; }));
}

TEST_F(NTServicesUtil, AStartWithoutProgressEndsOneWaitHintLater) {
    // A 7000 ms start delay outlasts the 5 s wait hint, so the wait gives up with false while the
    // service is still start-pending.
    CreateProgram("Slow", {{"StartDelay", "7000"}});
    EXPECT_FALSE(StartServiceAndWait("", "Slow"));
    EXPECT_EQ(GetServiceCurrentState("", "Slow"), SERVICE_START_PENDING);
    // Stopping while the start is pending reaches the service: it stops once its start has ended.
    StopServiceAndWait("", "Slow");
    EXPECT_TRUE(WaitUntil([] { return GetServiceCurrentState("", "Slow") == SERVICE_STOPPED; }));
}

TEST_F(NTServicesUtil, ARemovedServiceGoesOnceStopped) {
    std::string path = CreateProgram("Doomed");
    StartRunning("Doomed");
    // Removing a running service succeeds and marks it, so a second removal fails. The service
    // still runs and stays findable by path until it stops.
    EXPECT_TRUE(RemoveService("", "Doomed"));
    EXPECT_FALSE(RemoveService("", "Doomed"));
    EXPECT_TRUE(IsServiceRunning("", "Doomed"));
    EXPECT_EQ(FindServiceByBinaryPath("", path), "Doomed");
    EXPECT_TRUE(StopServiceAndWait("", "Doomed"));
    // Stopping completes the removal, so the path search, the info and the state all see no
    // service.
    EXPECT_EQ(FindServiceByBinaryPath("", path), "");
    TServiceInfo info;
    GetServiceInfo("", path, info);
    EXPECT_FALSE(info.Installed);
    EXPECT_EQ(GetServiceCurrentState("", "Doomed"), 0u);
}

TEST_F(NTServicesUtil, WithoutFullAccessNothingIsFound) {
    // Switching to another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string path = CreateProgram("Guarded");
    StartRunning("Guarded");
    // The child runs the checks as another user and reports its count of failures through its exit
    // status.
    pid_t pid = fork();
    if (pid == 0) {
        // Exit code 100 tells a failed identity change apart from failed checks.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        int bad = 0;
        std::vector<std::string> list;
        // Each bool adds 1 on failure. Enumeration must fail and leave the list empty, and both
        // path searches must find nothing.
        bad += EnumServiceDisplayNames("", SERVICE_WIN32, SERVICE_STATE_ALL, list) || !list.empty();
        bad += !FindServiceByBinaryPath("", path).empty();
        bad += !FindServicesByBinaryPathPart("", "qvpontra2service").empty();
        TServiceInfo info;
        GetServiceInfo("", path, info);
        bad += info.Installed;
        try {
            GetServiceBinaryPath("", "Guarded");
            ++bad;
        } catch (const EOSError& e) {
            bad += e.Message() != "System Error.  Code: 13.\r\nPermission denied";
        }
        // Without full access, the state and display-name queries still work, while stop and
        // remove must fail.
        bad += !IsServiceRunning("", "Guarded");
        bad += ServiceDisplayNameFromKeyName("", "guarded") != "Display Guarded";
        bad += StopServiceAndWait("", "Guarded") || RemoveService("", "Guarded");
        // _exit skips the forked copy's gtest and static cleanup. bad stays far below 256, so the
        // exit status keeps it whole.
        _exit(bad);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refused stop left the service running, so the parent stops it.
    EXPECT_TRUE(IsServiceRunning("", "Guarded"));
    EXPECT_TRUE(StopServiceAndWait("", "Guarded"));
}

TEST_F(NTServicesUtil, ServicesBeyondTheEnumerationBufferAreNotSeen) {
    // 36 + 201 + 257 bytes per service: 298 fit into the buffer.
    for (int i = 0; i < 300; ++i) {
        // Three-digit numbers 000 to 299 give every key and every display name the same length.
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        // Keys of 200 characters and display names of 256 characters, which are one byte short of
        // the 201 and 257 bytes in the note above.
        Create(std::string(197, 'k') + number, "/srv/QVPontra2Service_" + std::string(number),
               std::string(253, 'd') + number);
    }
    std::vector<std::string> list;
    ASSERT_TRUE(EnumServiceDisplayNames("", SERVICE_WIN32, SERVICE_STATE_ALL, list));
    // 298 services take 298 × 494 = 147,212 bytes, while 299 would take 147,706. The enumeration
    // therefore stops at 298, and services 298 and 299 are missing.
    ASSERT_EQ(list.size(), 298u);
    EXPECT_EQ(list.back(), std::string(253, 'd') + "297");
    // The path search sees the same enumeration limit, so service 297 is found and service 298 is
    // not.
    EXPECT_EQ(FindServiceByBinaryPath("", "/srv/QVPontra2Service_297"), std::string(197, 'k') + "297");
    EXPECT_EQ(FindServiceByBinaryPath("", "/srv/QVPontra2Service_298"), "");
}

}  // namespace
