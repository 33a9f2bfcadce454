// Helpers shared by the test programs: temporary folders and small file utilities.
#pragma once

#include <ctime>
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

// A node of the device that refuses every write with ENOSPC (as /dev/full) at path: a full disk
// where the code writes, with no link in the way. False when this process may not make one.
bool MakeFullDevice(const std::string& path);

// The seconds of the precise clock, which the code's time stamps read; time() may still show
// the second before it.
time_t PreciseNow();

}  // namespace testsupport
