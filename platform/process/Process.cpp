#include "platform/process/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

bool CreatePipe(TPipe& ends, int bufferSize) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // Refused sizes leave the system's own buffer; nothing relies on the exact size.
    if (bufferSize > 0) fcntl(fds[0], F_SETPIPE_SZ, bufferSize);
    ends.ReadHandle = fds[0];
    ends.WriteHandle = fds[1];
    return true;
}

void ClosePipeHandle(int& handle) {
    if (handle != InvalidPipeHandle) close(handle);
    handle = InvalidPipeHandle;
}

bool PeekPipe(int handle, uint32_t& bytesWaiting) {
    int n = 0;
    if (ioctl(handle, FIONREAD, &n) != 0) return false;
    bytesWaiting = static_cast<uint32_t>(n);
    return true;
}

bool WaitPipeReadable(int handle, int timeoutMs) {
    pollfd p{handle, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

bool ReadPipe(int handle, std::string& data, uint32_t count) {
    size_t old = data.size();
    data.resize(old + count);
    ssize_t n;
    do {
        n = read(handle, data.data() + old, count);
    } while (n < 0 && errno == EINTR);
    data.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    return n >= 0;
}

bool WritePipe(int handle, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(handle, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

static bool IsArgumentBlank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    for (;;) {
        while (i < n && IsArgumentBlank(text[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            size_t slashes = 0;
            while (i < n && text[i] == '\\') ++slashes, ++i;
            if (i < n && text[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(slashes, '\\');
            if (i >= n || (!quoted && IsArgumentBlank(text[i]))) break;
            arg += text[i++];
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The program's path as the child will execute it: absolute, so that the child's working folder
// does not change which program runs; a bare name is searched in the caller's PATH.
static bool ResolveProgram(const std::string& name, std::string& path) {
    auto absolute = [](const std::string& p) {
        if (!p.empty() && p[0] == '/') return p;
        char cwd[4096];
        return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : p;
    };
    if (name.find('/') != std::string::npos) {
        path = absolute(name);
        return true;
    }
    const char* env = std::getenv("PATH");
    std::string list = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (!name.empty() && start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            path = absolute(candidate);
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A descriptor number of at least 3, so that placing the standard handles cannot close it.
static int AboveStandardHandles(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

namespace {

// What one launch needs, made before the fork: between fork and exec only async-signal-safe calls.
struct TLaunch {
    std::string program;  // absolute, as the system spells it
    std::vector<std::string> args, env;
    bool callerEnvironment = false;  // env unused: the child keeps the caller's
    std::string dir;                 // empty: stays (with a token: "/")
    const TLogonToken* token = nullptr;
    int handles[3] = {InvalidPipeHandle, InvalidPipeHandle, InvalidPipeHandle};
    bool detached = false;
};

void WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// Reads size bytes or up to the end; false on a read error.
bool ReadAll(int fd, void* data, size_t size, size_t& got) {
    got = 0;
    char* p = static_cast<char*>(data);
    while (got < size) {
        ssize_t n = read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Marks every descriptor from 3 on close-on-exec: none of the caller's reaches the program.
// Where the system lacks close_range's flag, the descriptors are read from /proc/self/fd.
bool CloseOtherDescriptors() {
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const Entry*>(buf + at);
            int fd = 0;
            for (const char* c = e->name; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
            if (fd > 2 && fd != dir) fcntl(fd, F_SETFD, FD_CLOEXEC);
            at += e->reclen;
        }
    }
    int e = errno;
    close(dir);
    errno = e;
    return n == 0;
}

// The child's steps up to its program, each false with errno set when it fails. A detached child
// reports its process id through report before anything else.
bool PrepareChild(const TLaunch& l, const std::vector<gid_t>& groups, int report) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (l.token) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        if (setsid() < 0) {
            if (l.detached) _exit(127);  // its report would be read as a process id
            return false;
        }
    }
    if (l.detached) {
        // The program's own process, re-parented once its parent has ended; not a session leader,
        // so no terminal it opens becomes its controlling terminal.
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
        pid_t self = getpid();
        WriteAll(report, &self, sizeof self);
    }
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        int h = l.handles[i];
        // The caller's own standard handles may be its terminal: an account's child never gets them.
        if (h < 0 && l.token) h = open("/dev/null", O_RDWR | O_CLOEXEC);
        moved[i] = h >= 0 ? fcntl(h, F_DUPFD_CLOEXEC, 3) : -1;
        if (h >= 0 && moved[i] < 0) return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (moved[i] >= 0 && dup2(moved[i], i) < 0) return false;
    }
    if (l.token) {
        if (!CloseOtherDescriptors()) return false;
        // A process that is not root cannot set groups; it may still take its own ids.
        if (geteuid() == 0 && setgroups(groups.size(), groups.data()) != 0) return false;
        if (setgid(l.token->GroupId) != 0 || setuid(l.token->UserId) != 0) return false;
    }
    if (l.detached) umask(022);
    const char* dir = !l.dir.empty() ? l.dir.c_str() : l.token ? "/" : nullptr;
    return !dir || chdir(dir) == 0;
}

// Forks and executes the launch; the child's process id, or -1 with errno when the program did not
// start (a failed step of the child reported through a pipe that closes unwritten at a good exec).
pid_t Launch(const TLaunch& l) {
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> v;
        for (auto& t : texts) v.push_back(t.data());
        v.push_back(nullptr);
        return v;
    };
    std::vector<std::string> args = l.args, env = l.env;
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envv = pointers(env);
    char** envp = l.callerEnvironment ? environ : envv.data();
    std::vector<gid_t> groups;
    if (l.token) groups.assign(l.token->Groups.begin(), l.token->Groups.end());

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    report[0] = AboveStandardHandles(report[0]);
    report[1] = AboveStandardHandles(report[1]);
    if (report[0] < 0 || report[1] < 0) {
        int e = errno;
        if (report[0] >= 0) close(report[0]);
        if (report[1] >= 0) close(report[1]);
        errno = e;
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (PrepareChild(l, groups, report[1])) execve(l.program.c_str(), argv.data(), envp);
        int e = errno;
        WriteAll(report[1], &e, sizeof e);
        _exit(127);
    }
    int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        errno = forkError;
        return -1;
    }
    int childError = 0;
    size_t got = 0;
    if (l.detached) {
        // The first child ends at once; the program is its child.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_t grandchild = 0;
        if (!ReadAll(report[0], &grandchild, sizeof grandchild, got) || got != sizeof grandchild) {
            close(report[0]);
            errno = EAGAIN;
            return -1;
        }
        pid = grandchild;
    }
    ReadAll(report[0], &childError, sizeof childError, got);
    close(report[0]);
    if (got == sizeof childError) {
        if (!l.detached) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        errno = childError;
        return -1;
    }
    return pid;
}

}  // namespace

TChildProcess::~TChildProcess() {
    if (pidfd_ >= 0) close(pidfd_);
    // Collects a child that has already ended; one still running goes on.
    if (pid_ > 0 && !ended_) waitpid(pid_, nullptr, WNOHANG);
}

void TChildProcess::Start(const TStartInfo& info) {
    TLaunch l;
    if (!ResolveProgram(AnsiToUtf8(info.FileName), l.program)) RaiseLastOSError(ENOENT);
    l.args.push_back(AnsiToUtf8(info.FileName));
    for (const auto& a : SplitCommandLine(info.Parameters)) l.args.push_back(AnsiToUtf8(a));
    if (info.EnvironmentBlock) {
        const std::string& block = *info.EnvironmentBlock;
        for (size_t p = 0; p < block.size() && block[p] != '\0';) {
            size_t z = block.find('\0', p);
            if (z == std::string::npos) z = block.size();
            l.env.push_back(AnsiToUtf8(block.substr(p, z - p)));
            p = z + 1;
        }
    } else if (info.Token) {
        l.env = info.Token->Environment;
    } else {
        l.callerEnvironment = true;
    }
    l.dir = AnsiToUtf8(info.WorkingDirectory);
    l.token = info.Token;
    l.handles[0] = info.StdInput;
    l.handles[1] = info.StdOutput;
    l.handles[2] = info.StdError;
    pid_t pid = Launch(l);
    if (pid < 0) RaiseLastOSError();
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool StartDetached(const std::string& program, const TLogonToken& token,
                   const std::vector<std::string>& environment, uint32_t& pid) {
    TLaunch l;
    l.program = program;
    l.args.push_back(program);
    l.env = environment;
    l.token = &token;
    l.detached = true;
    pid_t started = Launch(l);
    if (started < 0) return false;
    pid = static_cast<uint32_t>(started);
    return true;
}

TProcessInformation TChildProcess::Information() const {
    return {pid_, pid_};
}

void TChildProcess::Collect(int status) {
    ended_ = true;
    if (WIFEXITED(status)) {
        exitCode_ = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        exitCode_ = 128 + static_cast<uint32_t>(WTERMSIG(status));
    }
}

TChildProcess::TWaitResult TChildProcess::Wait(int timeoutMs) {
    if (ended_) return TWaitResult::Ended;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(ms > 0 ? ms : 0);
    };
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            Collect(status);
            return TWaitResult::Ended;
        }
        if (r < 0 && errno != EINTR) {
            waitError_ = errno;
            return TWaitResult::Failed;
        }
        if (r == 0 && left() == 0) return TWaitResult::TimedOut;
        if (pidfd_ >= 0) {
            // Readable once the child has ended.
            pollfd p{pidfd_, POLLIN, 0};
            if (poll(&p, 1, left()) < 0 && errno != EINTR) {
                waitError_ = errno;
                return TWaitResult::Failed;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, left())));
        }
    }
}

bool TChildProcess::GetExitCode(uint32_t& code) {
    if (!ended_) {
        errno = waitError_ ? waitError_ : ECHILD;
        return false;
    }
    code = exitCode_;
    return true;
}

bool TChildProcess::Terminate(uint32_t exitCode) {
    if (ended_) return true;
    if (kill(pid_, SIGKILL) != 0) return false;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    Collect(status);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) exitCode_ = exitCode;
    return true;
}
