/*
 * Checks TIniFile against files written into a fresh temporary folder, mostly through tables of
 * cases that each rewrite the same file and open a new TIniFile on it. Reads must tolerate any
 * line ending, blanks, quotes and garbage, and fall back to the caller's default. Writes must
 * change only the one line they touch, keep the file's inode, owner and mode, and on failure raise
 * EIniFileException with "Unable to write to <path> (<system reason>)" while leaving the old bytes
 * and no extra folder entries. Tests needing another account run as root, fork, and switch the
 * child to a LocalUser before touching the file.
 */
#include "platform/inifile/IniFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/FileSizeLimit.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A literal with NUL bytes in it.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
    // N - 1 drops only the literal's terminating NUL, and the (pointer, length) constructor keeps
    // inner NULs, so Bytes("a\0b") has size 3.
    return std::string(s, N - 1);
}

class IniFileTest : public ::testing::Test {
protected:
    std::string Path() const { return dir_ / "QVPontra2Service.ini"; }
    // The content is on disk before the TIniFile is built, so the object sees it from the start.
    TIniFile Ini(const std::string& content) const {
        WriteFile(Path(), content);
        return TIniFile(Path());
    }
    mode_t ModeOf(const std::string& path) const {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file
        // type bits, so the result compares directly with values such as 0600.
        return st.st_mode & 07777;
    }
    TempDir dir_;
};

struct ReadCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    // name only labels a failing case in the test output.
    std::string expected;  // default is "DEF"
};

TEST_F(IniFileTest, ReadString) {
    // 3000 bytes on disk, of which only the first 2047 are expected back.
    const std::string longValue(3000, 'v');
    const ReadCase cases[] = {
        {"plain", "[Config]\r\nLogin=ana\r\n", "Config", "Login", "ana"},
        {"names without case", "[CONFIG]\r\nlogin=ana\r\n", "config", "LOGIN", "ana"},
        {"LF endings", "[Config]\nLogin=ana\n", "Config", "Login", "ana"},
        {"no final line end", "[Config]\r\nLogin=ana", "Config", "Login", "ana"},
        {"stray CR at end", "[Config]\r\nLogin=ana\r", "Config", "Login", "ana"},
        {"blanks around", "  [ Config ]  \r\n \tLogin \t=  ana maria \t\r\n", "Config", "Login", "ana maria"},
        {"double quotes", "[Config]\r\nURL=\" http://x/ \"\r\n", "Config", "URL", " http://x/ "},
        {"single quotes", "[Config]\r\nURL='x'\r\n", "Config", "URL", "x"},
        {"one pair only", "[Config]\r\nURL=\"\"x\"\"\r\n", "Config", "URL", "\"x\""},
        {"unmatched quotes", "[Config]\r\nURL=\"x'\r\n", "Config", "URL", "\"x'"},
        {"lone quote", "[Config]\r\nURL=\"\r\n", "Config", "URL", "\""},
        {"empty quotes", "[Config]\r\nURL=''\r\n", "Config", "URL", ""},
        {"equals in value", "[Config]\r\nSenha=ab==\r\n", "Config", "Senha", "ab=="},
        {"empty value", "[Config]\r\nLogin=\r\n", "Config", "Login", ""},
        {"missing key", "[Config]\r\nLogin=ana\r\n", "Config", "URL", "DEF"},
        {"missing section", "[Config]\r\nLogin=ana\r\n", "Proxy", "Login", "DEF"},
        {"key of another section", "[Proxy]\r\nLogin=x\r\n[Config]\r\n", "Config", "Login", "DEF"},
        {"key before any section", "Login=x\r\n[Config]\r\n", "Config", "Login", "DEF"},
        {"first duplicate key", "[Config]\r\nLogin=a\r\nLogin=b\r\n", "Config", "Login", "a"},
        {"first duplicate section", "[Config]\r\nX=1\r\n[Ftp]\r\n[config]\r\nLogin=b\r\n", "Config", "Login",
         "DEF"},
        {"garbage lines skipped", "[Config]\r\n\x01\xff garbage\r\n; note\r\nLogin\r\n=x\r\nLogin=ana\r\n",
         "Config", "Login", "ana"},
        {"unclosed bracket is no section", "[Config]\r\n[Proxy\r\nLogin=ana\r\n", "Config", "Login", "ana"},
        {"value ends at NUL", Bytes("[Config]\r\nLogin=an\0a\r\n"), "Config", "Login", "an"},
        {"NUL elsewhere", Bytes("[Config]\r\n\0junk\0\r\nLogin=ana\r\n"), "Config", "Login", "ana"},
        {"at most 2047 bytes", "[Config]\r\nEMails=" + longValue + "\r\n", "Config", "EMails",
         std::string(2047, 'v')},
        {"Windows-1252 bytes kept", "[Config]\r\nLogin=Jo\xe3o\r\n", "Config", "Login", "Jo\xe3o"},
        {"empty file", "", "Config", "Login", "DEF"},
    };
    // Every case overwrites the same path and reads through a fresh object, so no case depends on
    // another's state.
    for (const ReadCase& c : cases) {
        EXPECT_EQ(Ini(c.content).ReadString(c.section, c.key, "DEF"), c.expected) << c.name;
    }
}

