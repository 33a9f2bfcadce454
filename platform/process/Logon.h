// Account logon: a user's password checked through PAM (service "qvpontra2", the configuration
// folder of the service manager's account check). The domain "." or this computer's name names
// this computer; any other domain is refused, as is a user unknown here. The password is neither
// logged nor kept. Texts are Windows-1252.
#pragma once

#include <string>

#include "platform/process/Process.h"

// On success token holds the account's ids, groups and home folder. Otherwise false, and error is
// PAM's text for the outcome (pam_strerror): a wrong password or a refused account as PAM tells it,
// an unknown user, another domain or none as a user PAM does not know.
bool LogonUser(const std::string& user, const std::string& domain, const std::string& password,
               TLogonToken& token, std::string& error);

// The token of the local user uid, without a logon: for root starting a program as that user.
// false with errno ESRCH when there is no such user.
bool AccountToken(uint32_t uid, TLogonToken& token);
