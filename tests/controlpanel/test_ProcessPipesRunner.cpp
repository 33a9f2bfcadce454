/*
 * Tests TProcessRunner, which starts a program with piped standard streams and polls it until it
 * ends or MaxPolls is exceeded. It collects the output into StdOutText and StdErrText and hands
 * each poll to the overridable DoOutput. The test executable doubles as a child program: a static
 * initializer checks its own command line for StdinChildSwitch and, when present, runs
 * RunStdinChild before any test is set up. Runner subclasses record or alter the DoOutput calls.
 * The cases cover exit codes, poll counting, pipe draining, standard input, environment, argument
 * parsing, working directory, user identity and start failures.
 */
#include "controlpanel/ProcessPipesRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/Logon.h"
#include "platform/sysutils/SysUtils.h"
#include "support/AccountChild.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

namespace {

// Must appear as a whole argument of the child's command line for the child mode to run.
constexpr const char* StdinChildSwitch = "--stdin-child";

// This test program started as a child with StdinChildSwitch: reads four bytes of its standard
// input, prints them in hexadecimal, then "open" when its input has neither more bytes nor an end.
[[noreturn]] void RunStdinChild() {
    // Reads up to four bytes and stops early at end of input or on an error, since read may return
    // fewer bytes than asked.
    unsigned char bytes[4];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = read(0, bytes + got, sizeof bytes - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < got; ++i) std::printf("%02x ", bytes[i]);
    // With a zero timeout, poll returns 0 only when standard input has no data and has not been
    // closed. The tests read that as the runner keeping the pipe open.
    pollfd p{0, POLLIN, 0};
    std::printf("%s\n", poll(&p, 1, 0) == 0 ? "open" : "more or end");
    std::fflush(stdout);
    // _exit ends the child before main, so no test runs in it.
    _exit(0);
}

// Before the tests are set up: the child's work, when this is the child.
const bool RunsAsChild = [] {
    // /proc/self/cmdline holds the arguments, each ended by a NUL byte. Searching for the switch
    // between two NULs matches it only as a whole argument after the program path.
    std::string cmdline;
    int fd = open("/proc/self/cmdline", O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        cmdline.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    if (cmdline.find(std::string(1, '\0') + StdinChildSwitch + '\0') != std::string::npos) RunStdinChild();
    return false;
}();

// One DoOutput call: what it received, and the terminate flag as passed in, before the base
// handler could change it.
struct Call {
    std::string output, error;
    bool terminate;
};

// Records every call of the output handler, then does what the base does.
class TRecordingRunner : public TProcessRunner {
public:
    std::vector<Call> Calls;

protected:
    void DoOutput(const std::string& output, const std::string& error, std::string& inputToSend,
                  bool& terminate, const TProcessInformation& process) override {
        // Every poll must carry the id of a started process.
        EXPECT_GT(process.ProcessId, 0);
        Calls.push_back({output, error, terminate});
        TProcessRunner::DoOutput(output, error, inputToSend, terminate, process);
    }
};

// The script sits inside one double-quoted argument of the Windows-style Parameters, so a script
// must not contain an unescaped double quote.
void SetShell(TProcessRunner& runner, const std::string& script) {
    runner.FileName = "/bin/sh";
    runner.Parameters = "-c \"" + script + "\"";
}

// A script that prints the path it runs as and each argument, every one in brackets.
std::string WriteArgsScript(const testsupport::TempDir& dir) {
    // Blanks in both the folder and the file name check that the path reaches the child as one
    // argument, printed as $0.
    std::string folder = dir / "with blank";
    EXPECT_TRUE(ForceDirectories(folder));
    std::string script = folder + "/show args";
    testsupport::WriteFile(script, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done\n");
    EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    return script;
}

}  // namespace

// The poll limit defaults to 250, and no handler, token or environment is set.
TEST(ProcessRunner, Defaults) {
    TProcessRunner r;
    EXPECT_EQ(r.FileName, "");
    EXPECT_EQ(r.ShowWindow, 0);
    EXPECT_EQ(r.UserToken, nullptr);
    EXPECT_EQ(r.Environment, nullptr);
    EXPECT_EQ(r.ExitCode, 0u);
    EXPECT_EQ(r.PollCount, 0);
    EXPECT_EQ(r.MaxPolls, 250);
    EXPECT_FALSE(r.OnIdle);
}

TEST(ProcessRunner, ChildThatEndsByItself) {
    std::string outLines, errLines;
    for (int i = 0; i < 3000; ++i) {
        outLines += "out" + std::to_string(i) + "\n";
        errLines += "err" + std::to_string(i) + "\n";
    }
    struct Case {
        const char* name;
        std::string script;
        int32_t result;
        std::string out, err;
    } cases[] = {
        {"quick", "exit 3", 3, "", ""},
        {"signal", "kill -TERM $$", 128 + 15, "", ""},
        // More than the pipe buffers hold, on both streams; the last bytes just before the end.
        {"flood",
         "i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
         "printf last; printf LAST >&2; exit 2",
         2, outLines + "last", errLines + "LAST"},
    };
    for (const auto& c : cases) {
        TRecordingRunner r;
        SetShell(r, c.script);
        int idle = 0;
        r.OnIdle = [&] { ++idle; };
        // Execute returns the child's exit status and also stores it in ExitCode. The shell killed
        // by SIGTERM gives 128 + 15 = 143.
        EXPECT_EQ(r.Execute(), c.result) << c.name;
        EXPECT_EQ(r.ExitCode, static_cast<uint32_t>(c.result)) << c.name;
        EXPECT_EQ(r.StdOutText, c.out) << c.name;
        EXPECT_EQ(r.StdErrText, c.err) << c.name;
        ASSERT_FALSE(r.Calls.empty());
        // One DoOutput call and one OnIdle call per poll.
        EXPECT_EQ(r.PollCount, static_cast<int32_t>(r.Calls.size())) << c.name;
        EXPECT_EQ(idle, r.PollCount) << c.name;
        for (size_t i = 0; i + 1 < r.Calls.size(); ++i) EXPECT_FALSE(r.Calls[i].terminate) << c.name;
        EXPECT_TRUE(r.Calls.back().terminate) << c.name;  // the call after the end
    }
}

TEST(ProcessRunner, QuickChildIsPolledOnce) {
    TProcessRunner r;
    SetShell(r, "exit 0");
    EXPECT_EQ(r.Execute(), 0);
    // A child that ends at once still goes through exactly one poll.
    EXPECT_EQ(r.PollCount, 1);
}

TEST(ProcessRunner, PollLimitKillsTheChild) {
    struct Case {
        int32_t maxPolls, pollsBefore, pollsAfter;
    } cases[] = {
        {3, 0, 4}, {250, 245, 251},  // counting goes on from an earlier run's count
    };
    // MaxPolls 3 from a count of 0 kills the child at poll 4, the first past the limit, giving 4
    // calls. From 245 with limit 250, polls 246 to 251 give 6 calls.
    for (const auto& c : cases) {
        TRecordingRunner r;
        SetShell(r, "echo started; exec sleep 60");
        r.MaxPolls = c.maxPolls;
        r.PollCount = c.pollsBefore;
        r.ExitCode = 77;
        // A killed child makes Execute return -1 and leaves ExitCode at its earlier 77. Output
        // written before the kill is kept, and terminate is never set.
        EXPECT_EQ(r.Execute(), -1) << c.maxPolls;
        EXPECT_EQ(r.PollCount, c.pollsAfter) << c.maxPolls;
        EXPECT_EQ(r.Calls.size(), static_cast<size_t>(c.pollsAfter - c.pollsBefore));
        EXPECT_EQ(r.ExitCode, 77u);
        EXPECT_EQ(r.StdOutText, "started\n");
        for (const auto& call : r.Calls) EXPECT_FALSE(call.terminate);
    }
}

TEST(ProcessRunner, EachPollTakesEverythingTheChildWrites) {
    // Megabytes through 4 KB pipes, well within a limit of 15 s: a poll reads until the pipe stays
    // empty, not one buffer's worth.
    TRecordingRunner r;
    // At one 4096-byte read per poll, 5,000,000 bytes would need about 1221 polls, far more than
    // the 150 allowed. Success therefore shows that each poll drains the pipes.
    SetShell(r, "yes registro-de-log | head -c 5000000; yes erro | head -c 2000000 >&2; exit 0");
    r.MaxPolls = 150;
    EXPECT_EQ(r.Execute(), 0);
    EXPECT_EQ(r.StdOutText.size(), 5000000u);
    EXPECT_EQ(r.StdErrText.size(), 2000000u);
    EXPECT_EQ(r.StdOutText.substr(0, 14), "registro-de-lo");

    // A child that never stops writing is still ended at the limit.
    TRecordingRunner endless;
    SetShell(endless, "exec yes");
    endless.MaxPolls = 3;
    EXPECT_EQ(endless.Execute(), -1);
    // A pipe that never stays empty still lets each poll end, so the limit applies, and more than
    // four 4096-byte buffers arrived in those four polls.
    EXPECT_EQ(endless.PollCount, 4);
    EXPECT_GT(endless.StdOutText.size(), 4096u * 4);
}

TEST(ProcessRunner, NoPollLimit) {
    // Zero and negative MaxPolls disable the limit. Even from a count of 1000 the child runs to
    // its exit code 4, and counting goes on.
    for (int32_t maxPolls : {0, -1}) {
        TProcessRunner r;
        SetShell(r, "sleep 0.3; exit 4");
        r.MaxPolls = maxPolls;
        r.PollCount = 1000;  // far past any limit
        EXPECT_EQ(r.Execute(), 4) << maxPolls;
        EXPECT_GT(r.PollCount, 1001) << maxPolls;
    }
}

TEST(ProcessRunner, InputTextIsFollowedByCtrlZ) {
    TProcessRunner r;
    // The test executable itself, started in its stdin-child mode.
    r.FileName = ProgramPath();
    r.Parameters = StdinChildSwitch;
    r.InputText = "abc";
    EXPECT_EQ(r.Execute(), 0);
    // "abc" arrives followed by one 0x1a byte, and standard input is still open afterwards.
    EXPECT_EQ(r.StdOutText, "61 62 63 1a open\n");
}

TEST(ProcessRunner, HandlerInputIsWrittenWithoutEndMarker) {
    class TFeeder : public TProcessRunner {
    protected:
        void DoOutput(const std::string& output, const std::string& error, std::string& inputToSend,
                      bool& terminate, const TProcessInformation& process) override {
            TProcessRunner::DoOutput(output, error, inputToSend, terminate, process);
            // Input set by the handler at the first poll is written as is: no 0x1a follows, and
            // the pipe stays open.
            if (PollCount == 1) inputToSend = "wxyz";
        }
    } r;
    r.FileName = ProgramPath();
    r.Parameters = StdinChildSwitch;
    EXPECT_EQ(r.Execute(), 0);
    EXPECT_EQ(r.StdOutText, "77 78 79 7a open\n");
}

TEST(ProcessRunner, EnvironmentList) {
    // Empty and blank entries are dropped, surrounding whitespace is trimmed, and the byte 0xE7
    // reaches the child as 0xC3 0xA7.
    std::vector<std::string> list{"A=1", "", "   ", "\tB=2 ", "C=\xe7"};
    TProcessRunner r;
    // A bare program name is still found and started.
    r.FileName = "env";
    r.Environment = &list;
    r.ShowWindow = 1;
    EXPECT_EQ(r.Execute(), 0);
    EXPECT_EQ(r.StdOutText, "A=1\nB=2\nC=\xc3\xa7\n");

    // The block ends each entry with a NUL and then adds one more NUL, so with no entries left it
    // is just two NULs.
    EXPECT_EQ(TProcessRunner::BuildEnvironmentBlock({"A=1", "B=2"}), std::string("A=1\0B=2\0\0", 9));
    EXPECT_EQ(TProcessRunner::BuildEnvironmentBlock({" ", ""}), std::string("\0\0", 2));
    EXPECT_EQ(TProcessRunner::BuildEnvironmentBlock({}), std::string("\0\0", 2));
}

TEST(ProcessRunner, ParametersReachTheChildAsWindowsArguments) {
    testsupport::TempDir dir;
    std::string script = WriteArgsScript(dir);
    struct Case {
        const char* parameters;
        const char* args;
    } cases[] = {
        {"", ""},
        {"/CONSOLE", "[/CONSOLE]"},
        {"/INSTALL \".\\svc\" \"secret\"", "[/INSTALL][.\\svc][secret]"},
        {"\"a \\\"quoted\\\" word\" c:\\x\\\\ \"end\\\\\"", "[a \"quoted\" word][c:\\x\\\\][end\\]"},
        {"Jo\xe3o", "[Jo\xc3\xa3o]"},
    };
    for (const auto& c : cases) {
        TProcessRunner r;
        r.FileName = script;
        r.Parameters = c.parameters;
        EXPECT_EQ(r.Execute(), 0) << c.parameters;
        // Output starts with the script path as $0. A backslash stays literal except before a
        // double quote, where pairs are halved and an odd one escapes the quote. The byte 0xE3
        // reaches the child as 0xC3 0xA3.
        EXPECT_EQ(r.StdOutText, "[" + script + "]" + c.args) << c.parameters;
    }
}

TEST(ProcessRunner, WorkingDirectory) {
    testsupport::TempDir dir;
    char real[PATH_MAX];
    // realpath resolves any symbolic link in the temporary path, because pwd -P prints the
    // physical directory.
    ASSERT_TRUE(realpath(dir.Path().c_str(), real));
    TProcessRunner r;
    SetShell(r, "pwd -P");
    r.WorkingDirectory = dir.Path();
    EXPECT_EQ(r.Execute(), 0);
    EXPECT_EQ(r.StdOutText, std::string(real) + "\n");
}

TEST(ProcessRunner, UserToken) {
    TLogonToken token = testsupport::TokenFor(getuid(), getgid(), {getgid()});
    // Only root may switch to another user, so root runs the child under 65534 and any other user
    // under its own ids.
    if (geteuid() == 0) token = testsupport::TokenFor(65534, 65534, {65534});
    TProcessRunner r;
    SetShell(r, "id -u; id -G");
    r.UserToken = &token;
    EXPECT_EQ(r.Execute(), 0);
    // id -G must print just the one group the token holds.
    EXPECT_EQ(r.StdOutText, std::to_string(token.UserId) + "\n" + std::to_string(token.Groups[0]) + "\n");
}

TEST(ProcessRunner, StartFailures) {
    testsupport::TempDir dir;
    struct Case {
        std::string fileName, workingDirectory, message;
    } cases[] = {
        {dir / "missing", "",
         "Erro ao executar processo: System Error.  Code: 2.\r\nNo such file or directory"},
        {"/bin/sh", dir / "missing",
         "Erro ao executar processo: System Error.  Code: 2.\r\nNo such file or directory"},
        {dir.Path(), "", "Erro ao executar processo: System Error.  Code: 13.\r\nPermission denied"},
    };
    // A missing program or working directory gives ENOENT, and a directory given as the program
    // gives EACCES. Each is thrown with the same message prefix.
    for (const auto& c : cases) {
        TProcessRunner r;
        r.FileName = c.fileName;
        r.WorkingDirectory = c.workingDirectory;
        r.ExitCode = 5;
        try {
            r.Execute();
            ADD_FAILURE() << c.fileName << " started";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message) << c.fileName;
        }
        // A failed start polls nothing and leaves ExitCode untouched.
        EXPECT_EQ(r.PollCount, 0);
        EXPECT_EQ(r.ExitCode, 5u);
    }
}

TEST(ProcessRunner, TwoRunsOnOneObject) {
    TRecordingRunner r;
    SetShell(r, "echo one; exit 1");
    // A second Execute on the same object appends to StdOutText and StdErrText and continues
    // PollCount instead of resetting them.
    EXPECT_EQ(r.Execute(), 1);
    int32_t first = r.PollCount;
    SetShell(r, "echo two; echo e >&2");
    EXPECT_EQ(r.Execute(), 0);
    EXPECT_EQ(r.ExitCode, 0u);
    EXPECT_GT(r.PollCount, first);
    EXPECT_EQ(r.PollCount, static_cast<int32_t>(r.Calls.size()));
    EXPECT_EQ(r.StdOutText, "one\ntwo\n");
    EXPECT_EQ(r.StdErrText, "e\n");
}

TEST(ProcessRunner, NoPipesGiveMinusOneAndLeaveNoDescriptor) {
    // open returns the lowest free descriptor, so probe is where the runner's first pipe will
    // land.
    int probe = open("/dev/null", O_RDONLY);  // the lowest free descriptor
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only probe and probe + 1 remain usable, enough for one pipe's two ends, so creating the next
    // pipe fails.
    low.rlim_cur = static_cast<rlim_t>(probe) + 2;  // room for the first pipe only
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    TProcessRunner r;
    SetShell(r, "exit 0");
    int32_t result = r.Execute();
    // The limit is restored before any check, so a failing expectation cannot leave it lowered.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(r.PollCount, 0);
    int again = open("/dev/null", O_RDONLY);
    // Getting probe again shows that the first pipe's ends were closed on the failure.
    EXPECT_EQ(again, probe);
    close(again);
}

namespace {

// A runner that hands over its child's process id at the first poll.
class ReportingRunner : public TProcessRunner {
public:
    // Called at most once, with the child's process id.
    std::function<void(pid_t)> Started;

protected:
    void DoOutput(const std::string& output, const std::string& error, std::string& inputToSend, bool& terminate,
                  const TProcessInformation& process) override {
        // std::exchange clears Started before calling it, so later polls skip it.
        if (Started) std::exchange(Started, nullptr)(process.ProcessId);
        TProcessRunner::DoOutput(output, error, inputToSend, terminate, process);
    }
};

}  // namespace

// Root's control panel, started from a terminal, tests an account's installation as that account:
// the child gets nothing of the panel's session, terminal, descriptors or environment.
TEST(ProcessRunner, AnAccountsChildHasNothingOfItsCaller) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd to run a child as a test user";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    TLogonToken token;
    ASSERT_TRUE(AccountToken(user.Uid(), token));
    testsupport::TempDir dir;
    // The runner inside runs sleep 60 under the new account, with no poll limit, and reports the
    // child's id at its first poll.
    auto run = testsupport::StartFromATerminal(dir / "secret", "sleep", [&](const std::function<void(pid_t)>& started) {
        ReportingRunner runner;
        runner.FileName = "/bin/sleep";
        runner.Parameters = "60";
        runner.MaxPolls = 0;
        runner.UserToken = &token;
        runner.Started = started;
        runner.Execute();
    });
    testsupport::ExpectCutOff(run, user.Name(), true);
    testsupport::EndProcess(run.Child);
}
