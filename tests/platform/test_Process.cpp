/*
 * Tests the process layer: Windows-style command-line splitting, pipes, and children started
 * through TChildProcess, covering exit codes, waiting and termination, arguments, environment and
 * working folder, inherited descriptors, start failures raised as EOSError, and account tokens.
 * Shell turns a script into a /bin/sh -c start, and RunToEnd attaches a pipe to the child's
 * standard output, waits up to 20 seconds for it to end, and then reads whatever is waiting in the
 * pipe. Every pipe a test creates is closed through ClosePipeHandle. The last test runs only as
 * root with useradd present.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/Logon.h"
#include "platform/process/Process.h"
#include "platform/sysutils/SysUtils.h"
#include "support/AccountChild.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

namespace {

using Wait = TChildProcess::TWaitResult;

// Exit code and captured standard output of one finished child.
struct RunResult {
    uint32_t code = 0;
    std::string output;
};

// Starts a child with its standard output on a pipe and waits for its end.
RunResult RunToEnd(TStartInfo info) {
    TPipe out;
    EXPECT_TRUE(CreatePipe(out, 4096));
    info.StdOutput = out.WriteHandle;
    TChildProcess child;
    child.Start(info);
    EXPECT_EQ(child.Wait(20000), Wait::Ended);
    RunResult run;
    EXPECT_TRUE(child.GetExitCode(run.code));
    uint32_t waiting = 0;
    // ReadPipe takes a byte count, so only what PeekPipe reports as waiting is read; nothing is
    // read when the child printed nothing.
    if (PeekPipe(out.ReadHandle, waiting) && waiting > 0) ReadPipe(out.ReadHandle, run.output, waiting);
    // Both ends are closed here, so no descriptor outlives a run.
    ClosePipeHandle(out.ReadHandle);
    ClosePipeHandle(out.WriteHandle);
    return run;
}

TStartInfo Shell(const std::string& script) {
    TStartInfo info;
    info.FileName = "/bin/sh";
    // The script is wrapped in double quotes so it reaches sh as the single argument after -c; a
    // double quote inside the script would end that argument early.
    info.Parameters = "-c \"" + script + "\"";
    return info;
}

}  // namespace

TEST(Process, SplitCommandLineFollowsTheWindowsRules) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"/CONSOLE", {"/CONSOLE"}},
        {"/INSTALL \".\\svc\" \"secret\"", {"/INSTALL", ".\\svc", "secret"}},
        {"  a \t b  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"\"\" x", {"", "x"}},
        {"a\\\\b", {"a\\\\b"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"c:\\dir\\\\\" next", {"c:\\dir\\", "next"}},
        {"\"ab\"\"c\"", {"ab\"c"}},
        {"\"open to the end", {"open to the end"}},
        {"trailing\\", {"trailing\\"}},
        {"Jo\xe3o \"S\xe3o Paulo\"", {"Jo\xe3o", "S\xe3o Paulo"}},
    };
    // The cases show that backslashes are literal unless they precede a quote. Before a quote, 2n
    // backslashes give n backslashes and the quote toggles quoting, while 2n+1 give n backslashes
    // and a literal quote. A doubled quote inside quotes gives one quote, and an unclosed quote
    // runs to the end.
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
}

TEST(Process, PipeEndsAreCloseOnExecAndCountWaitingBytes) {
    TPipe p;
    ASSERT_TRUE(CreatePipe(p, 4096));
    for (int fd : {p.ReadHandle, p.WriteHandle}) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // F_GETPIPE_SZ is Linux-specific; the kernel rounds a requested capacity up to at least a
    // page, so 4096 reads back as the page size where pages are larger.
    EXPECT_EQ(fcntl(p.ReadHandle, F_GETPIPE_SZ), std::max<long>(4096, sysconf(_SC_PAGESIZE)));

    // Starting at 99 shows that PeekPipe overwrites the count even when nothing is waiting.
    uint32_t waiting = 99;
    ASSERT_TRUE(PeekPipe(p.ReadHandle, waiting));
    EXPECT_EQ(waiting, 0u);
    // The length is given explicitly because the data holds a NUL; the bytes must pass through
    // untouched.
    ASSERT_TRUE(WritePipe(p.WriteHandle, std::string("ab\0\x1a"
                                                     "cd",
                                                     6)));
    ASSERT_TRUE(PeekPipe(p.ReadHandle, waiting));
    EXPECT_EQ(waiting, 6u);
    ASSERT_TRUE(PeekPipe(p.ReadHandle, waiting));  // counting does not take them
    EXPECT_EQ(waiting, 6u);
    std::string data = "x";
    // ReadPipe appends to the string, so the leading "x" stays in front.
    ASSERT_TRUE(ReadPipe(p.ReadHandle, data, waiting));
    EXPECT_EQ(data, std::string("xab\0\x1a"
                                "cd",
                                7));

    ClosePipeHandle(p.ReadHandle);
    ClosePipeHandle(p.WriteHandle);
    // Closing resets the handle to InvalidPipeHandle, which is why the peek afterwards fails
    // instead of touching a reused descriptor.
    EXPECT_EQ(p.ReadHandle, InvalidPipeHandle);
    EXPECT_FALSE(PeekPipe(p.ReadHandle, waiting));
}

TEST(Process, ExitCodes) {
    struct Case {
        const char* script;
        uint32_t code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + 15},  // ended by a signal: as the shell reports it
        {"kill -KILL $$", 128 + 9},
    };
    // A child killed by a signal reports 128 plus the signal number, as the shell would.
    for (const auto& c : cases) EXPECT_EQ(RunToEnd(Shell(c.script)).code, c.code) << c.script;
}

TEST(Process, WaitTimesOutAndTerminateGivesItsExitCode) {
    TChildProcess child;
    // exec makes sleep replace the shell, so the started pid is the sleeping process itself.
    TStartInfo info = Shell("exec sleep 60");
    child.Start(info);
    ASSERT_TRUE(child.Started());
    EXPECT_GT(child.Information().ProcessId, 0);
    // Wait(0) only polls; while the child runs, GetExitCode returns false.
    EXPECT_EQ(child.Wait(0), Wait::TimedOut);
    EXPECT_EQ(child.Wait(30), Wait::TimedOut);
    uint32_t code = 0;
    EXPECT_FALSE(child.GetExitCode(code));
    ASSERT_TRUE(child.Terminate(9));
    // Right after Terminate the child is already reported as ended, and the code passed to
    // Terminate becomes its exit code.
    EXPECT_EQ(child.Wait(0), Wait::Ended);
    ASSERT_TRUE(child.GetExitCode(code));
    EXPECT_EQ(code, 9u);
}

TEST(Process, TerminateKeepsTheCodeOfAChildThatHadEnded) {
    TChildProcess child;
    child.Start(Shell("exit 4"));
    ASSERT_EQ(child.Wait(20000), Wait::Ended);
    // Terminating a child that has already ended still succeeds, but its real exit code is kept.
    EXPECT_TRUE(child.Terminate(9));
    uint32_t code = 0;
    ASSERT_TRUE(child.GetExitCode(code));
    EXPECT_EQ(code, 4u);
}

TEST(Process, ArgumentsEnvironmentAndWorkingFolder) {
    testsupport::TempDir dir;
    std::string folder = dir / "with blank";
    ASSERT_TRUE(ForceDirectories(folder));
    // The blank in both the folder and the script name checks that FileName is not split.
    std::string script = folder + "/show args";
    testsupport::WriteFile(script,
                           "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done\n"
                           "printf '{%s}{%s}' \"$A\" \"$(pwd -P)\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    TStartInfo info;
    info.FileName = script;
    // The C literal "a\\\\" ends in two backslashes before a closing quote, so the child gets one;
    // the single high byte reaches the child as a two-byte UTF-8 sequence.
    info.Parameters = "one \"t w o\" \"a\\\\\" Jo\xe3o";
    // Name=value entries separated by NULs and ended by an extra NUL; the explicit length of 9
    // keeps the embedded NULs.
    std::string block("A=\xe7\0B=2\0\0", 9);
    info.EnvironmentBlock = &block;
    info.WorkingDirectory = folder;
    char real[4096];
    // pwd -P prints the resolved path, so the expected folder is resolved too in case the
    // temporary folder sits under a symbolic link.
    ASSERT_TRUE(realpath(folder.c_str(), real));
    RunResult run = RunToEnd(info);
    EXPECT_EQ(run.code, 0u);
    EXPECT_EQ(run.output, "[" + script + "][one][t w o][a\\][Jo\xc3\xa3o]{\xc3\xa7}{" + real + "}");

    // No environment block: the caller's environment; a bare name is found in PATH.
    setenv("QV_PROCESS_TEST", "inherited", 1);
    info = TStartInfo();
    info.FileName = "printenv";
    info.Parameters = "QV_PROCESS_TEST";
    EXPECT_EQ(RunToEnd(info).output, "inherited\n");
    unsetenv("QV_PROCESS_TEST");
}

TEST(Process, TheChildGetsOnlyItsOwnEnds) {
    TPipe in, out;
    ASSERT_TRUE(CreatePipe(in, 4096));
    ASSERT_TRUE(CreatePipe(out, 4096));
    // The child lists its own open descriptors and then copies its standard input to its output.
    TStartInfo info = Shell("ls /proc/$$/fd; cat");
    info.StdInput = in.ReadHandle;
    info.StdOutput = out.WriteHandle;
    TChildProcess child;
    child.Start(info);
    ASSERT_TRUE(WritePipe(in.WriteHandle, "fed"));
    ClosePipeHandle(in.WriteHandle);  // cat sees the end: the child holds no copy of this end
    ASSERT_EQ(child.Wait(20000), Wait::Ended);
    std::string listing;
    uint32_t waiting = 0;
    ASSERT_TRUE(PeekPipe(out.ReadHandle, waiting));
    ReadPipe(out.ReadHandle, listing, waiting);
    ASSERT_GE(listing.size(), 3u);
    EXPECT_EQ(listing.substr(listing.size() - 3), "fed");
    // A leading newline lets each descriptor number be matched as a whole line "\nN\n".
    std::string names = "\n" + listing.substr(0, listing.size() - 3);
    for (int fd : {0, 1, 2})
        EXPECT_NE(names.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << names;
    // The test's own pipe descriptor numbers must be absent in the child; only 0, 1 and 2 are
    // expected there.
    for (int fd : {in.ReadHandle, out.ReadHandle, out.WriteHandle}) {
        EXPECT_EQ(names.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << fd << names;
    }
    for (TPipe* p : {&in, &out}) {
        ClosePipeHandle(p->ReadHandle);
        ClosePipeHandle(p->WriteHandle);
    }
}

TEST(Process, StartFailuresRaiseTheSystemError) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "plain", "not a program");
    struct Case {
        std::string fileName;
        std::string workingDirectory;
        int code;
        const char* message;
    } cases[] = {
        {dir / "missing", "", ENOENT, "System Error.  Code: 2.\r\nNo such file or directory"},
        {"qv-no-such-program", "", ENOENT, "System Error.  Code: 2.\r\nNo such file or directory"},
        {"", "", ENOENT, "System Error.  Code: 2.\r\nNo such file or directory"},
        {dir / "plain", "", EACCES, "System Error.  Code: 13.\r\nPermission denied"},
        {"/bin/sh", dir / "no folder", ENOENT, "System Error.  Code: 2.\r\nNo such file or directory"},
    };
    for (const auto& c : cases) {
        TStartInfo info;
        info.FileName = c.fileName;
        info.WorkingDirectory = c.workingDirectory;
        TChildProcess child;
        try {
            child.Start(info);
            ADD_FAILURE() << c.fileName << " started";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode, c.code) << c.fileName;
            EXPECT_EQ(e.Message(), c.message) << c.fileName;
        }
        // After a failed start the object reports no child.
        EXPECT_FALSE(child.Started());
    }
}

TEST(Process, TokenSetsTheChildsAccount) {
    // A token for the caller's own user and group with one supplementary group; id -G should print
    // exactly that group.
    TLogonToken own = testsupport::TokenFor(getuid(), getgid(), {getgid()});
    TStartInfo info = Shell("id -u; id -g; id -G");
    info.Token = &own;
    std::string ids = std::to_string(getuid()) + "\n" + std::to_string(getgid()) + "\n";
    EXPECT_EQ(RunToEnd(info).output, ids + std::to_string(getgid()) + "\n");

    // Only root may switch to another account; as root the child runs as 65534 with both groups,
    // otherwise asking for root fails with EPERM.
    if (geteuid() == 0) {
        TLogonToken nobody = testsupport::TokenFor(65534, 65534, {65534, 100});
        info.Token = &nobody;
        EXPECT_EQ(RunToEnd(info).output, "65534\n65534\n65534 100\n");
    } else {
        TLogonToken root = testsupport::TokenFor(0, 0, {0});
        info.Token = &root;
        TChildProcess child;
        try {
            child.Start(info);
            ADD_FAILURE() << "started as root";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.Message(), "System Error.  Code: 1.\r\nOperation not permitted");
        }
    }
}

// A child started as another account is cut off from its caller. Started from a root shell's
// terminal by a caller holding a root-only file open and variables of its own, the account's child
// has neither the terminal (it could push a command line into root's shell), nor the file, nor
// the variables, whether it is waited for or detached.
TEST(Process, AnAccountsChildHasNothingOfItsCaller) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd to start a child as a test user";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    TLogonToken token;
    ASSERT_TRUE(AccountToken(user.Uid(), token));
    testsupport::TempDir dir;
    // The folder and the program are made world-readable and executable so the test user can run
    // the program.
    chmod(dir.Path().c_str(), 0755);
    const std::string program = dir / "waits";  // StartDetached passes no arguments
    testsupport::WriteFile(program, "#!/bin/sh\nexec sleep 60\n");
    chmod(program.c_str(), 0755);
    using Started = std::function<void(pid_t)>;
    struct Case {
        const char* name;
        std::function<void(const Started&)> start;
    } cases[] = {
        {"waited for",
         [&](const Started& started) {
             TStartInfo info;
             info.FileName = program;
             info.Token = &token;
             auto* child = new TChildProcess;  // the caller ends without it
             child->Start(info);
             started(child->Information().ProcessId);
         }},
        {"detached",
         [&](const Started& started) {
             uint32_t pid = 0;
             if (StartDetached(program, token, token.Environment, pid)) started(static_cast<pid_t>(pid));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's start reports the new child's pid through its argument; the run is then
        // checked for being cut off, and its child is ended before the next case.
        auto run = testsupport::StartFromATerminal(dir / "secret", "sleep", c.start);
        testsupport::ExpectCutOff(run, user.Name(), true);
        testsupport::EndProcess(run.Child);
    }
}
