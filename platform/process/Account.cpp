#include "platform/process/Account.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QVSettings.h"
#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

namespace accounts {
namespace {

std::mutex settingsLock;
std::string logonConfigFolder;
std::string environmentFile;

bool FillAccount(const passwd* pw, TAccount& user) {
    user.Uid = pw->pw_uid;
    user.Gid = pw->pw_gid;
    user.User = pw->pw_name;
    user.Home = pw->pw_dir ? pw->pw_dir : "/";
    user.Shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        user.Groups.assign(static_cast<size_t>(count), 0);
        int n = count;
        if (getgrouplist(pw->pw_name, pw->pw_gid, user.Groups.data(), &n) >= 0) {
            user.Groups.resize(static_cast<size_t>(n));
            return true;
        }
        count = n > count ? n : count * 2;
    }
    user.Groups.assign(1, pw->pw_gid);
    return true;
}

bool LookUpUser(const std::string& name, TAccount& user) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    return FillAccount(found, user);
}

std::string HostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

// The PAM conversation: the password for every hidden prompt, nothing for the others.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            answers[i].resp = strdup(static_cast<const char*>(data));
            if (!answers[i].resp) {
                for (int j = 0; j < i; ++j) free(answers[j].resp);
                free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

}  // namespace

bool ResolveAccount(const std::string& account, TAccount& user) {
    size_t slash = account.rfind('\\');
    std::string domain = slash == std::string::npos ? std::string() : account.substr(0, slash);
    std::string name = slash == std::string::npos ? account : account.substr(slash + 1);
    bool local = domain.empty() || domain == "." || SameText(domain, Utf8ToAnsi(HostName()));
    if (!local || name.empty() || !LookUpUser(AnsiToUtf8(name), user)) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool CheckLogon(const std::string& account, const std::string& password, std::string* error) {
    TAccount user;
    if (!ResolveAccount(account, user)) {
        if (error) *error = UnknownAccountText();
        errno = ENXIO;
        return false;
    }
    std::string secret = AnsiToUtf8(password);
    pam_conv conv{Converse, secret.data()};
    pam_handle_t* pam = nullptr;
    const std::string pamFolder = LogonConfigFolder();
    int rc = pam_start_confdir("qvpontra2", user.User.c_str(), &conv,
                               pamFolder.empty() ? nullptr : pamFolder.c_str(), &pam);
    if (rc == PAM_SUCCESS) rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (error && rc != PAM_SUCCESS) *error = Utf8ToAnsi(pam_strerror(pam, rc));
    if (pam) pam_end(pam, rc);
    explicit_bzero(secret.data(), secret.size());
    if (rc != PAM_SUCCESS) {
        errno = EKEYREJECTED;
        return false;
    }
    return true;
}

std::string UnknownAccountText() {
    return Utf8ToAnsi(pam_strerror(nullptr, PAM_USER_UNKNOWN));
}

bool LookUpAccount(uid_t uid, TAccount& user) {
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        errno = ESRCH;
        return false;
    }
    return FillAccount(found, user);
}

TLogonToken TokenOf(const TAccount& user) {
    TLogonToken token;
    token.UserId = user.Uid;
    token.GroupId = user.Gid;
    token.Groups.assign(user.Groups.begin(), user.Groups.end());
    token.HomeDirectory = user.Home;
    token.UserName = user.User;
    token.Shell = user.Shell;
    return token;
}

TAccount CurrentAccount() {
    TAccount user;
    if (!LookUpAccount(geteuid(), user)) {
        user.Uid = geteuid();
        user.Gid = getegid();
        user.Home = "/";
        user.Shell = "/bin/sh";
    }
    return user;
}

void SetLogonConfigFolder(const std::string& folder) {
    std::lock_guard<std::mutex> g(settingsLock);
    logonConfigFolder = folder;
}

std::string LogonConfigFolder() {
    std::lock_guard<std::mutex> g(settingsLock);
    return logonConfigFolder;
}

void SetEnvironmentFile(const std::string& file) {
    std::lock_guard<std::mutex> g(settingsLock);
    environmentFile = file;
}

std::string EnvironmentFile() {
    std::lock_guard<std::mutex> g(settingsLock);
    if (!environmentFile.empty()) return environmentFile;
    const char* env = std::getenv("QVPONTRA2_ENVIRONMENT_FILE");
    return env && *env ? env : QVSettings::EnvironmentFile;
}

}  // namespace accounts
