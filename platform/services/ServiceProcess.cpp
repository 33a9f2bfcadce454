#include "platform/services/ServiceProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/ansi/Ansi.h"
#include "platform/process/TrustedPath.h"
#include "platform/sysutils/SysUtils.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace serviceproc {
namespace {

const char kLaunchVariable[] = "QVPONTRA2_SERVICE_ID";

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

// The variables of a file in the login system's form (pam_env's environment files): "NAME=value"
// lines, "#" to the end of a line a comment, an optional "export " before the name, a value in
// quotes taken without them. A file that cannot be read sets nothing.
std::map<std::string, std::string> ReadEnvironmentFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line.substr(0, line.find('#')));
        if (line.rfind("export ", 0) == 0) line = TrimLeft(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
            std::string::npos)
            continue;
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        values[name] = value;
    }
    return values;
}

std::string SystemLanguage() {
    for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
        auto values = ReadEnvironmentFile(file);
        auto lang = values.find("LANG");
        if (lang != values.end() && !lang->second.empty()) return lang->second;
    }
    return std::string();
}

// What a service takes of the system environment: the proxy settings the Internet-API transport
// reads ("the system's proxy settings") and where TLS finds the authorities it trusts.
const char* const kSystemVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                        "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

void WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// In the forked child: only calls that are safe after fork in a threaded program.
[[noreturn]] void RunChild(const char* path, char* const* argv, char* const* envp, const TAccount& user,
                           bool switchUser, int report) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setsid() < 0) _exit(127);
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
    // The service's own process, re-parented once its parent has ended.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    pid_t self = getpid();
    WriteAll(report, &self, sizeof self);
    int err = 0;
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) err = errno;
    if (!err && null > 2) close(null);
    if (!err) syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!err && chdir("/") != 0) err = errno;
    umask(022);
    if (!err && switchUser) {
        if (setgroups(user.Groups.size(), user.Groups.data()) != 0 || setgid(user.Gid) != 0 ||
            setuid(user.Uid) != 0)
            err = errno;
    }
    if (!err) {
        execve(path, argv, envp);
        err = errno;
    }
    WriteAll(report, &err, sizeof err);
    _exit(127);
}

bool ReadAll(int fd, void* data, size_t size, size_t& got) {
    got = 0;
    char* p = static_cast<char*>(data);
    while (got < size) {
        ssize_t n = read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        got += static_cast<size_t>(n);
    }
    return true;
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

bool CheckLogon(const std::string& account, const std::string& password, const std::string& pamFolder,
                std::string* error) {
    TAccount user;
    if (!ResolveAccount(account, user)) {
        if (error) *error = UnknownAccountText();
        errno = ENXIO;
        return false;
    }
    std::string secret = AnsiToUtf8(password);
    pam_conv conv{Converse, secret.data()};
    pam_handle_t* pam = nullptr;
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

std::vector<std::string> ServiceEnvironment(const TAccount& user, const std::string& databaseFolder,
                                            const std::string& recordId, const std::string& environmentFile) {
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + user.Home,
        "SHELL=" + user.Shell,
        "QVPONTRA2_SERVICE_DB=" + databaseFolder,
        std::string(kLaunchVariable) + "=" + recordId,
    };
    if (!user.User.empty()) {
        env.push_back("USER=" + user.User);
        env.push_back("LOGNAME=" + user.User);
    }
    std::string lang = SystemLanguage();
    if (!lang.empty()) env.push_back("LANG=" + lang);
    auto system = ReadEnvironmentFile(environmentFile);
    for (const char* name : kSystemVariables) {
        auto value = system.find(name);
        if (value != system.end()) env.push_back(std::string(name) + "=" + value->second);
    }
    return env;
}

std::string LaunchId() {
    const char* id = std::getenv(kLaunchVariable);
    return id ? id : "";
}

bool CheckProgramPath(const std::string& binaryPath, uid_t uid, std::string& program, std::string& why) {
    if (CheckTrustedPath(AnsiToUtf8(binaryPath), uid, "the service's account", program, why)) return true;
    int e = errno;
    why = "the program " + binaryPath +
          (e == EACCES ? " is not run: " + Utf8ToAnsi(why) : " could not be started: " + Utf8ToAnsi(std::strerror(e)));
    errno = e;
    return false;
}

bool SpawnDetached(const std::string& program, const TAccount& user, bool switchUser,
                   const std::vector<std::string>& environment, uint32_t& pid) {
    // Everything the child needs is prepared before the fork.
    std::string path = program;
    std::vector<char*> argv{path.data(), nullptr};
    std::vector<std::string> envCopy = environment;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        errno = e;
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        RunChild(path.c_str(), argv.data(), envp.data(), user, switchUser, fds[1]);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t grandchild = 0;
    int err = 0;
    size_t got = 0;
    bool ok = ReadAll(fds[0], &grandchild, sizeof grandchild, got) && got == sizeof grandchild;
    if (ok) {
        size_t gotErr = 0;
        ReadAll(fds[0], &err, sizeof err, gotErr);
        if (gotErr != sizeof err) err = 0;
    } else {
        err = EAGAIN;
    }
    close(fds[0]);
    if (err != 0) {
        errno = err;
        return false;
    }
    pid = static_cast<uint32_t>(grandchild);
    return true;
}

}  // namespace serviceproc
