#include "support/FtpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {
// pyftpdlib is a Debian package of the system's Python, not of any other interpreter on PATH.
const char* const kPython = "/usr/bin/python3";
const char* const kLauncher = QV_SOURCE_DIR "/tests/support/FtpServer.py";
}  // namespace

FtpServer::FtpServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    std::vector<std::string> args = {kPython, kLauncher,    "--home",  home_.Path(), "--user",
                                     user_,   "--password", password_, "--log",      work_ / "ftp.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string errors = work_ / "stderr.txt";

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
        dup2(fds[1], 1);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    output_ = fds[0];

    // The launcher prints the port it was given as its first line.
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd p{output_, POLLIN, 0};
        char buf[64];
        ssize_t n = poll(&p, 1, 30000) == 1 ? read(output_, buf, sizeof buf) : -1;
        if (n <= 0) {
            std::string why = ReadFile(errors);
            Stop();
            throw std::runtime_error("FTP server did not start: " + why);
        }
        line.append(buf, n);
    }
    port_ = std::stoi(line);
}

FtpServer::~FtpServer() {
    Stop();
}

void FtpServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (output_ >= 0) close(output_);
    output_ = -1;
}

std::string FtpServer::Log() const {
    return ReadFile(work_ / "ftp.log");
}

}  // namespace testsupport
