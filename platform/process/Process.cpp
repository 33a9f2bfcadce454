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
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

extern char** environ;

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

TChildProcess::~TChildProcess() {
    if (pidfd_ >= 0) close(pidfd_);
    // Collects a child that has already ended; one still running goes on.
    if (pid_ > 0 && !ended_) waitpid(pid_, nullptr, WNOHANG);
}

void TChildProcess::Start(const TStartInfo& info) {
    // Everything the child needs is made here: between fork and exec only async-signal-safe calls.
    std::string program;
    if (!ResolveProgram(AnsiToUtf8(info.FileName), program)) RaiseLastOSError(ENOENT);
    std::vector<std::string> args{AnsiToUtf8(info.FileName)};
    for (const auto& a : SplitCommandLine(info.Parameters)) args.push_back(AnsiToUtf8(a));
    std::vector<std::string> env;
    if (info.EnvironmentBlock) {
        const std::string& block = *info.EnvironmentBlock;
        for (size_t p = 0; p < block.size() && block[p] != '\0';) {
            size_t z = block.find('\0', p);
            if (z == std::string::npos) z = block.size();
            env.push_back(AnsiToUtf8(block.substr(p, z - p)));
            p = z + 1;
        }
    }
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> v;
        for (auto& t : texts) v.push_back(t.data());
        v.push_back(nullptr);
        return v;
    };
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envv = pointers(env);
    char** envp = info.EnvironmentBlock ? envv.data() : environ;
    std::string dir = AnsiToUtf8(info.WorkingDirectory);
    std::vector<gid_t> groups;
    if (info.Token) groups.assign(info.Token->Groups.begin(), info.Token->Groups.end());
    // A process that is not root cannot set groups; it may still take its own ids.
    const bool mayChangeGroups = geteuid() == 0;
    const int handles[3] = {info.StdInput, info.StdOutput, info.StdError};

    // The child reports a failed step through this pipe; it closes unwritten at a good exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) RaiseLastOSError();
    report[0] = AboveStandardHandles(report[0]);
    report[1] = AboveStandardHandles(report[1]);
    if (report[0] < 0 || report[1] < 0) {
        int e = errno;
        if (report[0] >= 0) close(report[0]);
        if (report[1] >= 0) close(report[1]);
        RaiseLastOSError(e);
    }

    // The child's steps, each false with errno set when it fails.
    auto prepareChild = [&]() -> bool {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int moved[3];
        for (int i = 0; i < 3; ++i) {
            moved[i] = handles[i] >= 0 ? fcntl(handles[i], F_DUPFD_CLOEXEC, 3) : -1;
            if (handles[i] >= 0 && moved[i] < 0) return false;
        }
        for (int i = 0; i < 3; ++i) {
            if (moved[i] >= 0 && dup2(moved[i], i) < 0) return false;
        }
        if (info.Token) {
            if (mayChangeGroups && setgroups(groups.size(), groups.data()) != 0) return false;
            if (setgid(info.Token->GroupId) != 0 || setuid(info.Token->UserId) != 0) return false;
        }
        return dir.empty() || chdir(dir.c_str()) == 0;
    };
    pid_t pid = fork();
    if (pid == 0) {
        if (prepareChild()) execve(program.c_str(), argv.data(), envp);
        int e = errno;
        [[maybe_unused]] ssize_t written = write(report[1], &e, sizeof e);
        _exit(127);
    }
    int forkError = errno;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        RaiseLastOSError(forkError);
    }
    int childError = 0;
    ssize_t n;
    do {
        n = read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        RaiseLastOSError(childError);
    }
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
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
