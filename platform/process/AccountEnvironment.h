// The environment a program started as an account gets: built afresh from the account and the
// system's files, never taken from the caller. Texts as the system spells them (UTF-8).
#pragma once

#include <map>
#include <string>
#include <vector>

struct TLogonToken;

// PATH (the system's folders), HOME, SHELL, USER and LOGNAME of the account, the system's LANG
// (/etc/locale.conf, /etc/default/locale), and the proxy and trust variables (http_proxy,
// https_proxy, no_proxy in either case, SSL_CERT_FILE, SSL_CERT_DIR) that environmentFile sets;
// nothing else of that file. A file that cannot be read sets nothing.
std::vector<std::string> AccountEnvironment(const TLogonToken& token, const std::string& environmentFile);

// The variables of a file in the login system's form (pam_env's environment files): "NAME=value"
// lines, "#" to the end of a line a comment, an optional "export " before the name, a value in
// quotes taken without them.
std::map<std::string, std::string> ReadEnvironmentFile(const std::string& path);