TEST_F(IniFileTest, UnreadableFilesGiveDefaults) {
    // This makes a path that exists but is a directory, one of the four unreadable kinds below.
    std::filesystem::create_directory(dir_ / "folder.ini");
    for (const std::string& path :
         {dir_ / "missing.ini", dir_ / "folder.ini", dir_ / "no/such.ini", std::string()}) {
        TIniFile ini(path);
        EXPECT_EQ(ini.ReadString("Config", "Login", "d"), "d") << path;
        EXPECT_EQ(ini.ReadInteger("Config", "Intervalo", 7), 7) << path;
    }
}

// Decimal may carry a sign; hex is written with 0x, 0X or $ and may not; the value must fit 32
// bits. Hex up to 0xFFFFFFFF is taken as its bit pattern (so -1), while decimal 2147483648 is
// refused, as is any leftover character.
TEST_F(IniFileTest, ReadInteger) {
    const struct {
        const char* text;
        int32_t expected;  // default is -99
    } cases[] = {
        {"5", 5},
        {"-5", -5},
        {"+7", 7},
        {" 42 ", 42},
        {"'42'", 42},
        {"0x10", 16},
        {"0X1f", 31},
        {"$1F", 31},
        {"$ff", 255},
        {"0xFFFFFFFF", -1},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"0", 0},
        {"0x", -99},
        {"$", -99},
        {"0x1FFFFFFFF", -99},
        {"2147483648", -99},
        {"abc", -99},
        {"12abc", -99},
        {"x10", -99},
        {"-0x10", -99},
        {"-$10", -99},
        {"1 2", -99},
        {"", -99},
        {"+", -99},
        {"0xg", -99},
    };
    for (const auto& c : cases) {
        // The text goes through the same value handling as ReadString first, which is why "'42'"
        // and " 42 " both give 42.
        EXPECT_EQ(Ini(std::string("[Config]\r\nIntervalo=") + c.text + "\r\n")
                      .ReadInteger("Config", "Intervalo", -99),
                  c.expected)
            << c.text;
    }
    // A missing key gives the default as well as a malformed one.
    EXPECT_EQ(Ini("[Config]\r\n").ReadInteger("Config", "Intervalo", 1), 1);
}

struct WriteCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    std::string value;
    // before and after are whole file contents, so any change to an untouched byte fails the case.
    std::string after;
};

