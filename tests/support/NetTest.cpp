/*
 * Small RAII helpers for the network tests: an environment variable set for a scope, a loopback
 * port that is bound but not listening, a fixed byte pattern, peak memory read from /proc, and a
 * watchdog that ends the process when a scope outlives its time. Each class releases or restores
 * in its destructor what its constructor took. Deadline keeps its mutex, condition variable and
 * thread in a heap State, which the watcher thread reaches through a copied pointer.
 */
#include "support/NetTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv overwrites it. A variable that was absent at the start
    // is unset again at the end, not set to empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

RefusingPort::RefusingPort() {
    // Binding port 0 picks a free ephemeral port, and getsockname reads it back. Because listen is
    // never called, a connect to that port is refused.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no port to refuse on");
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
    close(fd_);
}

std::string PatternBytes(size_t n) {
    std::string s(n, '\0');
    // Examples: i=1 gives 131, i=2 gives 262 & 0xff = 6, and i=7 gives (917 + 1) & 0xff = 150.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

bool ResetPeakMemory() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    return static_cast<bool>(reset);
}

long PeakMemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Deadline::State {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::thread watcher;
};

Deadline::Deadline(int seconds, std::string what) : state_(new State) {
    state_->watcher = std::thread([state = state_, seconds, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate makes wait_for return true only if ended was set before the timeout, which
        // also covers spurious wakeups. _Exit skips destructors and atexit handlers, so a hung
        // thread cannot hold up the exit.
        if (state->done.wait_for(lock, std::chrono::seconds(seconds), [state] { return state->ended; })) return;
        std::fprintf(stderr, "FAILED: %s: not done within %d s\n", what.c_str(), seconds);
        std::fflush(stderr);
        std::_Exit(1);
    });
}

Deadline::~Deadline() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // ended is set under the mutex so the watcher cannot miss it between checking the
        // predicate and starting to wait. The join comes before the delete so the watcher never
        // touches freed State.
        state_->ended = true;
    }
    state_->done.notify_all();
    state_->watcher.join();
    delete state_;
}

}  // namespace testsupport
