/*
 * Starts a caller process on a fresh pseudo-terminal, holding a root-only file, LD_PRELOAD and a
 * variable of its own, and lets a supplied start function launch the account child from inside it.
 * It then reads both processes through /proc so that ExpectCutOff can check the child kept none of
 * the caller's session, terminal, descriptors or environment. ViewProcess does the /proc parsing
 * for both views, which are taken only once the child runs the expected command and sleeps.
 * EndProcess kills and polls, because the child is not this process's own to reap.
 */
#include "support/AccountChild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {

TLogonToken TokenFor(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups) {
    TLogonToken token;
    token.UserId = uid;
    token.GroupId = gid;
    token.Groups = groups;
    return token;
}

// Found stays false only when stat cannot be read or has no closing parenthesis; unreadable fd or
// environ entries just leave those maps empty.
ProcessView ViewProcess(pid_t pid) {
    ProcessView v;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream statFile(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so the last ')' marks where
    // the numeric fields begin: state, parent, process group, session, terminal.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return v;
    std::istringstream fields(stat.substr(paren + 1));
    long ppid = 0, group = 0;
    // ppid and group are read only to step past them.
    fields >> v.State >> ppid >> group >> v.Session >> v.Tty;
    std::error_code ec;
    // With an error_code, a process that has just vanished yields no entries instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
        v.Descriptors[std::stoi(e.path().filename().string())] =
            std::filesystem::read_symlink(e.path(), ec).string();
    std::ifstream envFile(proc + "/environ");
    std::string entry;
    while (std::getline(envFile, entry, '\0')) {
        size_t eq = entry.find('=');
        // The value is split at the first '=' only, so "A=b=c" maps A to "b=c"; an entry without
        // '=' maps to "".
        v.Environment[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    v.Found = true;
    return v;
}

CallerRun StartFromATerminal(const std::string& secretFile, const std::string& command,
                             const std::function<void(const std::function<void(pid_t)>&)>& start) {
    CallerRun run;
    run.SecretFile = secretFile;
    {
        std::ofstream(secretFile) << "root only\n";
    }
    chmod(secretFile.c_str(), 0600);
    // O_NOCTTY keeps the test process itself from taking the terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    // On any failure the run comes back with Child 0, which the EXPECT_GT below reports.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave = ptsname(master);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return run;
    pid_t caller = fork();
    if (caller == 0) {
        close(report[0]);
        // Only a session leader with no terminal can take one with TIOCSCTTY, hence setsid first.
        setsid();
        int tty = open(slave.c_str(), O_RDWR);  // the first terminal a session leader opens is its own
        ioctl(tty, TIOCSCTTY, 0);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        // Opened without O_CLOEXEC on purpose, so the descriptor survives exec unless the code
        // under test closes it.
        [[maybe_unused]] int secret = open(secretFile.c_str(), O_RDWR);
        setenv("LD_PRELOAD", "/nonexistent/libqvcaller.so", 1);
        setenv("QV_CALLERS_OWN", "1", 1);
        start([&](pid_t pid) {
            [[maybe_unused]] ssize_t n = write(report[1], &pid, sizeof pid);
        });
        // Keeps the caller alive, so its /proc entries stay readable until it is killed below.
        for (;;) pause();
    }
    // With the parent's write end closed, read returns 0 if the caller ends without reporting a
    // pid.
    close(report[1]);
    pid_t child = 0;
    ssize_t n = caller > 0 ? read(report[0], &child, sizeof child) : -1;
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child)) {
        run.Child = child;
        auto comm = [&] {
            std::ifstream in("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(in, name);
            return name;
        };
        // Polls at most 2000 times 5 ms, about 10 s, until the child has exec'd the command and is
        // sleeping.
        for (int i = 0; i < 2000 && (comm() != command || ViewProcess(child).State != 'S'); ++i) usleep(5000);
        EXPECT_EQ(comm(), command);
        // The caller is viewed before the kill below, while it still holds everything.
        run.Caller = ViewProcess(caller);
        run.ChildView = ViewProcess(child);
    }
    EXPECT_GT(run.Child, 0) << "the caller started no child";
    if (caller > 0) {
        kill(caller, SIGKILL);
        waitpid(caller, nullptr, 0);
    }
    close(master);
    return run;
}

// Asserts on the caller come first, since a caller without a terminal or the secret would make
// every check on the child pass vacuously.
void ExpectCutOff(const CallerRun& run, const std::string& user, bool onlyStandard) {
    const ProcessView& caller = run.Caller;
    const ProcessView& child = run.ChildView;
    ASSERT_TRUE(caller.Found && child.Found);
    // The caller's own state is what the child must not have: the test is only as real as this.
    ASSERT_NE(caller.Tty, 0);
    bool callerHoldsSecret = false;
    for (const auto& [fd, target] : caller.Descriptors) callerHoldsSecret |= target == run.SecretFile;
    ASSERT_TRUE(callerHoldsSecret);

    EXPECT_NE(child.Session, caller.Session);
    EXPECT_EQ(child.Tty, 0) << "the child has a controlling terminal";
    for (const auto& [fd, target] : child.Descriptors) {
        EXPECT_NE(target, run.SecretFile) << "descriptor " << fd;
        // rfind with position 0 is a starts-with test, so any pseudo-terminal descriptor fails.
        EXPECT_EQ(target.rfind("/dev/pts/", 0), std::string::npos) << "descriptor " << fd << ": " << target;
        if (onlyStandard) {
            EXPECT_LE(fd, 2) << "descriptor " << fd << ": " << target;
        }
    }
    // The child must still have descriptors 0 to 2, whatever they name.
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(child.Descriptors.count(fd), 1u) << fd;
    for (const char* name : {"LD_PRELOAD", "QV_CALLERS_OWN"}) EXPECT_EQ(child.Environment.count(name), 0u) << name;
    auto value = [&](const std::string& name) {
        auto it = child.Environment.find(name);
        return it == child.Environment.end() ? std::string("<unset>") : it->second;
    };
    EXPECT_EQ(value("USER"), user);
    EXPECT_EQ(value("LOGNAME"), user);
    const passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(value("HOME"), pw->pw_dir);
    EXPECT_EQ(value("SHELL"), pw->pw_shell);
    EXPECT_EQ(value("PATH"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

// No waitpid here: /proc/<pid>/stat is polled for up to about 10 s, and it disappears only once
// the process's parent has reaped it.
void EndProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 2000 && access(stat.c_str(), F_OK) == 0; ++i) usleep(5000);
}

}  // namespace testsupport