// A replaced line becomes key=value, keeping the key's original spelling and leading blanks but
// dropping blanks around "=" and after the value. A new key goes after its section's last
// non-blank line; a new section is appended after a blank line unless the file is empty or already
// ends with one. New lines copy the file's ending, and an empty file gets CRLF.
TEST_F(IniFileTest, WriteKeepsEveryOtherLine) {
    const WriteCase cases[] = {
        {"replaced in place", "; top\r\n[Config]\r\nLogin=old\r\nURL=u\r\n", "Config", "Login", "new",
         "; top\r\n[Config]\r\nLogin=new\r\nURL=u\r\n"},
        {"key keeps its spelling and indentation", "[config]\r\n  login = old \r\n", "Config", "LOGIN", "new",
         "[config]\r\n  login=new\r\n"},
        {"first duplicate replaced", "[Config]\r\nLogin=a\r\nLogin=b\r\n", "Config", "Login", "c",
         "[Config]\r\nLogin=c\r\nLogin=b\r\n"},
        {"new key after the section's last line", "[Config]\r\nLogin=a\r\n\r\n[Proxy]\r\nServer=s\r\n",
         "Config", "URL", "u", "[Config]\r\nLogin=a\r\nURL=u\r\n\r\n[Proxy]\r\nServer=s\r\n"},
        {"new key in an empty section", "[Config]\r\n[Proxy]\r\n", "Config", "URL", "u",
         "[Config]\r\nURL=u\r\n[Proxy]\r\n"},
        {"new key in the last section without line end", "[Config]\r\nLogin=a", "Config", "URL", "u",
         "[Config]\r\nLogin=a\r\nURL=u\r\n"},
        {"new section at the end", "[Config]\r\nLogin=a\r\n", "Ftp", "FtpPort", "21",
         "[Config]\r\nLogin=a\r\n\r\n[Ftp]\r\nFtpPort=21\r\n"},
        {"new section after a blank last line", "[Config]\r\n\r\n", "Ftp", "FtpPort", "21",
         "[Config]\r\n\r\n[Ftp]\r\nFtpPort=21\r\n"},
        {"LF file gets LF lines", "[Config]\nLogin=a\n", "Proxy", "Port", "8080",
         "[Config]\nLogin=a\n\n[Proxy]\nPort=8080\n"},
        {"mixed endings kept", "[Config]\nLogin=a\r\nURL=u\n", "Config", "Login", "b",
         "[Config]\nLogin=b\r\nURL=u\n"},
        {"empty file", "", "Config", "Login", "a", "[Config]\r\nLogin=a\r\n"},
        {"value stays one line", "[Config]\r\n", "Config", "Login", "a\r\n[Evil]\r\nX=1",
         "[Config]\r\nLogin=a\r\n"},
        {"value bytes kept", "[Config]\r\n", "Config", "EMails", " \"Jo\xe3o\" ; x ",
         "[Config]\r\nEMails= \"Jo\xe3o\" ; x \r\n"},
        {"garbage, NUL and long lines kept",
         Bytes("\xff\xfe junk\r\n[Config]\r\n\0\0\0\r\nno equals\r\n") + std::string(100000, 'z') +
             "\r\nLogin=a\r\n[Proxy\r\n",
         "Config", "URL", "u",
         Bytes("\xff\xfe junk\r\n[Config]\r\n\0\0\0\r\nno equals\r\n") + std::string(100000, 'z') +
             "\r\nLogin=a\r\n[Proxy\r\nURL=u\r\n"},
    };
    // "value stays one line" shows a value is cut at its first line break, so it cannot inject a
    // new section.
    for (const WriteCase& c : cases) {
        TIniFile ini = Ini(c.before);
        ini.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(ReadFile(Path()), c.after) << c.name;
    }
}

TEST_F(IniFileTest, WrittenValuesReadBack) {
    TIniFile ini(Path());
    // Written raw with its blanks and quotes, the value comes back stripped and unquoted as
    // "quoted".
    ini.WriteString("Config", "Login", "  'quoted'  ");
    ini.WriteInteger("Config", "Intervalo", -15);
    // 2047 bytes is the longest value that reads back whole, per the ReadString cap.
    ini.WriteString("Config", "EMails", std::string(2047, 'e'));
    EXPECT_EQ(ini.ReadString("config", "login", ""), "quoted");
    EXPECT_EQ(ini.ReadInteger("Config", "Intervalo", 0), -15);
    EXPECT_EQ(ini.ReadString("Config", "EMails", ""), std::string(2047, 'e'));
}

