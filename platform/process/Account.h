// Local accounts: the user an account names, the password check through PAM, a user's token, and
// the two system settings a logon takes (the PAM configuration folder, the environment file).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace accounts {

// The local user an account names: "user", ".\user" or "<this computer>\user".
struct TAccount {
    uid_t Uid = 0;
    gid_t Gid = 0;
    std::vector<gid_t> Groups;
    std::string User, Home, Shell;  // names of the operating system
};

// false (EACCES) for another domain or an unknown user.
bool ResolveAccount(const std::string& account, TAccount& user);
// The account's password checked through PAM (service "qvpontra2", the configuration folder
// LogonConfigFolder()); false with EKEYREJECTED (ENXIO for an account that is no local user), and
// when error is given, PAM's text for the outcome (Windows-1252): an account that is no local user
// reads as a user PAM does not know.
bool CheckLogon(const std::string& account, const std::string& password, std::string* error = nullptr);
// PAM's text for a user it does not know.
std::string UnknownAccountText();
// The account's token, without an environment of its own.
TLogonToken TokenOf(const TAccount& user);
// The local user uid; false (ESRCH) when there is none.
bool LookUpAccount(uid_t uid, TAccount& user);
// The account the calling process runs as.
TAccount CurrentAccount();

// PAM configuration folder of the password check; empty: the system's.
void SetLogonConfigFolder(const std::string& folder);
std::string LogonConfigFolder();
// The system environment file (the login system's, /etc/environment by the build setting) whose
// proxy and trust variables a program started as an account gets: the one set here, else the
// environment variable QVPONTRA2_ENVIRONMENT_FILE, else the build setting.
void SetEnvironmentFile(const std::string& file);
std::string EnvironmentFile();

}  // namespace accounts
