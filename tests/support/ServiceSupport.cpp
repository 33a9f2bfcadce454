/*
 * Support for the service manager's tests. It provides a private service database whose folder is
 * set in TServiceManager, copies of the test service program with a settings file, a throwaway
 * local user, a child-process runner that captures stdout and stderr, and helpers that poll for
 * service states. ServiceDatabase finds its leftover processes by the database folder in their
 * environment. ServiceDatabase and LocalUser both clean up in their destructors by killing
 * matching processes through EndProcesses.
 */
#include "support/ServiceSupport.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/services/ServiceManager.h"


namespace testsupport {

ServiceDatabase::ServiceDatabase() {
    // Mode 0755 lets other users, such as a LocalUser, enter and read these folders.
    chmod(dir_.Path().c_str(), 0755);
    folder_ = dir_ / "db";
    std::filesystem::create_directory(folder_);
    chmod(folder_.c_str(), 0755);
    TServiceManager::SetDatabaseFolder(folder_);
}

ServiceDatabase::~ServiceDatabase() {
    // Every process the manager started for this database has its folder in its environment: the
    // recorded services, one whose record is gone, one that said it stopped and still lives.
    auto started = [this](pid_t pid) { return ProcessVariable(pid, "QVPONTRA2_SERVICE_DB") == folder_; };
    auto running = [&] {
        std::vector<pid_t> pids;
        for (pid_t pid : LiveProcesses())
            if (pid != getpid() && started(pid)) pids.push_back(pid);
        return pids;
    };
    // A test that passed has stopped what it started (a stopped service's process may still be ending).
    if (!WaitUntil([&] { return running().empty(); }, 10000) && !::testing::Test::HasFailure())
        for (pid_t pid : running()) ADD_FAILURE() << "the test left the service process " << pid << " running";
    EndProcesses(started);
    // Clears the folder so a later test does not inherit this database.
    TServiceManager::SetDatabaseFolder("");
}

std::string ServiceDatabase::AddProgram(const std::string& sub,
                                        const std::map<std::string, std::string>& settings,
                                        const std::string& name) {
    std::string folder = dir_ / sub;
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    std::string program = folder + "/" + name;
    std::error_code ec;
    // Placed again, the program stays and its settings change.
    if (!std::filesystem::exists(program)) std::filesystem::create_hard_link(QV_PROGRAM_QVTestService, program, ec);
    if (ec) std::filesystem::copy_file(QV_PROGRAM_QVTestService, program);
    std::string cfg;
    // std::map iterates in key order, so {{"b","2"},{"a","1"}} is written as "a=1\nb=2\n". The
    // file is rewritten on every call.
    for (const auto& [key, value] : settings) cfg += key + "=" + value + "\n";
    WriteFile(folder + "/TestService.cfg", cfg);
    return program;
}

std::string ServiceDatabase::Bytes() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder_))
        if (e.is_regular_file()) all += ReadFile(e.path());
    return all;
}

std::string LocalUser::WhyNoLogon() {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) return "needs root and useradd";
#ifdef __SANITIZE_ADDRESS__
    // ASan's crypt interceptor has no libcrypt to call when pam_unix loads it (GCC bug 111057).
    return "pam_unix crashes under AddressSanitizer";
#else
    return std::string();
#endif
}

LocalUser::LocalUser(const std::string& password) {
    static int made = 0;
    // made is static and shared by every LocalUser in the process. The first user gets no suffix
    // (made++ yields 0); the second gets "_2" (made++ yields 1 and made is then 2).
    name_ = "qvtest" + std::to_string(getpid()) + (made++ ? "_" + std::to_string(made) : "");
    std::string cmd = "useradd -M " + name_ + " && echo '" + name_ + ":" + password + "' | chpasswd";
    // The shell returns chpasswd's status only after useradd succeeded, so created_ needs both
    // steps to succeed.
    created_ = std::system(cmd.c_str()) == 0;
    // If the lookup fails, uid_ and gid_ stay 0.
    if (passwd* pw = created_ ? getpwnam(name_.c_str()) : nullptr) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

LocalUser::~LocalUser() {
    if (!created_) return;
    // userdel refuses a user who still runs a process.
    if (uid_ != 0)
        EndProcesses([this](pid_t pid) {
            struct stat st;
            // The owner of /proc/<pid> is taken as the process's user.
            return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid_;
        });
    (void)!std::system(("userdel " + name_).c_str());
    // Qt's fallback runtime folder of a window run as the account, which userdel leaves behind.
    std::error_code ec;
    std::filesystem::remove_all("/tmp/runtime-" + name_, ec);
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnvironment,
                         const std::optional<std::string>& input) {
    // envp and argv point into env and all, which stay alive until posix_spawn has returned.
    std::vector<std::string> env = ChildEnvironment(extraEnvironment);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0 || (input && pipe(in) != 0)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        // In the child, the pipe ends become fds 0, 1 and 2, and the parent's ends are closed
        // there.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so that read returns 0 once the child and anything it passed
    // them to have closed theirs. Without this the read loop would never end.
    close(out[1]);
    close(err[1]);
    if (input) {
        close(in[0]);
        // A short line fits the pipe; the child reads it whenever it likes.
        signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] ssize_t written = write(in[1], input->data(), input->size());
        close(in[1]);
    }
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    ProgramResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    // POLLHUP is accepted as well, because a closed pipe may report only that. Each stream counts
    // as done on its first read of 0 or an error.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.Out : result.Err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // The condition is checked once more at the deadline, so a change during the last 10 ms
        // sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TServiceStatus StatusOf(TServiceHandle& service) {
    TServiceStatus s;
    // EXPECT marks the test failed but goes on, returning a default-constructed status.
    EXPECT_TRUE(service.QueryStatus(s)) << service.ServiceName();
    return s;
}

bool Reaches(TServiceHandle& service, uint32_t state) {
    return WaitUntil([&] { return StatusOf(service).CurrentState == state; });
}

bool Stops(TServiceHandle& service) {
    // The pid is taken before the stop. A pid of 0 skips the wait for the process.
    const auto pid = static_cast<pid_t>(StatusOf(service).ProcessId);
    TServiceStatus status;
    // ESRCH is accepted, meaning no such process, and the code then still waits for the stopped
    // state.
    if (!service.Control(SERVICE_CONTROL_STOP, status) && errno != ESRCH) return false;
    return Reaches(service, SERVICE_STOPPED) && WaitUntil([&] { return pid == 0 || !ProcessLives(pid); });
}

}  // namespace testsupport
