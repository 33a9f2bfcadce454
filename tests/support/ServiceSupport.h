// Helpers of the service manager's tests: a database of their own, copies of the test service
// program, a child program run with captured output.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/ServiceManager.h"
#include "support/TestSupport.h"

namespace testsupport {

// A service database in a fresh folder, set for this process (and passed on to the programs the
// tests run); every process started for it that still lives is killed at the end.
class ServiceDatabase {
public:
    ServiceDatabase();
    ~ServiceDatabase();
    const std::string& Folder() const { return folder_; }
    // Places the test service program as <temp>/<sub>/<name> with "TestService.cfg" beside it
    // (folders readable by every user; placed again, only the settings change); returns the
    // program's path.
    std::string AddProgram(const std::string& sub, const std::map<std::string, std::string>& settings,
                           const std::string& name = "QVPontra2Service");
    std::string Path(const std::string& name) const { return dir_ / name; }
    // Every byte the database holds, to look for what must not be stored.
    std::string Bytes() const;

private:
    TempDir dir_;
    std::string folder_;
};

// A local user of the test's own, "qvtest<the test's process id>[_<n>]" (password "S3nha-Local"
// unless given, UTF-8; no home folder), removed at the end with every process it still runs;
// needs root and useradd.
class LocalUser {
public:
    explicit LocalUser(const std::string& password = "S3nha-Local");
    ~LocalUser();
    LocalUser(const LocalUser&) = delete;
    LocalUser& operator=(const LocalUser&) = delete;
    bool Created() const { return created_; }
    const std::string& Name() const { return name_; }
    unsigned Uid() const { return uid_; }
    unsigned Gid() const { return gid_; }
    // Why a test that logs such a user in through the system's PAM cannot run here; empty when it can.
    static std::string WhyNoLogon();

private:
    std::string name_;
    bool created_ = false;
    unsigned uid_ = 0, gid_ = 0;
};

struct ProgramResult {
    int ExitCode = -1;
    std::string Out, Err;
};
// Runs a program with the arguments and this process's environment, extra entries in place of
// the variables of their names (ChildEnvironment); with
// input, its standard input is a pipe that gets input and is then closed.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnvironment = {},
                         const std::optional<std::string>& input = std::nullopt);

// Polls until the condition holds, at most timeoutMs; returns the condition's last value.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

// The service's status (a failed query fails the test); whether it reaches state in time.
TServiceStatus StatusOf(TServiceHandle& service);
bool Reaches(TServiceHandle& service, uint32_t state);
// Sends the service the stop control; whether it then reads stopped and its process has ended.
bool Stops(TServiceHandle& service);

}  // namespace testsupport
