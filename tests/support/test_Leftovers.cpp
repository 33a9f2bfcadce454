// Runs after every other test (a CTest fixture's clean-up): fails on a test user or a test
// service that outlived the test that made it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestSupport.h"

namespace {

bool ProcessExists(const std::string& pid) {
    struct stat st;
    return stat(("/proc/" + pid).c_str(), &st) == 0;
}

}  // namespace

// A test user is named after the test's process; another suite's test that still runs keeps its own.
TEST(Leftovers, NoTestUserOutlivesItsTest) {
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        if (line.rfind("qvtest", 0) != 0) continue;
        const std::string name = line.substr(0, line.find(':'));
        const std::string pid = name.substr(6, name.find('_') == std::string::npos ? std::string::npos
                                                                                   : name.find('_') - 6);
        EXPECT_TRUE(!pid.empty() && ProcessExists(pid)) << "the test user " << name << " outlived its test";
    }
}

// A test service runs with its test's database folder in its environment; the folder goes with the test.
TEST(Leftovers, NoTestServiceOutlivesItsDatabase) {
    const std::string temp = (std::filesystem::temp_directory_path() / "qvtest-").string();
    for (pid_t pid : testsupport::LiveProcesses()) {
        const std::string folder = testsupport::ProcessVariable(pid, "QVPONTRA2_SERVICE_DB");
        if (folder.rfind(temp, 0) != 0 || std::filesystem::exists(folder)) continue;
        std::error_code ec;
        ADD_FAILURE() << "process " << pid << " ("
                      << std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string()
                      << ") outlived its test's service database " << folder;
    }
}
