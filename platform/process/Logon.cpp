#include "platform/process/Logon.h"

#include <cerrno>

#include "platform/process/AccountEnvironment.h"

#include "platform/services/ServiceManager.h"
#include "platform/services/ServiceProcess.h"

namespace {

TLogonToken AccountTokenOf(const serviceproc::TAccount& account) {
    TLogonToken token = serviceproc::TokenOf(account);
    token.Environment = AccountEnvironment(token, TServiceManager::EnvironmentFile());
    return token;
}

}  // namespace

bool LogonUser(const std::string& user, const std::string& domain, const std::string& password,
               TLogonToken& token, std::string& error) {
    // Without a domain the account would name a local user anyway; the logon asks for one.
    if (domain.empty()) {
        error = serviceproc::UnknownAccountText();
        return false;
    }
    const std::string account = domain + "\\" + user;
    serviceproc::TAccount found;
    if (!serviceproc::CheckLogon(account, password, TServiceManager::LogonConfigFolder(), &error) ||
        !serviceproc::ResolveAccount(account, found))
        return false;
    token = AccountTokenOf(found);
    return true;
}

bool AccountToken(uint32_t uid, TLogonToken& token) {
    serviceproc::TAccount found;
    if (!serviceproc::LookUpAccount(uid, found)) return false;
    token = AccountTokenOf(found);
    return true;
}
