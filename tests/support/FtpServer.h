// A real FTP server for the tests (pyftpdlib under the system's Python): one user with a
// writable home folder of its own, on 127.0.0.1 and an ephemeral port, active and passive data
// connections; file names are kept as the client's bytes. Stopped by the destructor.
//
// handler, when not empty, is Python source run beside the server's own code (where
// ByteNameHandler, DTPHandler and logging are known) that defines the class Handler, derived
// from ByteNameHandler: the server then misbehaves as that class says. perm gives the user's
// rights in pyftpdlib's letters (e list folders' entry, l list, r fetch, w store, d delete,
// f rename, ...).
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace testsupport {

namespace ftpperm {
extern const std::string All;
extern const std::string WriteOnly;       // enter, list, store
extern const std::string WriteAndDelete;  // enter, list, store, delete
extern const std::string WriteAndRename;  // enter, list, fetch, store, rename
}  // namespace ftpperm

class FtpServer {
public:
    explicit FtpServer(const std::string& handler = "", std::string user = "qv user",
                       std::string password = "s3cr\xe9t pw");
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Stops the server and starts it again with another handler and rights: the same folders
    // and log, another port.
    void Restart(const std::string& handler, const std::string& perm = ftpperm::All);

    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    const std::string& Password() const { return password_; }
    const std::string& Home() const { return home_.Path(); }  // with a trailing "/"
    std::string operator/(const std::string& name) const { return home_ / name; }
    // Every command and reply the server has logged so far.
    std::string Log() const;

private:
    void Start(const std::string& handler, const std::string& perm);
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
extern const std::string SizeSmaller;        // SIZE answers 5000, whatever the file
extern const std::string SizeLarger;         // SIZE answers 20000, whatever the file
extern const std::string SizeRefused;        // SIZE refused with 550
extern const std::string RetrCutShort;       // a RETR sends 5,000 bytes, then fails with 451
extern const std::string StoreDiskFull;      // a STOR cut off by 452 after 32,768 bytes, kept
extern const std::string RenameRefused;      // RNTO refused with 553
extern const std::string NoGreeting;         // a connection is never greeted
extern const std::string RetrUnanswered;     // RETR gets no reply at all
extern const std::string RetrSilent;         // RETR answers 150, its data connection sends nothing
extern const std::string StoreUnread;        // a STOR's data connection is never read
extern const std::string StoreCutShort;      // a STOR keeps 2,560,000 bytes, answered 226 all the same
extern const std::string DotNamesRefused;    // STOR of a name beginning with "." refused with 553
extern const std::string RenameKeepsTarget;  // RNTO onto an existing name refused with 550
extern const std::string RenameBusy;         // RNTO answered 450
extern const std::string DeleteBusy;         // DELE answered 450
extern const std::string SizeWithZeros;      // SIZE gives the right size with leading zeros
extern const std::string DotNamesBusy;       // STOR of a name beginning with "." answered 450
// DELE refused with "550 Permission denied." for every name but a release file (".oki" in any case)
extern const std::string DeleteDataRefused;
// DELE refused with "550 Permission denied." for every name while the user's home folder holds a
// file named "sem-dele"
extern const std::string DeleteRefusedWhileMarked;
// A plain NLST leaves out the names beginning with "." and "NLST -a" gives them, as vsftpd and
// ProFTPD do in their default set-ups; MDTM is answered
extern const std::string NlstHidesDotNames;
extern const std::string NoStamps;  // SIZE and MDTM answered "500 Unknown command."
// CWD into "saida" refused with a reply of 10,000 lines (140 KB), RETR with one of 10,000 longer lines
// (680 KB, more than libcurl reads of a reply)
extern const std::string LongRefusal;
}  // namespace ftpfault

}  // namespace testsupport
