/*
 * Runs TShellProcess against /bin/sh: Start hands a string to the program's standard input, Poll
 * turns true once it has ended, and ErrorText and ExitCode are read after that.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/process/ShellExecute.h"
#include "platform/sysutils/SysUtils.h"
#include "support/ServiceSupport.h"

namespace {

// Polls until the program ends, giving up at WaitUntil's limit of 20000.
bool PollToEnd(TShellProcess& p) {
    return testsupport::WaitUntil([&] { return p.Poll(); }, 20000);
}

}  // namespace

TEST(ShellExecute, InputGoesInAndStandardErrorIsKeptUntilTheEnd) {
    TShellProcess p;
    p.Start("/bin/sh", "-c \"read pw; echo \\\"got $pw\\\" >&2; echo out; sleep 0.3; echo fim >&2; exit 3\"",
            "s3nha secreta\n");
    EXPECT_FALSE(p.Poll());  // still running: nothing waits
    ASSERT_TRUE(PollToEnd(p));
    EXPECT_EQ(p.ErrorText(), "got s3nha secreta\nfim\n");
    EXPECT_EQ(p.ExitCode(), 3u);
    // Once the end has been seen, Poll stays true.
    EXPECT_TRUE(p.Poll());
}

TEST(ShellExecute, AProgramThatNeverReadsItsInputDoesNotEndTheCaller) {
    TShellProcess p;
    // More than the pipe holds: the write is still going on when the program closes its end.
    p.Start("/bin/sh", "-c \"exec 0<&-; echo fechado >&2\"", std::string(1 << 20, 'x'));
    ASSERT_TRUE(PollToEnd(p));
    EXPECT_EQ(p.ErrorText(), "fechado\n");
}

TEST(ShellExecute, AMissingProgramRaisesTheSystemError) {
    TShellProcess p;
    try {
        p.Start("/nonexistent/QVPontra2Service", "/INSTALL");
        FAIL() << "no error";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode, ENOENT);
    }
    // Start threw before any program ran, so Poll never reports an end.
    EXPECT_FALSE(p.Poll());
}
