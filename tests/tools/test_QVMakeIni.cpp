// QVMakeIni as scripts run it: every argument and password checked before the file is written once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/PontraCrypto.h"
#include "core/QVPontra2Config.h"
#include "platform/ansi/Ansi.h"
#include "platform/inifile/IniFile.h"
#include "service/QVPontraServiceMain.h"
#include "support/FileSizeLimit.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Each case runs against an existing file and against a missing one. Every failure exits with 2
// and one line on stderr, and leaves the old content or no file at all. The password options read
// standard input lines in their order, so "--proxy-password" finds no second line. "Config" lacks
// the slash and "=". A lone 0xE1 before the newline is not valid UTF-8. The multi-byte sequences
// are valid UTF-8 for characters that Windows-1252 lacks. For "--password=" the message names only
// the option, without the password.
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
            // Arguments after the file, no extra environment, and c.input as standard input.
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

// The two passwords are taken from standard input in the order of their options, though a
// Section/Key argument stands between them. UTF-8 input is stored as Windows-1252: "s\xc3\xa9nha?"
// decrypts to "s\xe9nha?", and the login is converted the same way.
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

const std::string kUsage = std::string("usage: ") + QV_PROGRAM_QVMakeIni +
                           " FILE [--password] [--ftp-password] [--proxy-password] [Section/Key=Value]...\n"
                           "  each password option reads one line of standard input, in the order given\n";

// Help is printed and nothing written; an option it does not know is refused, never taken for the
// file's name.
TEST(QVMakeIni, HelpAndUnknownOptionsWriteNothing) {
    testsupport::TempDir dir;
    const std::string ini = dir / "QVPontra2Service.ini";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{ini, "Config/Login=bia", "--help"}, 0, kUsage, ""},
        {{ini, "-h", "--password"}, 0, kUsage, ""},
        {{"--bogus", "Config/Login=bia"}, 2, "", "unknown option: --bogus"},
        {{"-x"}, 2, "", "unknown option: -x"},
        {{ini, "Config/Login=bia", "--pasword"}, 2, "", "unknown option: --pasword"},
        {{ini, "-p"}, 2, "", "unknown option: -p"},
    };
    // The working folder becomes dir, so any argument mistaken for a file name would be created
    // there and fail the is_empty check.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    for (const auto& c : cases) {
        auto r = testsupport::RunProgram(QV_PROGRAM_QVMakeIni, c.args, {}, "senha\n");
        EXPECT_EQ(r.ExitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(r.Out, c.out) << c.args[0];
        EXPECT_EQ(r.Err, c.err.empty() ? "" : std::string(QV_PROGRAM_QVMakeIni) + ": " + c.err + "\n")
            << c.args[0];
        EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << c.args[0];
    }
    // Restores the working folder so that later tests resolve relative paths as before.
    std::filesystem::current_path(cwd);
}

// Each value as its own replacement would store the new login with the old password when a later
// write fails; the one replacement leaves the file whole. The failure is a file-size limit that the
// new content passes and the old one does not.
TEST(QVMakeIni, AWriteThatFailsPartWayLeavesTheFileWhole) {
    testsupport::TempDir dir;
    const std::string ini = dir / "QVPontra2Service.ini";
    const std::string old =
        "[Config]\r\nLogin=ana\r\nSenha=" + TPontraCrypto().EncryptFixed("velha") + "\r\n";
    WriteFile(ini, old);
    testsupport::ProgramResult r;
    {
        // Inside this block the file-size limit is old.size() + 1000 bytes. The new content, with
        // its 4000-character note, goes past it, while the old content stays below it. The limit
        // ends with the block, before the file is read back.
        testsupport::FileSizeLimit limit(old.size() + 1000);
        r = testsupport::RunProgram(
            QV_PROGRAM_QVMakeIni,
            {ini, "Config/Login=bia", "Config/Nota=" + std::string(4000, 'n'), "--password"}, {},
            std::string("nova\n"));
    }
    // A write that fails exits with 1, while the argument and password errors above exit with 2.
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err,
              std::string(QV_PROGRAM_QVMakeIni) + ": Unable to write to " + ini + " (File too large)\n");
    EXPECT_EQ(ReadFile(ini), old);
    // Only the INI file is left in the folder, so no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// Runs body in a child process as the user; its exit code, 3 for no switch.
