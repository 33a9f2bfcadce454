/*
 * Turns a checked logon or a bare uid into a token whose Environment is built from the account and
 * the configured environment file. The token is written only on success.
 */
#include "platform/process/Logon.h"

#include <cerrno>

#include "platform/process/Account.h"
#include "platform/process/AccountEnvironment.h"

namespace {

TLogonToken AccountTokenOf(const accounts::TAccount& account) {
    TLogonToken token = accounts::TokenOf(account);
    token.Environment = AccountEnvironment(token, accounts::EnvironmentFile());
    return token;
}

}  // namespace

bool LogonUser(const std::string& user, const std::string& domain, const std::string& password,
               TLogonToken& token, std::string& error) {
    // Without a domain the account would name a local user anyway; the logon asks for one.
    if (domain.empty()) {
        error = accounts::UnknownAccountText();
        return false;
    }
    const std::string account = domain + "\\" + user;
    accounts::TAccount found;
    // The account is resolved only after PAM accepts the password, so a wrong password never
    // reaches ResolveAccount.
    if (!accounts::CheckLogon(account, password, &error) || !accounts::ResolveAccount(account, found))
        return false;
    token = AccountTokenOf(found);
    return true;
}

bool AccountToken(uint32_t uid, TLogonToken& token) {
    accounts::TAccount found;
    if (!accounts::LookUpAccount(uid, found)) return false;
    token = AccountTokenOf(found);
    return true;
}
