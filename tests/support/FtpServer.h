// A real FTP server for the tests (pyftpdlib under the system's Python): one user with a
// writable home folder of its own, on 127.0.0.1 and an ephemeral port, active and passive data
// connections; file names are kept as the client's bytes. Stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace testsupport {

class FtpServer {
public:
    explicit FtpServer(std::string user = "qv user", std::string password = "s3cr\xe9t pw");
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    const std::string& Home() const { return home_.Path(); }  // with a trailing "/"
    std::string operator/(const std::string& name) const { return home_ / name; }
    // Every command and reply the server has logged so far.
    std::string Log() const;

private:
    void Stop();

    std::string user_;
    std::string password_;
    TempDir home_;
    TempDir work_;  // log and error output, outside the home folder
    pid_t pid_ = -1;
    int output_ = -1;  // the launcher's standard output, held open while it runs
    int port_ = 0;
};

}  // namespace testsupport