TEST_F(IniFileTest, NewFileIsPrivateAndExistingKeepsItsMode) {
    // A file created by the write must come out 0600, whatever the umask.
    TIniFile fresh(Path());
    fresh.WriteString("Config", "Senha", "x");
    EXPECT_EQ(ReadFile(Path()), "[Config]\r\nSenha=x\r\n");
    EXPECT_EQ(ModeOf(Path()), 0600u);

    const std::string shared = dir_ / "shared.ini";
    WriteFile(shared, "[Config]\r\n");
    // Set explicitly so the expected 0644 does not depend on the umask that WriteFile met.
    chmod(shared.c_str(), 0644);
    TIniFile(shared).WriteString("Config", "Login", "a");
    EXPECT_EQ(ModeOf(shared), 0644u);
}

TEST_F(IniFileTest, FailedWriteRaisesAndLeavesTheFile) {
    WriteFile(dir_ / "plain", "x");
    std::filesystem::create_directory(dir_ / "folder.ini");
    const std::pair<std::string, std::string> cases[] = {
        {dir_ / "no/such.ini", "No such file or directory"},
        {dir_ / "plain/a.ini", "Not a directory"},
        {dir_ / "folder.ini", "Is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        try {
            TIniFile(path).WriteString("Config", "Login", "a");
            ADD_FAILURE() << path;
        } catch (const EIniFileException& e) {
            EXPECT_EQ(e.Message(), "Unable to write to " + path + " (" + reason + ")");
        }
    }
    // The failures must create nothing: the directory stays empty and no missing parent is made.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder.ini"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));

    // Over 4096 bytes, so rewriting it cannot finish under the 4096-byte limit below.
    const std::string old = "[Config]\r\nLogin=old\r\n" + std::string(5000, ';') + "\r\n";
    TIniFile ini = Ini(old);
    {
        testsupport::FileSizeLimit limit(4096);
        EXPECT_THROW(ini.WriteString("Config", "Login", "new"), EIniFileException);
    }
    EXPECT_EQ(ReadFile(Path()), old);
    // Only plain, folder.ini and the ini file remain, so the failed write left no temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 3);
}

TEST_F(IniFileTest, WriteProtectedFilesAreRefusedAndKept) {
    const std::string old = "[Config]\r\nLogin=old\r\n";
    // Each mode is also tested as root, and rewriting the same value "old" must be refused too,
    // not skipped as unchanged.
    for (mode_t mode : {0444, 0400, 0000}) {
        TIniFile ini = Ini(old);
        chmod(Path().c_str(), mode);
        struct stat before, after;
        ASSERT_EQ(stat(Path().c_str(), &before), 0);
        // Root too: the read-only attribute binds administrators; the same value included.
        for (const char* value : {"new", "old"}) {
            try {
                ini.WriteString("Config", "Login", value);
                ADD_FAILURE() << std::oct << mode << " " << value;
            } catch (const EIniFileException& e) {
                EXPECT_EQ(e.Message(), "Unable to write to " + Path() + " (Permission denied)");
            }
        }
        ASSERT_EQ(stat(Path().c_str(), &after), 0);
        // Same inode and mode: the file was neither replaced nor had its mode changed on the way.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(ModeOf(Path()), mode);
        // Restores read access so ReadFile works even after mode 0000.
        chmod(Path().c_str(), 0600);
        EXPECT_EQ(ReadFile(Path()), old);
    }
}

// The account could create and rename in the 0777 folder, yet must not replace root's 0644 file it
// cannot write.
TEST_F(IniFileTest, AFileTheCallerMayNotWriteIsRefusedInAWritableFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::LocalUser user;
    if (!user.Created()) GTEST_SKIP() << "useradd is not available";
    // The folder lets anyone create and rename files; the file is root's, 0644.
    chmod(dir_.Path().c_str(), 0777);
    const std::string old = "[Config]\r\nLogin=old\r\n";
    Ini(old);
    chmod(Path().c_str(), 0644);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        // setgid comes first because after setuid the child no longer has the right to change its
        // group; exit code 3 reports a failed switch.
        if (setgid(user.Gid()) != 0 || setuid(user.Uid()) != 0) _exit(3);
        try {
            TIniFile(Path()).WriteString("Config", "Login", "new");
            code = 1;
        } catch (const EIniFileException& e) {
            if (e.Message() != "Unable to write to " + Path() + " (Permission denied)") code = 2;
        }
        // _exit leaves without running destructors or the framework's exit handlers, so the child
        // does not tear down the fixture or report as a test.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written, 2: another message, 3: no user switch";
    EXPECT_EQ(ReadFile(Path()), old);
    // One entry: the refusal left no temporary file in the writable folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
}

