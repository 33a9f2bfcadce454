// QVMakeIni as scripts run it: every argument and password checked before the file is written once.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/PontraCrypto.h"
#include "platform/inifile/IniFile.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

TEST(QVMakeIni, AFailingArgumentOrPasswordLeavesTheFileAsItWas) {
    const std::string old = "[Config]\r\nLogin=ana\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::string error;  // standard error after "QVMakeIni: "
    } cases[] = {
        {"a second password missing",
         {"--ftp-password", "--proxy-password"},
         "ftp\n",
         "--proxy-password: no password on standard input"},
        {"a later argument wrong",
         {"Config/Login=bia", "--ftp-password", "Config"},
         "ftp\n",
         "not Section/Key=Value: Config"},
        {"a password line that is not UTF-8",
         {"Config/Login=bia", "--ftp-password"},
         "senh\xe1\n",
         "--ftp-password: the password is not UTF-8 text of characters that Windows-1252 holds"},
        {"a character Windows-1252 lacks",
         {"--proxy-password", "Config/Login=bia"},
         "senha\xd0\x96\n",
         "--proxy-password: the password is not UTF-8 text of characters that Windows-1252 holds"},
        {"a value Windows-1252 lacks",
         {"Config/Login=bia", "Diretorios/Log=/srv/\xe2\x98\x83/"},
         "",
         "not UTF-8 text of characters that Windows-1252 holds: Diretorios/Log=/srv/\xe2\x98\x83/"},
        {"the same on the command line",
         {"Config/Login=bia", "--password=senha\xd0\x96"},
         "",
         "--password=: the password is not UTF-8 text of characters that Windows-1252 holds"},
    };
    for (const auto& c : cases) {
        for (bool exists : {true, false}) {
            testsupport::TempDir dir;
            const std::string ini = dir / "QVPontra2Service.ini";
            if (exists) WriteFile(ini, old);
            std::vector<std::string> args{ini};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = testsupport::RunProgram(QV_PROGRAM_QVMakeIni, args, {}, c.input);
            EXPECT_EQ(r.ExitCode, 2) << c.name;
            EXPECT_EQ(r.Err, std::string(QV_PROGRAM_QVMakeIni) + ": " + c.error + "\n") << c.name;
            if (exists)
                EXPECT_EQ(ReadFile(ini), old) << c.name;
            else
                EXPECT_FALSE(std::filesystem::exists(ini)) << c.name;
        }
    }
}

TEST(QVMakeIni, PasswordsAreStoredAsTheServiceReadsThem) {
    testsupport::TempDir dir;
    const std::string ini = dir / "QVPontra2Service.ini";
    auto r = testsupport::RunProgram(QV_PROGRAM_QVMakeIni,
                                     {ini, "--ftp-password", "Config/Login=jo\xc3\xa3o", "--proxy-password"},
                                     {}, std::string("s\xc3\xa9nha?\nproxy pw\n"));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TIniFile file(ini);
    TPontraCrypto crypto;
    EXPECT_EQ(crypto.DecryptFixed(file.ReadString("Ftp", "FtpPassword", "")), "s\xe9nha?");
    EXPECT_EQ(crypto.DecryptFixed(file.ReadString("Proxy", "Password", "")), "proxy pw");
    EXPECT_EQ(file.ReadString("Config", "Login", ""), "jo\xe3o");
}

}  // namespace
