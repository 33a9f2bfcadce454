// Accounts and the launch of a service's program (private to platform/services).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace serviceproc {

// The local user an account names: "user", ".\user" or "<this computer>\user".
struct TAccount {
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups;
    std::string User, Home, Shell;  // names of the operating system
};

// false (EACCES) for another domain or an unknown user.
bool ResolveAccount(const std::string& account, TAccount& user);
// The account's password checked through PAM (service "qvpontra2"); false with EKEYREJECTED (ENXIO
// for an account that is no local user), and when error is given, PAM's text for the outcome (Windows-1252): an account that is no local
// user reads as a user PAM does not know.
bool CheckLogon(const std::string& account, const std::string& password, const std::string& pamFolder,
                std::string* error = nullptr);
// PAM's text for a user it does not know.
std::string UnknownAccountText();
// The account's token, without an environment of its own.
TLogonToken TokenOf(const TAccount& user);
// The local user uid; false (ESRCH) when there is none.
bool LookUpAccount(uid_t uid, TAccount& user);
// The account the calling process runs as.
TAccount CurrentAccount();

// Starts program (a path of the operating system, whole, without arguments) detached (StartDetached):
// new session, standard handles on /dev/null and no other descriptor, working folder "/", umask 022,
// default signal handling, the environment given, as the user when switchUser (else as the caller's
// own account).
// Returns once the program runs (pid set) or could not be started (false with errno).
bool SpawnDetached(const std::string& program, const TAccount& user, bool switchUser,
                   const std::vector<std::string>& environment, uint32_t& pid);

// A small environment for a service running as user (AccountEnvironment), with the database folder and the
// launched record's id passed on.
std::vector<std::string> ServiceEnvironment(const TAccount& user, const std::string& databaseFolder,
                                            const std::string& recordId, const std::string& environmentFile);
// The record id the manager launched this process for; "" when it was run otherwise.
std::string LaunchId();

// The program of a binary path (Windows-1252) as the file it names, when CheckTrustedPath allows
// it for uid: program gets that file's path (UTF-8, links resolved, so what was checked is what
// runs). Otherwise false with errno (EACCES when another user could change it) and why, a clear text.
bool CheckProgramPath(const std::string& binaryPath, uid_t uid, std::string& program, std::string& why);

// The settings file beside program (a path of the operating system; its name with ".ini"), where
// there is one, checked on one opening as OpenTrustedFile does for uid (a root service: 0). It chooses
// the folders the service reads, writes and deletes in. Otherwise false with errno and why, a clear
// text (Windows-1252) naming the file.
bool CheckSettingsFile(const std::string& program, uid_t uid, std::string& why);

}  // namespace serviceproc