// Runs body in a child process as uid (root: as it is), under an address-space limit of the
// child's own size plus limitMb when limitMb is not 0; the child's exit code, 3 for no switch.
int InChild(unsigned uid, unsigned gid, size_t limitMb, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        // uid 0 means the child stays root, with no switch attempted.
        if (uid != 0 && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(3);
#ifdef __SANITIZE_ADDRESS__
        limitMb = 0;  // the sanitizer's own reservations do not bear an address-space limit
#endif
        if (limitMb != 0) {
            size_t pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            // statm's first field is the process size in pages; e.g. 50000 pages of 4096 bytes
            // plus 64 << 20 gives 204800000 + 67108864 bytes of address space.
            const rlim_t bytes = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (limitMb << 20);
            const struct rlimit limit = {bytes, bytes};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        }
        // 4 stays the code when body throws, such as an allocation failing under the limit.
        int code = 4;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    // -1 covers a failed fork, a failed wait, or a child ended by a signal.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The 512 MB file is sparse, so it costs no disk, but reading it whole would break the child's 64
// MB headroom; passing proves the size is checked before any read.
TEST_F(IniFileTest, AFileLargerThanTheLimitIsRefusedBeforeItIsRead) {
    const std::string head = "[Config]\r\nLogin=ana\r\n;";
    struct Case {
        const char* name;
        off_t size;
        bool read;
    } cases[] = {
        {"at the limit", static_cast<off_t>(TIniFile::MaxFileSize), true},
        {"one byte more", static_cast<off_t>(TIniFile::MaxFileSize) + 1, false},
        {"512 MB, sparse", off_t(512) << 20, false},
    };
    for (const auto& c : cases) {
        WriteFile(Path(), head);
        // truncate pads with zero bytes after the final ";", so the padding lies on a comment line
        // and the file still holds Login=ana.
        ASSERT_EQ(truncate(Path().c_str(), c.size), 0);
        const std::string refusal = "File too large: an INI file holds at most 1048576 bytes";
        // Whole, the file would not fit in the memory the child may take.
        const int code = InChild(0, 0, 64, [&] {
            TIniFile ini(Path());
            if (ini.ReadFailure() != (c.read ? "" : refusal)) return 1;
            if (ini.ReadString("Config", "Login", "DEF") != (c.read ? "ana" : "DEF")) return 2;
            // Load reports the refusal as the errno value EFBIG, 0 when the file was read.
            if (ini.Load() != (c.read ? 0 : EFBIG)) return 5;
            try {
                ini.WriteString("Config", "Login", "bia");
                return c.read ? 0 : 6;
            } catch (const EIniFileException& e) {
                return !c.read && e.Message() == "Unable to write to " + Path() + " (File too large)" ? 0 : 7;
            }
        });
        EXPECT_EQ(code, 0) << c.name
                           << ": 1 failure text, 2 value, 5 load, 6 written, 7 message, 4 out of memory";
        struct stat st;
        ASSERT_EQ(stat(Path().c_str(), &st), 0);
        // The size must hold even for the written case, since "bia" replaces "ana" with the same
        // length.
        EXPECT_EQ(st.st_size, c.size) << c.name;
    }
}

// Writes held by BeginUpdate must leave the disk untouched until UpdateFile and then produce
// exactly the file that the same writes give one at a time, starting from no file and from an LF
// file without a final line end.
TEST_F(IniFileTest, WritesHeldForOneUpdateGiveWhatTheyGiveOneByOne) {
    using Writes = void (*)(TIniFile&);
    const Writes writes = [](TIniFile& ini) {
        ini.WriteString("Config", "Login", "bia");
        ini.WriteString("Proxy", "Server", "p");
        ini.WriteInteger("Config", "Intervalo", 5);
        ini.WriteString("Config", "Nova", "x\r\ny");
        ini.WriteString("Ftp", "FtpServer", "f");
    };
    for (const std::string& old :
         {std::string(), std::string("; nota\n[Config]\nLogin=ana\n\n[Ftp]\nFtpServer=g")}) {
        if (old.empty())
            std::filesystem::remove(Path());
        else
            WriteFile(Path(), old);
        TIniFile one(Path());
        writes(one);
        const std::string expected = ReadFile(Path());

        if (old.empty())
            std::filesystem::remove(Path());
        else
            WriteFile(Path(), old);
        TIniFile held(Path());
        held.BeginUpdate();
        writes(held);
        // Held reads already see the pending writes, with the value cut at its line break.
        EXPECT_EQ(held.ReadString("Config", "Nova", "DEF"), "x");
        // Until UpdateFile a missing file stays missing and an existing one keeps its old bytes.
        EXPECT_EQ(std::filesystem::exists(Path()), !old.empty());
        if (!old.empty()) {
            EXPECT_EQ(ReadFile(Path()), old);
        }
        held.UpdateFile();
        EXPECT_EQ(ReadFile(Path()), expected);
    }
}

// The installation's layout: root's folder, the account's own file in it. The account may write the
// file but create nothing beside it, so the file is rewritten where it stands, its owner and mode kept.
TEST_F(IniFileTest, TheAccountRewritesItsOwnFileWhereItStandsInRootsFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testsupport::LocalUser user;
    if (!user.Created()) GTEST_SKIP() << "useradd is not available";
    // A root-owned 0755 folder, so the account can write its own file but create nothing beside
    // it.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    // The old login is long: the shorter content must not keep the old one's tail, which would be
    // read as lines of its own.
    const std::string old = "[Config]\r\nLogin=" + std::string(2000, 'a') +
                            "\r\nURL=u\r\n\r\n[Proxy]\r\nServer=p\r\n" + std::string(1000, 'x') +
                            "\r\n[Ftp]\r\nFtpServer=old\r\n";
    struct Case {
        const char* name;
        std::string login;
        mode_t mode;
    } cases[] = {
        {"longer", std::string(5000, 'L'), 0600},
        {"shorter", "b", 0640},
    };
    for (const auto& c : cases) {
        WriteFile(Path(), old);
        ASSERT_EQ(chown(Path().c_str(), user.Uid(), user.Gid()), 0);
        ASSERT_EQ(chmod(Path().c_str(), c.mode), 0);
        struct stat before;
        ASSERT_EQ(stat(Path().c_str(), &before), 0);
        const int code = InChild(user.Uid(), user.Gid(), 0, [&] {
            TIniFile ini(Path());
            ini.BeginUpdate();
            ini.WriteString("Config", "Login", c.login);
            ini.WriteString("Proxy", "Server", "p");
            ini.UpdateFile();
            return 0;
        });
        EXPECT_EQ(code, 0) << c.name << ": 3 no user switch, 4 refused";
        const std::string expected = "[Config]\r\nLogin=" + c.login +
                                     "\r\nURL=u\r\n\r\n[Proxy]\r\nServer=p\r\n" + std::string(1000, 'x') +
                                     "\r\n[Ftp]\r\nFtpServer=old\r\n";
        // Guards the cases themselves: only "shorter" must shrink the file and so test that the
        // old tail is cut off.
        EXPECT_EQ(expected.size() < old.size(), std::string(c.name) == "shorter") << c.name;
        EXPECT_EQ(ReadFile(Path()), expected) << c.name;
        struct stat after;
        ASSERT_EQ(stat(Path().c_str(), &after), 0);
        // Same inode, owner and mode, and a single folder entry: the file was rewritten in place.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_uid, user.Uid()) << c.name;
        EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1) << c.name;
    }
    // A file of root's there stays refused to the account.
    WriteFile(Path(), old);
    // Back to root's 0644, which the account may read but not write.
    ASSERT_EQ(chown(Path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
    EXPECT_EQ(
        InChild(user.Uid(), user.Gid(), 0,
                [&] {
                    try {
                        TIniFile(Path()).WriteString("Config", "Login", "b");
                        return 1;
                    } catch (const EIniFileException& e) {
                        return e.Message() == "Unable to write to " + Path() + " (Permission denied)" ? 0 : 2;
                    }
                }),
        0);
    EXPECT_EQ(ReadFile(Path()), old);
}

}  // namespace
