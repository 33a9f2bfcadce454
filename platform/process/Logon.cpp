#include "platform/process/Logon.h"

#include <cerrno>

#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceProcess.h"

bool LogonUser(const std::string& user, const std::string& domain, const std::string& password,
               TLogonToken& token) {
    // Without a domain the account would name a local user anyway; the logon asks for one.
    if (domain.empty()) {
        errno = EACCES;
        return false;
    }
    const std::string account = domain + "\\" + user;
    serviceproc::TAccount found;
    if (!serviceproc::ResolveAccount(account, found) ||
        !serviceproc::CheckLogon(account, password, TServiceManager::LogonConfigFolder()))
        return false;
    token = TLogonToken();
    token.UserId = found.Uid;
    token.GroupId = found.Gid;
    token.Groups.assign(found.Groups.begin(), found.Groups.end());
    token.HomeDirectory = found.Home;
    return true;
}
