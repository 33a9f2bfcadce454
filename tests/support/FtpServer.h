// A real FTP server for the tests (pyftpdlib under the system's Python): one user with a
// writable home folder of its own, on 127.0.0.1 and an ephemeral port, active and passive data
// connections; file names are kept as the client's bytes. Stopped by the destructor.
//
// handler, when not empty, is Python source run beside the server's own code (where
// ByteNameHandler, DTPHandler and logging are known) that defines the class Handler, derived
// from ByteNameHandler: the server then misbehaves as that class says.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace testsupport {

class FtpServer {
public:
    explicit FtpServer(const std::string& handler = "", std::string user = "qv user",
                       std::string password = "s3cr\xe9t pw");
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Stops the server and starts it again with another handler: the same folders and log,
    // another port.
    void Restart(const std::string& handler);

    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    const std::string& Home() const { return home_.Path(); }  // with a trailing "/"
    std::string operator/(const std::string& name) const { return home_ / name; }
    // Every command and reply the server has logged so far.
    std::string Log() const;

private:
    void Start(const std::string& handler);
    void Stop();

    std::string user_;
    std::string password_;
    TempDir home_;
    TempDir work_;  // log and error output, outside the home folder
    pid_t pid_ = -1;
    int output_ = -1;  // the launcher's standard output, held open while it runs
    int port_ = 0;
};

// Handlers of servers that misbehave on purpose.
namespace ftpfault {
extern const std::string SizeSmaller;     // SIZE answers 5000, whatever the file
extern const std::string SizeLarger;      // SIZE answers 20000, whatever the file
extern const std::string SizeRefused;     // SIZE refused with 550
extern const std::string RetrCutShort;    // a RETR sends 5,000 bytes, then fails with 451
extern const std::string StoreDiskFull;   // a STOR cut off by 452 after 32,768 bytes, kept
extern const std::string RenameRefused;   // RNTO refused with 553
extern const std::string NoGreeting;      // a connection is never greeted
extern const std::string RetrUnanswered;  // RETR gets no reply at all
extern const std::string RetrSilent;      // RETR answers 150, its data connection sends nothing
extern const std::string StoreUnread;     // a STOR's data connection is never read
}  // namespace ftpfault

}  // namespace testsupport