int AsUser(const testsupport::LocalUser& user, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        // setgid comes before setuid, because once the user id is no longer root, the group can no
        // longer be changed. _exit keeps the child from running the test program's exit handlers.
        if (setgid(user.Gid()) != 0 || setuid(user.Uid()) != 0) _exit(3);
        _exit(body());
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait and a child ended by a signal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Root's folder that everyone may add to (the trust rule lets root read there): another user puts
// an empty INI file, or a link to a file only root may read, at the name root writes. Root's write
// is refused with the reader's text, before anything is made; the user's file stays theirs and
// empty, the link's target stays byte for byte. A name no one took is written as root's, 0600.
TEST(QVMakeIni, AsRootAFileOrLinkAnotherUserPutsInAStickyFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::LocalUser user;
    if (!user.Created()) GTEST_SKIP() << "useradd is not available";
    testsupport::TempDir dir;
    // 0755 lets the other user reach the sticky folder inside dir.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string sticky = dir / "tmp", secret = dir / "secret";
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    // The mode given to mkdir is reduced by the umask, so chmod sets 01777 explicitly.
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string rootOnly = "[Config]\r\nSenha=" + TPontraCrypto().EncryptFixed("do root") + "\r\n";
    WriteFile(secret, rootOnly);
    // Only root may read the secret file, so a link to it must not lead root to overwrite it or
    // reveal it.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string ini = sticky + "/QVPontra2Service.ini";
    // The refusal text is in Windows-1252 ("\xe3"), and the program prints it converted to UTF-8,
    // as the later stderr check expects.
    const std::string refusal = "O arquivo INI " + ini + " pertence a " + user.Name() +
                                ": execute o programa como " + user.Name() + ", n\xe3o como root";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "an empty file");
        ASSERT_EQ(AsUser(user,
                         [&] {
                             if (link) return symlink(secret.c_str(), ini.c_str()) == 0 ? 0 : 1;
                             // O_EXCL makes the user create a new empty file with mode 0644, owned
                             // by the user.
                             int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                             return fd >= 0 && close(fd) == 0 ? 0 : 1;
                         }),
                  0);
        // The reader's own refusal of that file.
        TQVPontra2Config config;
        config.IniFileName = ini;
        try {
            // Reading must throw. Reaching the next line means the file was accepted.
            ReadCheckedIniFile(config);
            ADD_FAILURE() << "read";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), refusal);
        }
        auto r = testsupport::RunProgram(QV_PROGRAM_QVMakeIni,
                                         {ini, "--password", "--ftp-password", "Config/Login=x"}, {},
                                         std::string("senha\nftp\n"));
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err, std::string(QV_PROGRAM_QVMakeIni) + ": " + AnsiToUtf8(refusal) + "\n");
        struct stat st;
        // lstat examines the name itself, so a link is checked as a link and not as its target.
        ASSERT_EQ(lstat(ini.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.Uid());
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        if (!link) {
            EXPECT_EQ(st.st_size, 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
        EXPECT_EQ(ReadFile(secret), rootOnly);
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The sticky folder still holds only the user's entry, so nothing else was created there.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sticky), {}), 1);
        // Root may remove another user's entry from the sticky folder, which frees the name for
        // the next case and for the final write.
        ASSERT_EQ(unlink(ini.c_str()), 0);
    }
    // No one holds the name now, so root's write succeeds and creates a regular file owned by root
    // with mode 0600.
    auto r = testsupport::RunProgram(QV_PROGRAM_QVMakeIni, {ini, "--password", "--ftp-password"}, {},
                                     std::string("senha\nftp\n"));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    struct stat st;
    ASSERT_EQ(lstat(ini.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(TPontraCrypto().DecryptFixed(TIniFile(ini).ReadString("Ftp", "FtpPassword", "")), "ftp");
}

}  // namespace
