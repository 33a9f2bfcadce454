// cmake --install of this build tree, into a staging folder (DESTDIR): what lands where, and that
// the installed programs run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

bool Executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

TEST(Install, ProgramsBootUnitAndPamFile) {
    testsupport::TempDir stage;
    // Never the machine's own folders: every file goes under the staging folder.
    unsetenv("DESTDIR");
    auto r = testsupport::RunProgram(QV_CMAKE_COMMAND, {"--install", QV_BINARY_DIR, "--prefix", "/opt/qv"},
                                     {"DESTDIR=" + stage.Path()});
    ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const std::string root = stage / "opt/qv/";
    for (const char* command : {"bin/qvpontra2-services", "bin/QVMakeIni", "lib/qvpontra2/QVPontra2Service"})
        EXPECT_TRUE(Executable(root + command)) << command;
        // The editor and the control panel, when this tree builds them.
#ifdef QV_PROGRAM_QVPontra2IniConfig
    EXPECT_TRUE(Executable(root + "lib/qvpontra2/QVPontra2IniConfig"));
#endif
#ifdef QV_PROGRAM_QVPontra2ControlPanel
    EXPECT_TRUE(Executable(root + "lib/qvpontra2/QVPontra2ControlPanel"));
#endif
    const std::string unit = testsupport::ReadFile(root + "lib/systemd/system/qvpontra2-services.service");
    EXPECT_NE(unit.find("\nExecStart=/opt/qv/bin/qvpontra2-services start-auto\n"), std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
    const std::string pam = testsupport::ReadFile(stage / "etc/pam.d/qvpontra2");
    EXPECT_NE(pam.find("\n@include common-auth\n@include common-account\n"), std::string::npos) << pam;

    // An installation folder gets a copy of the service program, which reads the INI file beside it.
    const std::string inst = stage / "loja/";
    fs::create_directory(inst);
    fs::copy_file(root + "lib/qvpontra2/QVPontra2Service", inst + "QVPontra2Service");
    r = testsupport::RunProgram(inst + "QVPontra2Service", {"/CONSOLE"});
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, "Erro: O arquivo INI n\xe3o foi encontrado: " + inst +
                         "QVPontra2Service.ini\r\nExiting with errorlevel: 2\r\n");
    // The manager's command, on an empty database of its own.
    fs::create_directory(stage / "services");
    r = testsupport::RunProgram(root + "bin/qvpontra2-services", {"start-auto"},
                                {"QVPONTRA2_SERVICE_DB=" + stage / "services"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
}

}  // namespace
