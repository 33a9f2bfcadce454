/*
 * Builds the environment of a program started as an account, entry by entry, instead of passing
 * one on. It starts from a fixed PATH and the account's HOME, SHELL, USER and LOGNAME. It adds
 * LANG from the system's locale files and only the proxy and trust variables that the environment
 * file sets. ReadEnvironmentFile parses both kinds of file.
 */
#include "platform/process/AccountEnvironment.h"

#include <fstream>

#include "platform/process/Process.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// The first of the two files that sets a non-empty LANG wins. A missing file reads as empty, and
// the loop goes on to the next one.
std::string SystemLanguage() {
    for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
        auto values = ReadEnvironmentFile(file);
        auto lang = values.find("LANG");
        if (lang != values.end() && !lang->second.empty()) return lang->second;
    }
    return std::string();
}

// What an account's program takes of the system environment: the proxy settings the Internet-API
// transport reads ("the system's proxy settings") and where TLS finds the authorities it trusts.
const char* const kSystemVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                        "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

}  // namespace

std::map<std::string, std::string> ReadEnvironmentFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The cut at '#' comes before any quote handling, so a '#' inside quotes also ends the
        // value.
        line = Trim(line.substr(0, line.find('#')));
        // 7 is the length of "export ".
        if (line.rfind("export ", 0) == 0) line = TrimLeft(line.substr(7));
        size_t eq = line.find('=');
        // Lines without '=' or with nothing before it are skipped.
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        // The name is not trimmed, so "A =1" has a blank in its name and is skipped.
        if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
            std::string::npos)
            continue;
        // Quotes are removed only when both ends hold the same kind: "'x'" gives x, and "\"x'"
        // stays as it is.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // A name set twice keeps its last value.
        values[name] = value;
    }
    return values;
}

std::vector<std::string> AccountEnvironment(const TLogonToken& token, const std::string& environmentFile) {
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + (token.HomeDirectory.empty() ? std::string("/") : token.HomeDirectory),
        "SHELL=" + (token.Shell.empty() ? std::string("/bin/sh") : token.Shell),
    };
    if (!token.UserName.empty()) {
        env.push_back("USER=" + token.UserName);
        env.push_back("LOGNAME=" + token.UserName);
    }
    std::string lang = SystemLanguage();
    if (!lang.empty()) env.push_back("LANG=" + lang);
    // An unreadable file gives an empty map, so none of the variables below are added.
    auto system = ReadEnvironmentFile(environmentFile);
    for (const char* name : kSystemVariables) {
        auto value = system.find(name);
        if (value != system.end()) env.push_back(std::string(name) + "=" + value->second);
    }
    return env;
}
