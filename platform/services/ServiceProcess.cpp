/*
 * Prepares and launches a service's program. ServiceEnvironment passes the database folder and
 * record id to the child, and LaunchId reads that id back there. The two check functions test the
 * program and its settings file against uid before SpawnDetached runs it detached.
 * CheckProgramPath yields the resolved UTF-8 path that CheckSettingsFile and SpawnDetached take as
 * program.
 */
#include "platform/services/ServiceProcess.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ansi/Ansi.h"
#include "platform/process/AccountEnvironment.h"
#include "platform/process/TrustedPath.h"
#include "platform/sysutils/SysUtils.h"

namespace serviceproc {
namespace {

// Carries the record id from ServiceEnvironment to LaunchId in the launched process.
const char kLaunchVariable[] = "QVPONTRA2_SERVICE_ID";

}  // namespace

std::vector<std::string> ServiceEnvironment(const accounts::TAccount& user, const std::string& databaseFolder,
                                            const std::string& recordId, const std::string& environmentFile) {
    std::vector<std::string> env = AccountEnvironment(accounts::TokenOf(user), environmentFile);
    env.push_back("QVPONTRA2_SERVICE_DB=" + databaseFolder);
    env.push_back(std::string(kLaunchVariable) + "=" + recordId);
    return env;
}

std::string LaunchId() {
    const char* id = std::getenv(kLaunchVariable);
    // Empty when the variable is absent, as in a process run by hand.
    return id ? id : "";
}

bool CheckProgramPath(const std::string& binaryPath, uid_t uid, std::string& program, std::string& why) {
    if (CheckTrustedPath(AnsiToUtf8(binaryPath), uid, uid == 0 ? "" : "the service's account", program, why))
        return true;
    // errno is saved first because building the message may change it, and callers read errno
    // after false.
    int e = errno;
    why = "the program " + binaryPath +
          (e == EACCES ? " is not run: " + Utf8ToAnsi(why) : " could not be started: " + Utf8ToAnsi(std::strerror(e)));
    errno = e;
    return false;
}

bool CheckSettingsFile(const std::string& program, uid_t uid, std::string& why) {
    const std::string settings = ChangeFileExt(program, ".ini");
    int fd = OpenTrustedFile(settings, uid, uid == 0 ? "" : "the service's account", why);
    int e = errno;
    // A missing file, or a non-folder on its path, means there is no settings file, so there is
    // nothing to check.
    if (fd < 0 && (e == ENOENT || e == ENOTDIR)) return true;
    if (fd < 0) {
        why = "the INI file " + Utf8ToAnsi(settings) +
              (e == EACCES ? " is not read: " + Utf8ToAnsi(why) : " cannot be checked: " + Utf8ToAnsi(std::strerror(e)));
        errno = e;
        return false;
    }
    close(fd);
    return true;
}

bool SpawnDetached(const std::string& program, const accounts::TAccount& user, bool switchUser,
                   const std::vector<std::string>& environment, uint32_t& pid) {
    // Without switchUser the program runs as the caller's own account, whatever user holds.
    return StartDetached(program, accounts::TokenOf(switchUser ? user : accounts::CurrentAccount()), environment, pid);
}

}  // namespace serviceproc
