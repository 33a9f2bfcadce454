// The launch of a service's program (private to platform/services).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/Account.h"
#include "platform/process/Process.h"

namespace serviceproc {

// Starts program (a path of the operating system, whole, without arguments) detached (StartDetached):
// new session, standard handles on /dev/null and no other descriptor, working folder "/", umask 022,
// default signal handling, the environment given, as the user when switchUser (else as the caller's
// own account).
// Returns once the program runs (pid set) or could not be started (false with errno).
bool SpawnDetached(const std::string& program, const accounts::TAccount& user, bool switchUser,
                   const std::vector<std::string>& environment, uint32_t& pid);

// A small environment for a service running as user (AccountEnvironment), with the database folder and the
// launched record's id passed on.
std::vector<std::string> ServiceEnvironment(const accounts::TAccount& user, const std::string& databaseFolder,
                                            const std::string& recordId, const std::string& environmentFile);
// The record id the manager launched this process for; "" when it was run otherwise.
std::string LaunchId();

// The program of a binary path (Windows-1252) as the file it names, when CheckTrustedPath allows
// it for uid: program gets that file's path (UTF-8, links resolved, so what was checked is what
// runs). Otherwise false with errno (EACCES when another user could change it) and why, a clear text.
bool CheckProgramPath(const std::string& binaryPath, uid_t uid, std::string& program, std::string& why);

// The settings file beside program (a path of the operating system; its name with ".ini"), where
// there is one, checked on one opening as OpenTrustedFile does for uid (a root service: 0). It chooses
// the folders the service reads, writes and deletes in. Otherwise false with errno and why, a clear
// text (Windows-1252) naming the file.
bool CheckSettingsFile(const std::string& program, uid_t uid, std::string& why);

}  // namespace serviceproc
