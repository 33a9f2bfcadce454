// Helpers shared by the test programs: temporary folders and small file utilities.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }  // with a trailing "/"
    std::string operator/(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

// This process's environment with entries ("NAME=value") in place of the variables of their names,
// for a child program: an inherited variable never comes before the test's own.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder);

// A node of the device that refuses every write with ENOSPC (as /dev/full) at path: a full disk
// where the code writes, with no link in the way. False when this process may not make one.
bool MakeFullDevice(const std::string& path);

// The live processes (zombies left out), by id.
std::vector<pid_t> LiveProcesses();
// The value a variable had in a process's environment when it started; "" when it cannot be read.
std::string ProcessVariable(pid_t pid, const std::string& name);
// Whether the process lives (a zombie has ended).
bool ProcessLives(pid_t pid);
// Kills every live process but this one for which which(pid) holds, and waits until they are gone
// (10 s at most).
void EndProcesses(const std::function<bool(pid_t)>& which);

// The seconds of the precise clock, which the code's time stamps read; time() may still show
// the second before it.
time_t PreciseNow();

}  // namespace testsupport
