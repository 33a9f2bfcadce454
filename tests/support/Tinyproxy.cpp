/*
 * Runs tinyproxy as a child process for one test. Start takes a loopback port the kernel just
 * handed out, writes a configuration naming that port and a log file in dir_, forks and execs
 * tinyproxy with "-d", and waits until the port accepts connections, with up to five attempts.
 * pid_ holds the child until Stop reaps it (SIGTERM, then SIGKILL after about five seconds), and
 * the destructor calls Stop. RequestLines and RequestCount parse the log file, so they show only
 * what tinyproxy has written to it so far.
 */
#include "support/Tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// A port on 127.0.0.1 that was free a moment ago.
int FreeLocalPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding with port 0 lets the kernel pick an unused port, and getsockname reads which one it
    // picked. The socket is closed before returning, so the port is only likely to be free when
    // tinyproxy binds it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Every failure path throws, and the descriptor is closed only when socket() succeeded.
        if (fd >= 0) close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts connections on 127.0.0.1:port; false when the process ended first
// (left unreaped) or the time ran out.
bool WaitForPort(int port, int timeoutMs, pid_t process) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // A successful connect means tinyproxy is listening. The probe connection is closed at
        // once, whatever the result.
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        siginfo_t info{};
        // WNOWAIT checks whether the child has exited without reaping it, so Stop can still
        // waitpid it. With WNOHANG and nothing to report, waitid returns 0 and leaves info zeroed,
        // so the si_pid test tells a real exit apart from "still running".
        if (waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == process)
            return false;
        // Polls every 10 ms, so the 10000 ms used by Start allows about 1000 probes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

Tinyproxy::Tinyproxy() {
    Start("", "", {});
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password, const std::vector<int>& connectPorts) {
    Start(user, password, connectPorts);
}

Tinyproxy::~Tinyproxy() {
    Stop();
}

std::string Tinyproxy::Log() const {
    return ReadFile(dir_ / "tinyproxy.log");
}

size_t Tinyproxy::RequestCount() const {
    return RequestLines().size();
}

std::vector<std::string> Tinyproxy::RequestLines() const {
    const std::string log = Log();
    const std::string mark = "Request (file descriptor";
    std::vector<std::string> lines;
    for (size_t p = 0; (p = log.find(mark, p)) != std::string::npos;) {
        const size_t start = log.find("): ", p) + 3, end = log.find('\n', p);
        lines.push_back(log.substr(start, end - start));
        // The next search starts after this line. A last line without a newline gives end == npos:
        // it is taken to the end of the log, and the search then stops.
        p = end;
    }
    return lines;
}

void Tinyproxy::Start(const std::string& user, const std::string& password, const std::vector<int>& connectPorts) {
    // Only these characters are let into the configuration line, so a value cannot break it. An
    // empty user passes the check and means no BasicAuth line is written.
    for (const std::string* word : {&user, &password})
        if (word->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos)
            throw std::invalid_argument("tinyproxy cannot take this user name or password");
    // The port may be taken between the probe and tinyproxy's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt probes a new port, because the previous one may have been taken in the
        // meantime.
        port_ = FreeLocalPort();
        std::string conf = "Port " + std::to_string(port_) +
                           "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 60\n"
                           "MaxClients 50\n"
                           "Allow 127.0.0.1\n"
                           "DisableViaHeader Yes\n"
                           "LogLevel Info\n"
                           "LogFile \"" +
                           dir_ / "tinyproxy.log" + "\"\n";
        // BasicAuth is written only for a non-empty user. ConnectPort lines are written only when
        // ports are given, and with none, CONNECT is not limited to any port.
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        for (int connectPort : connectPorts) conf += "ConnectPort " + std::to_string(connectPort) + "\n";
        WriteFile(dir_ / "tinyproxy.conf", conf);
        // The paths are built before fork, so the child only calls open, dup2, setenv and exec on
        // strings that already exist.
        std::string confPath = dir_ / "tinyproxy.conf";
        std::string outPath = dir_ / "tinyproxy.out";
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The child's stdout and stderr go to tinyproxy.out in append mode. The output of
            // every attempt builds up there, and the final error message includes it.
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            // With overwrite set to 0, PATH is set only when the test environment has none, so the
            // sbin folders are searched for tinyproxy.
            setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 0);
            execlp("tinyproxy", "tinyproxy", "-d", "-c", confPath.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit skips the parent's atexit handlers and stream
            // flushes that were copied into the child.
            _exit(127);
        }
        if (WaitForPort(port_, 10000, pid_)) return;
        // The failed child is reaped before the next attempt, which overwrites pid_.
        Stop();
    }
    throw std::runtime_error("tinyproxy did not start: " + ReadFile(dir_ / "tinyproxy.out"));
}

void Tinyproxy::Stop() {
    // pid_ <= 0 means no child is running, so calling Stop after an earlier Stop does nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 500 checks 10 ms apart give tinyproxy about 5 s to exit after SIGTERM.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The blocking waitpid after SIGKILL makes sure the child is reaped before pid_ is cleared.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace testsupport
