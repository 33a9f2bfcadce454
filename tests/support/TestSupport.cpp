/*
 * Low-level helpers shared by the test support: a self-deleting temporary folder, a child's
 * environment, whole-file reads and writes, sorted folder listings, and a view of processes
 * through /proc. ProcessLives, LiveProcesses, ProcessVariable and EndProcesses build on one
 * another. EndProcesses lists live pids, filters them with the caller's predicate, sends SIGKILL
 * and waits for them to end.
 */
#include "support/TestSupport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700. path_ gets a
    // trailing "/".
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl + "/";
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal leaves the
    // folder behind.
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries) {
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // An inherited variable is dropped when any entry has the same name, and the entries are
        // appended at the end. For example, PATH=/bin HOME=/root with {"HOME=/tmp"} gives
        // PATH=/bin HOME=/tmp.
        for (const std::string& x : entries) replaced = replaced || nameOf(x) == nameOf(*e);
        if (!replaced) env.emplace_back(*e);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields "", so a vanished /proc entry reads as empty.
    s << in.rdbuf();
    return s.str();
}

time_t PreciseNow() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Returns whole seconds; the nanoseconds are dropped.
    return ts.tv_sec;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorting makes the result independent of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Truncates any existing file; errors are not reported.
    out << content;
}

// A zombie has ended: only its parent has not reaped it yet.
bool ProcessLives(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is used because the command name in parentheses may itself contain ')' or
    // spaces. For "12 (a) b) R ...", the state read is 'R'. An empty read means not alive.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::vector<pid_t> LiveProcesses() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        // Only all-digit entries are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (ProcessLives(pid)) pids.push_back(pid);
    }
    return pids;
}

std::string ProcessVariable(pid_t pid, const std::string& name) {
    const std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    const std::string prefix = name + "=";
    // Entries are separated by NUL. Matching "name=" keeps NAME from matching NAMEX. An absent
    // variable and an empty value both give "".
    for (size_t start = 0, end; start < environment.size(); start = end + 1) {
        end = environment.find('\0', start);
        if (end == std::string::npos) end = environment.size();
        if (environment.compare(start, prefix.size(), prefix) == 0)
            return environment.substr(start + prefix.size(), end - start - prefix.size());
    }
    return std::string();
}

void EndProcesses(const std::function<bool(pid_t)>& which) {
    std::vector<pid_t> ending;
    for (pid_t pid : LiveProcesses())
        if (pid != getpid() && which(pid) && kill(pid, SIGKILL) == 0) ending.push_back(pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t pid : ending)
        while (ProcessLives(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool MakeFullDevice(const std::string& path) {
    // Makes a character device with mode 0666 and device numbers 1 and 7. It returns false when
    // mknod fails, for example without privilege or when the path already exists.
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

}  // namespace testsupport
