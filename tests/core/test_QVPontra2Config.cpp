/*
 * Tests how TQVPontra2Config reads and writes its CR LF INI file, and what each read leaves on
 * disk. The ConfigTest fixture keeps the file as an in-memory list of sections and edits keys with
 * SetKey. It then renders the list, writes it into a fresh temporary folder and calls ReadIni, so
 * each case starts from one valid base and changes only the keys it names. Read cases cover
 * defaults, parsing quirks, validation messages in order, damaged or unreadable files and the
 * error subfolders a read creates. Write cases cover key order, file mode, merging into an
 * existing file and failures that must leave the old file whole.
 */
#include "core/QVPontra2Config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "core/PontraCrypto.h"
#include "platform/sysutils/SysUtils.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Shared prefix of ReadIni's validation messages; the cipher failures and the dual-custody key
// message come without it.
const std::string kErr = "Erro na configura\xe7\xe3o: ";

// Section -> lines "Key=Value", written with CR LF in this order of sections.
using TIniText = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Each section becomes its header, its lines and then an empty line, all ended by CR LF, so the
// text always ends with "\r\n\r\n".
std::string Render(const TIniText& ini) {
    std::string r;
    for (const auto& [section, lines] : ini) {
        r += "[" + section + "]\r\n";
        for (const std::string& l : lines) r += l + "\r\n";
        r += "\r\n";
    }
    return r;
}

// Sets key in section (added when missing); a value of nullptr removes the key.
void SetKey(TIniText& ini, const std::string& section, const std::string& key, const char* value) {
    // Only the first section with exactly this name is edited; section names are compared
    // case-sensitively.
    for (auto& [s, lines] : ini) {
        if (s != section) continue;
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            // rfind from position 0 is a prefix test, so "Login=" matches "Login=ana" but not
            // "LoginX=1"; only the first matching line is changed.
            if (it->rfind(key + "=", 0) == 0) {
                if (value)
                    *it = key + "=" + value;
                else
                    lines.erase(it);
                // Returning right after erase keeps the invalidated iterator from being advanced.
                return;
            }
        }
        // A missing key is appended at the end of its section; removing a key that is not there
        // changes nothing.
        if (value) lines.push_back(key + "=" + value);
        return;
    }
    // A missing section is appended after all others, which also places it last in the rendered
    // file.
    if (value) ini.push_back({section, {key + "=" + value}});
}

// Fixture that gives each test a fresh temporary folder with log, err, in and out subfolders, plus
// a base INI that passes validation in local-folder mode.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() {
        for (const char* d : {"log", "err", "in", "out"}) std::filesystem::create_directory(dir_ / d);
        // The error folder is given with its trailing slash and the others without, so reads are
        // checked to add a delimiter only where one is missing. Senha holds a 32-character hash
        // encrypted with EncryptFixed, the form ReadIni decrypts outside dual custody.
        ini_ = {
            {"Config",
             {"Login=ana", "Senha=" + crypto_.EncryptFixed("0123456789ABCDEF0123456789ABCDEF"),
              "URL=https://broker.test/qv/", "Intervalo=5"}},
            {"Diretorios",
             {"Log=" + dir_ / "log", "Erros=" + dir_ / "err/", "Entrada=" + dir_ / "in",
              "Saida=" + dir_ / "out"}},
        };
    }

    // Fixed path of the INI inside the temporary folder; every Read overwrites it.
    std::string Path() const { return dir_ / "QVPontra2Service.ini"; }
    void Set(const std::string& section, const std::string& key, const char* value) {
        SetKey(ini_, section, key, value);
    }
    // The string overload lets callers pass path expressions such as dir_ / "log" directly.
    void Set(const std::string& section, const std::string& key, const std::string& value) {
        SetKey(ini_, section, key, value.c_str());
    }
    // Writes the current ini_ to disk before every read, so edits made with Set after an earlier
    // Read take effect; exceptions from ReadIni pass through to the caller.
    TQVPontra2Config Read(bool validate = true) {
        WriteFile(Path(), Render(ini_));
        TQVPontra2Config c;
        c.IniFileName = Path();
        c.ReadIni(validate);
        return c;
    }
    // The message of ReadIni's failure, "" when it reads.
    std::string ReadError(bool validate) {
        // Only the project's Exception type is caught, so any other throw still fails the test.
        try {
            Read(validate);
            return "";
        } catch (const Exception& e) {
            return e.Message();
        }
    }
    // Snapshot of every path under the temporary folder, compared before and after a failing read
    // to show that the read created nothing.
    std::set<std::string> Tree() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path()))
            names.insert(e.path().string());
        return names;
    }

    TempDir dir_;
    TPontraCrypto crypto_;
    TIniText ini_;
};

// IsYes accepts exactly "S" or "s": it trims nothing (" S"), and longer words ("SIM") and digits
// do not count as yes.
TEST(YesNo, Conversions) {
    const std::map<std::string, bool> cases = {{"S", true},   {"s", true},    {"N", false}, {"", false},
                                               {" S", false}, {"SIM", false}, {"1", false}};
    for (const auto& [text, yes] : cases) EXPECT_EQ(IsYes(text), yes) << text;
    EXPECT_EQ(YesNoText(true), "S");
    EXPECT_EQ(YesNoText(false), "N");
}

TEST(ConfigObject, StartsEmpty) {
    TQVPontra2Config c;
    EXPECT_TRUE(c.InstanceName.empty());
    EXPECT_FALSE(c.WriteInstance);
    EXPECT_EQ(c.LocalMethod, lmArquivo);
    EXPECT_EQ(c.Interval, 0);
    EXPECT_EQ(c.FtpPort, 0);
    EXPECT_FALSE(c.Compress);
    // TLocalMethod must stay one byte wide.
    EXPECT_EQ(sizeof(TLocalMethod), 1u);
}

// Every optional key is set, so each field comes from the file rather than from a default.
TEST_F(ConfigTest, ReadsEverySetting) {
    Set("Config", "Instance", "filial1");
    Set("Config", "QVPontraBOrgCode", " BO1 ");
    Set("Config", "TamanhoMaximoArquivo", "2048");
    Set("Config", "EMailsAvisoTamanhoMaximo", "a@x;b@x");
    Set("Config", "OKIMaiusculo", "s");
    Set("Config", "ProcessarSemOKI", "S");
    Set("Config", "RoteiaArquivos", "N");
    Set("Proxy", "Server", "proxy.test");
    Set("Proxy", "Port", "3128");
    Set("Proxy", "User", "pu");
    Set("Proxy", "Password", crypto_.EncryptFixed("proxy pw"));
    Set("Ftp", "FtpServer", "ftp.test");
    Set("Ftp", "FtpPort", "2121");
    Set("Ftp", "FtpSaida", "/out");
    Set("Ftp", "FtpEntrada", "/in");
    Set("Ftp", "FtpUserName", "fu");
    Set("Ftp", "FtpPassword", crypto_.EncryptFixed("ftp pw"));
    // The expectations below show how the read normalizes values: BOrgCode " BO1 " is trimmed, the
    // URL loses its trailing slash and each folder ends with one "/". Intervalo 5 becomes 300, the
    // file's value times 60.
    TQVPontra2Config c = Read();
    EXPECT_EQ(c.InstanceName, "filial1");
    EXPECT_EQ(c.Login, "ana");
    EXPECT_EQ(c.PasswordHash, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(c.Url, "https://broker.test/qv");
    EXPECT_EQ(c.LogDir, dir_ / "log/");
    EXPECT_EQ(c.ErrorDir, dir_ / "err/");
    EXPECT_EQ(c.InputDir, dir_ / "in/");
    EXPECT_EQ(c.OutputDir, dir_ / "out/");
    EXPECT_EQ(c.Interval, 300);
    EXPECT_TRUE(c.Compress);
    EXPECT_FALSE(c.RouteFiles);
    EXPECT_TRUE(c.OkiUpperCase);
    EXPECT_TRUE(c.ProcessWithoutOki);
    // DuplaCustodia is absent, so dual custody stays off and Senha is decrypted with the fixed
    // cipher.
    EXPECT_FALSE(c.DualCustody);
    EXPECT_EQ(c.BOrgCode, "BO1");
    EXPECT_EQ(c.MaxFileSizeKB, 2048);
    EXPECT_EQ(c.SizeWarningEmails, "a@x;b@x");
    EXPECT_EQ(c.ProxyServer, "proxy.test");
    EXPECT_EQ(c.ProxyPort, 3128);
    EXPECT_EQ(c.ProxyUser, "pu");
    EXPECT_EQ(c.ProxyPassword, "proxy pw");
    EXPECT_EQ(c.FtpServer, "ftp.test");
    EXPECT_EQ(c.FtpPort, 2121);
    EXPECT_EQ(c.FtpOutputDir, "/out");
    EXPECT_EQ(c.FtpInputDir, "/in");
    EXPECT_EQ(c.FtpUser, "fu");
    EXPECT_EQ(c.FtpPassword, "ftp pw");
    EXPECT_EQ(c.LocalMethod, lmArquivo);
    EXPECT_TRUE(c.UseWinInet);
    EXPECT_FALSE(c.UseIEProxySettings);
    // A successful read creates the three error subfolders under ErrorDir, and ErrorSubDir joins
    // ErrorDir with the given name.
    for (const char* sub : {ErrorSubDirInput, ErrorSubDirOutput, ErrorSubDirLargeFiles}) {
        EXPECT_TRUE(DirectoryExists(c.ErrorSubDir(sub))) << sub;
        EXPECT_EQ(c.ErrorSubDir(sub), dir_ / "err/" + sub);
    }
}

// Only the base keys are present. Compactacao and RoteiaArquivos default to yes, the FTP port to
// 21 and the instance name to "default", and the connection defaults to WinInet without IE proxy
// settings.
TEST_F(ConfigTest, DefaultsOfMissingKeys) {
    TQVPontra2Config c = Read();
    EXPECT_EQ(c.InstanceName, "default");
    EXPECT_TRUE(c.Compress);
    EXPECT_TRUE(c.RouteFiles);
    EXPECT_FALSE(c.OkiUpperCase);
    EXPECT_FALSE(c.ProcessWithoutOki);
    EXPECT_EQ(c.MaxFileSizeKB, 0);
    EXPECT_EQ(c.ProxyPort, 0);
    EXPECT_EQ(c.FtpPort, 21);
    EXPECT_TRUE(c.ProxyPassword.empty());
    EXPECT_TRUE(c.FtpPassword.empty());
    EXPECT_TRUE(c.UseWinInet);
    EXPECT_FALSE(c.UseIEProxySettings);
}

// Table of one-key edits. Each case is read from a fresh copy of the base file and checked through
// a projection of one field as text.
TEST_F(ConfigTest, ReadingRulesOfSingleKeys) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        std::function<std::string(const TQVPontra2Config&)> field;
        std::string expected;
    };
    // Intervalo is parsed as a 32-bit integer that accepts hex with "0x" or "$", then multiplied
    // by 60 with wrap-around. "0x10" is 16, giving 960, and "abc" or a missing key gives 60. For
    // 2147483647, the product is 30 times 2^32 minus 60, which wraps to -60.
    auto interval = [](const TQVPontra2Config& c) { return IntToStr(c.Interval); };
    auto url = [](const TQVPontra2Config& c) { return c.Url; };
    auto winInet = [](const TQVPontra2Config& c) { return YesNoText(c.UseWinInet); };
    auto ie = [](const TQVPontra2Config& c) { return YesNoText(c.UseIEProxySettings); };
    auto ftpMode = [](const TQVPontra2Config& c) { return YesNoText(c.LocalMethod == lmFtp); };
    auto proxyPort = [](const TQVPontra2Config& c) { return IntToStr(c.ProxyPort); };
    auto compress = [](const TQVPontra2Config& c) { return YesNoText(c.Compress); };
    const Case cases[] = {
        {"Config", "Intervalo", "5", interval, "300"},
        {"Config", "Intervalo", nullptr, interval, "60"},
        {"Config", "Intervalo", "0x10", interval, "960"},
        {"Config", "Intervalo", "$10", interval, "960"},
        {"Config", "Intervalo", "0x000000010", interval, "960"},
        {"Config", "Intervalo", "abc", interval, "60"},
        {"Config", "Intervalo", "-2", interval, "-120"},
        {"Config", "Intervalo", "2147483647", interval, "-60"},  // 32 bits, wrapping
        {"Config", "URL", "http://h//", url, "http://h/"},
        {"Config", "URL", " http://h/ ", url, "http://h"},
        {"Config", "URL", "/", url, ""},  // empty only after the check
        {"Config", "MetodoConexao", "indy", winInet, "N"},
        {"Config", "MetodoConexao", "InDy", winInet, "N"},
        {"Config", "MetodoConexao", "WININET", winInet, "S"},
        {"Config", "MetodoConexao", "other", winInet, "S"},
        {"Config", "UsaConfiguracoesIE", "S", ie, "S"},
        {"Config", "UsaConfiguracoesIE", "s", ie, "N"},
        {"Config", "MetodoConexaoLocal", "ftp", ftpMode, "S"},
        {"Config", "MetodoConexaoLocal", "Arquivo", ftpMode, "N"},
        {"Config", "MetodoConexaoLocal", "ftp2", ftpMode, "N"},
        {"Config", "Compactacao", "n", compress, "N"},
        {"Config", "Compactacao", "", compress, "N"},
        {"Proxy", "Port", "80x", proxyPort, "0"},
        {"Proxy", "Port", "0x50", proxyPort, "80"},
    };
    // Each case restores ini_ afterwards, so its edits never leak into the next case.
    for (const Case& c : cases) {
        TIniText saved = ini_;
        // An FTP server is always set, so cases that switch to FTP mode still pass validation.
        Set("Ftp", "FtpServer", "ftp.test");
        Set(c.section, c.key, c.value);
        EXPECT_EQ(c.field(Read()), c.expected) << c.key << "=" << (c.value ? c.value : "(missing)");
        ini_ = saved;
    }
}

// A folder that already ends in a delimiter is kept as it is, even with two. Spaces and tabs
// around a value are trimmed before one "/" is appended.
TEST_F(ConfigTest, FolderValuesGetOneTrailingDelimiter) {
    Set("Diretorios", "Log", dir_ / "log//");
    Set("Diretorios", "Entrada", "  " + dir_ / "in" + "\t");
    TQVPontra2Config c = Read();
    EXPECT_EQ(c.LogDir, dir_ / "log//");
    EXPECT_EQ(c.InputDir, dir_ / "in/");
}

// For each broken setting, checks the message from a validating read and from a non-validating
// one. It also checks that neither read alters the INI and that a failing read creates nothing.
TEST_F(ConfigTest, ValidationMessagesInStepOrder) {
    struct Case {
        const char* name;
        std::vector<std::tuple<const char*, const char*, std::string>> changes;  // "-" removes
        std::string message;
        // When true, the message appears even without validation, because the failure arises while
        // the values are read, not in the validation step.
        bool always;
    };
    // Made beforehand, so that a failing read must leave the whole tree as it was.
    for (const char* sub : {ErrorSubDirInput, ErrorSubDirOutput, ErrorSubDirLargeFiles})
        std::filesystem::create_directory(dir_ / "err/" + sub);
    // A blank error folder read without validation makes the subfolders under "/": those this
    // test made go again.
    struct RemoveMadeAtRoot {
        // Paths directly under "/" that did not exist before the test; only these are removed at
        // the end.
        std::vector<std::string> made;
        RemoveMadeAtRoot() {
            for (const char* sub : {ErrorSubDirInput, ErrorSubDirOutput, ErrorSubDirLargeFiles})
                if (!std::filesystem::exists(std::string("/") + sub)) made.push_back(std::string("/") + sub);
        }
        ~RemoveMadeAtRoot() {
            // rmdir removes only empty folders and its result is ignored, so a folder that gained
            // content stays.
            for (const std::string& folder : made) rmdir(folder.c_str());
        }
    } removeMadeAtRoot;
    // Each case its own missing folder: a read without validation creates the error subfolders.
    const std::string noLog = dir_ / "nolog", noErr = dir_ / "noerr", noOut = dir_ / "noout",
                      noFtp = dir_ / "noftp";
    // Validation runs in a fixed order: Login, Senha, URL, then the log, error, input and output
    // folders. A case that breaks two keys therefore expects the earlier message. A password
    // encrypted from "" counts as missing, a missing folder is named with its added "/", and FTP
    // mode checks the FTP server instead of the local folders.
    const Case cases[] = {
        {"no login", {{"Config", "Login", " "}}, kErr + "Login n\xe3o informado", false},
        {"login before URL",
         {{"Config", "Login", "-"}, {"Config", "URL", "-"}},
         kErr + "Login n\xe3o informado",
         false},
        {"no password", {{"Config", "Senha", "-"}}, kErr + "Senha n\xe3o informada", false},
        {"encrypted empty password",
         {{"Config", "Senha", crypto_.EncryptFixed("")}},
         kErr + "Senha n\xe3o informada",
         false},
        {"no URL", {{"Config", "URL", ""}}, kErr + "URL n\xe3o informada", false},
        {"URL of a slash only", {{"Config", "URL", "/"}}, "", false},
        {"no log folder",
         {{"Diretorios", "Log", "-"}},
         kErr + "Diret\xf3rio dos Logs n\xe3o informado",
         false},
        {"log folder missing",
         {{"Diretorios", "Log", noLog}},
         kErr + "O diret\xf3rio " + noLog + "/ n\xe3o existe",
         false},
        {"no error folder",
         {{"Diretorios", "Erros", " "}},
         kErr + "Diret\xf3rio de erros n\xe3o informado",
         false},
        {"error folder missing",
         {{"Diretorios", "Erros", noErr + "/"}},
         kErr + "O diret\xf3rio " + noErr + "/ n\xe3o existe",
         false},
        {"no input folder",
         {{"Diretorios", "Entrada", "-"}},
         kErr + "Diret\xf3rio de entrada n\xe3o informado",
         false},
        {"no output folder",
         {{"Diretorios", "Saida", "-"}},
         kErr + "Diret\xf3rio de sa\xed" + "da n\xe3o informado",
         false},
        {"output folder missing",
         {{"Diretorios", "Saida", noOut}},
         kErr + "O diret\xf3rio " + noOut + "/ n\xe3o existe",
         false},
        {"FTP mode without server",
         {{"Config", "MetodoConexaoLocal", "FTP"}, {"Diretorios", "Entrada", "-"}},
         kErr + "Ftp Server n\xe3o informado",
         false},
        {"FTP mode ignores local folders",
         {{"Config", "MetodoConexaoLocal", "Ftp"}, {"Diretorios", "Saida", noFtp}, {"Ftp", "FtpServer", "f"}},
         "",
         false},
        {"garbage password", {{"Config", "Senha", "not*base64!"}}, "Invalid Base64 Character", true},
        {"truncated password",
         {{"Config", "Senha", crypto_.EncryptFixed("secret").substr(0, 8)}},
         "Invalid file format",
         true},
        {"garbage proxy password", {{"Proxy", "Password", "a b c d"}}, "Invalid Base64 Character", true},
        {"truncated FTP password", {{"Ftp", "FtpPassword", "AAAA"}}, "Invalid file format", true},
        {"dual custody without key",
         {{"Config", "DuplaCustodia", "S"}, {"Config", "Chave", ""}},
         "Chave do cliente inv\xe1lida.",
         true},
    };
    // The case's edits are rendered once and written before both reads, so both modes read the
    // same bytes.
    for (const Case& c : cases) {
        TIniText saved = ini_;
        for (const auto& [section, key, value] : c.changes)
            Set(section, key, value == "-" ? nullptr : value.c_str());
        const std::string content = Render(ini_);
        WriteFile(Path(), content);
        for (bool validate : {true, false}) {
            const std::set<std::string> before = Tree();
            // Without validation only the "always" cases fail; all others must read without an
            // error.
            std::string expected = (validate || c.always) ? c.message : "";
            EXPECT_EQ(ReadError(validate), expected) << c.name << (validate ? "" : " (without validation)");
            // Reading must never rewrite the INI, whether it succeeds or fails.
            EXPECT_EQ(ReadFile(Path()), content) << c.name;
            // Only a failing read is checked for leftovers, because a successful non-validating
            // read may create error subfolders.
            if (!expected.empty()) {
                EXPECT_EQ(Tree(), before) << c.name;
            }
        }
        ini_ = saved;
    }
}

// Garbage bytes, a header without its closing bracket, a line without "=" and a line of NULs come
// before a valid file. The read must skip them and still pass validation.
TEST_F(ConfigTest, DamagedFileReadsWhatItCan) {
    const std::string longLogin(3000, 'L');
    std::string content = "\xff\xfe\x01garbage\r\n[Config\r\nno equals sign\r\n" + std::string("\0\0=\0", 4) +
                          "\r\n" + Render(ini_);
    // A second, longer Login line is put ahead of "Login=ana"; the first occurrence wins and is
    // cut to 2047 characters.
    content.insert(content.find("Login=ana"), "Login=" + longLogin + "\r\n");
    WriteFile(Path(), content);
    TQVPontra2Config c;
    c.IniFileName = Path();
    c.ReadIni(true);
    EXPECT_EQ(c.Login, std::string(2047, 'L'));
    EXPECT_EQ(c.Url, "https://broker.test/qv");
    EXPECT_EQ(ReadFile(Path()), content);
}

// A path that does not exist and a path that is a folder both raise the not-found message, with or
// without validation.
TEST_F(ConfigTest, MissingFile) {
    for (const std::string& path : {dir_ / "absent.ini", dir_ / "log"}) {
        for (bool validate : {true, false}) {
            TQVPontra2Config c;
            c.IniFileName = path;
            try {
                c.ReadIni(validate);
                ADD_FAILURE() << path;
            } catch (const Exception& e) {
                EXPECT_EQ(e.Message(), "O arquivo INI n\xe3o foi encontrado: " + path);
            }
        }
        TQVPontra2Config c;
        c.IniFileName = path;
        // ReadInstanceName does not throw on a missing file; it falls back to "default".
        c.ReadInstanceName();
        EXPECT_EQ(c.InstanceName, "default");
    }
    // A failed read must not create the file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent.ini"));
}

// ReadIni's failure message for an account that the file's mode shuts out: this process's own,
// or for root, whom modes do not stop, a child running as the user nobody.
std::string ReadErrorOfAnotherAccount(const std::string& path, bool validate) {
    // The child writes its message into the pipe and exits. The parent reads until end of file,
    // then checks the child's exit status.
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // Supplementary groups and the group id are changed before setuid, because once root is
        // given up the process may no longer change them.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(1);
        std::string message;
        try {
            TQVPontra2Config c;
            c.IniFileName = path;
            c.ReadIni(validate);
        } catch (const Exception& e) {
            message = e.Message();
        }
        (void)!write(out[1], message.data(), message.size());
        _exit(0);
    }
    // The parent must close its own write end, or read would never see end of file after the child
    // exits.
    close(out[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The message counts only if the child exited normally with status 0; an empty message means
    // that the read succeeded.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? message : "child failed";
}

// Two cases are covered: file permissions that deny the reading account, and a FIFO in place of
// the file. Each error text must carry the system's reason in parentheses.
TEST_F(ConfigTest, FileThatCannotBeReadFailsWithTheSystemsReason) {
    // A file the reading account may not open; the folders on its way are open to everyone.
    WriteFile(Path(), Render(ini_));
    ASSERT_EQ(chmod(Path().c_str(), 0), 0);
    // Mode 0755 on the folder lets the other account reach the file, so the denial comes from the
    // file's own mode.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    // A pipe in the file's place, which even root cannot read as a file.
    const std::string pipe = dir_ / "pipe.ini";
    // Opening a FIFO for reading would wait for a writer; the expected message shows that ReadIni
    // fails instead, reporting "Invalid argument".
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    for (bool validate : {true, false}) {
        EXPECT_EQ(ReadErrorOfAnotherAccount(Path(), validate),
                  "O arquivo INI n\xe3o p\xf4"
                  "de ser lido: " +
                      Path() + " (Permission denied)");
        TQVPontra2Config c;
        c.IniFileName = pipe;
        try {
            c.ReadIni(validate);
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(),
                      "O arquivo INI n\xe3o p\xf4"
                      "de ser lido: " +
                          pipe + " (Invalid argument)");
        }
    }
}

// With a blank or whitespace-only IniFileName, both ReadInstanceName and ReadIni replace it with
// the program's path, its extension changed to ".ini".
TEST_F(ConfigTest, DefaultIniFileIsBesideTheProgram) {
    const std::string expected = ChangeFileExt(ProgramPath(), ".ini");
    // The default file must not exist, so that ReadIni surely fails and ReadInstanceName falls
    // back to "default".
    ASSERT_FALSE(FileExists(expected));
    for (const char* blank : {"", " \t"}) {
        TQVPontra2Config c;
        c.IniFileName = blank;
        c.ReadInstanceName();
        EXPECT_EQ(c.IniFileName, expected);
        EXPECT_EQ(c.InstanceName, "default");
        TQVPontra2Config r;
        r.IniFileName = blank;
        EXPECT_THROW(r.ReadIni(false), Exception);
        EXPECT_EQ(r.IniFileName, expected);
    }
    TQVPontra2Config c;
    // A name that is not blank is kept with its leading space; only whitespace-only names are
    // replaced.
    c.IniFileName = " " + Path();
    c.ReadInstanceName();
    EXPECT_EQ(c.IniFileName, " " + Path());
}

// Without validation an empty Log becomes "/", the delimiter appended to an empty string.
TEST_F(ConfigTest, EmptyLogFolderWithoutValidationIsTheRoot) {
    Set("Diretorios", "Log", "");
    Set("Config", "MetodoConexaoLocal", "Ftp");
    // Entrada is set, yet FTP mode leaves the input and output folders empty.
    Set("Diretorios", "Entrada", dir_ / "elsewhere");
    TQVPontra2Config c = Read(false);
    EXPECT_EQ(c.LogDir, "/");
    EXPECT_TRUE(c.InputDir.empty());
    EXPECT_TRUE(c.OutputDir.empty());
    // FTP mode makes the error subfolders as local mode does.
    EXPECT_TRUE(DirectoryExists(dir_ / "err/Entrada"));
}

// In FTP mode too: refused and withheld outgoing files are written into them.
TEST_F(ConfigTest, ErrorSubfolderThatCannotBeMade) {
    // A file named Saida inside the error folder blocks that subfolder. The run is repeated in FTP
    // mode, which creates the subfolders too.
    for (bool ftp : {false, true}) {
        SCOPED_TRACE(ftp ? "FTP" : "local folders");
        std::filesystem::remove_all(dir_ / "err");
        std::filesystem::create_directory(dir_ / "err");
        WriteFile(dir_ / "err/Saida", "a file in the folder's place");
        if (ftp) {
            Set("Config", "MetodoConexaoLocal", "Ftp");
            Set("Ftp", "FtpServer", "ftp.test");
        }
        for (bool validate : {true, false}) {
            // The failure is raised with and without validation. Entrada is made and
            // SaidaArquivosGrandes is not, so subfolders are made in order and creation stops at
            // the first failure.
            EXPECT_EQ(ReadError(validate), kErr + "n\xe3o foi poss\xedvel criar: " + dir_ / "err/Saida");
            EXPECT_TRUE(DirectoryExists(dir_ / "err/Entrada"));
            EXPECT_FALSE(DirectoryExists(dir_ / "err/SaidaArquivosGrandes"));
        }
        // With the blocking file gone, a validating read succeeds and all three subfolders exist.
        std::filesystem::remove(dir_ / "err/Saida");
        EXPECT_EQ(ReadError(true), "");
        for (const char* sub : {ErrorSubDirInput, ErrorSubDirOutput, ErrorSubDirLargeFiles})
            EXPECT_TRUE(DirectoryExists(dir_ / "err/" + sub)) << sub;
    }
}

// TPontraCrypto builds a stored password and a machine client key from a user password, a key
// secret and a client key. The read must unwrap them to the same broker password.
TEST_F(ConfigTest, DualCustodyUnwrapsTheStoredPassword) {
    TPontraCrypto wrap;
    wrap.UserPassword = "user pw";
    wrap.KeySecret = "key secret";
    wrap.ClientKey = "client key";
    wrap.WrapPassword();
    wrap.MakeMachineClientKey();
    // A lower-case "s" enables dual custody, so the flag is read like IsYes.
    Set("Config", "DuplaCustodia", "s");
    Set("Config", "Senha", wrap.StoredPassword);
    Set("Config", "Chave", wrap.MachineClientKey);
    TQVPontra2Config c = Read();
    EXPECT_TRUE(c.DualCustody);
    // The raw Senha and Chave values are kept beside the unwrapped hash; WriteIni writes them back
    // unchanged in dual custody.
    EXPECT_EQ(c.StoredPassword, wrap.StoredPassword);
    EXPECT_EQ(c.StoredClientKey, wrap.MachineClientKey);
    EXPECT_EQ(c.PasswordHash, wrap.BrokerPassword);

    // An empty password in dual custody fails in the cipher, never with the missing-password message.
    Set("Config", "Senha", "");
    // The cipher's "Invalid file format" appears with and without validation.
    for (bool validate : {true, false}) EXPECT_EQ(ReadError(validate), "Invalid file format");
}

// A config with the fields WriteIni stores set to non-default values. The URL carries spaces and
// the FTP password a non-ASCII byte, to check trimming and encryption on write.
TQVPontra2Config Filled() {
    TQVPontra2Config c;
    c.Login = "ana";
    c.PasswordHash = "0123456789ABCDEF0123456789ABCDEF";
    c.Url = " https://broker.test/qv ";
    c.InputDir = "/srv/in/";
    c.OutputDir = "/srv/out/";
    c.LogDir = "/srv/log/";
    c.ErrorDir = "/srv/err/";
    c.Interval = 5;
    c.Compress = true;
    c.RouteFiles = false;
    c.OkiUpperCase = true;
    c.ProcessWithoutOki = false;
    c.BOrgCode = "BO1";
    c.MaxFileSizeKB = 1024;
    c.SizeWarningEmails = "a@x;b@x";
    c.ProxyServer = "proxy.test";
    c.ProxyPort = 3128;
    c.ProxyUser = "pu";
    c.ProxyPassword = "proxy pw";
    c.FtpServer = "ftp.test";
    c.FtpPort = 21;
    c.FtpInputDir = "/in";
    c.FtpOutputDir = "/out";
    c.FtpUser = "fu";
    c.FtpPassword = "ftp \xe7pw";
    c.LocalMethod = lmFtp;
    c.UseWinInet = false;
    c.UseIEProxySettings = true;
    return c;
}

// Writing to a new path creates the file with mode 0600 and writes sections and keys in a fixed
// order.
TEST_F(ConfigTest, WriteCreatesAPrivateFileInKeyOrder) {
    TQVPontra2Config c = Filled();
    c.IniFileName = Path();
    c.WriteInstance = true;
    c.InstanceName = "filial1";
    c.WriteIni();
    // Senha stores the encrypted PasswordHash and the URL is trimmed. A false UseWinInet writes
    // "INDY", and Intervalo is written as the field holds it, with no division by 60. Instance
    // appears only because WriteInstance is set.
    const std::string expected =
        "[Config]\r\nLogin=ana\r\nDuplaCustodia=N\r\nSenha=" + crypto_.EncryptFixed(c.PasswordHash) +
        "\r\nURL=https://broker.test/qv\r\nCompactacao=S\r\nRoteiaArquivos=N\r\nOKIMaiusculo=S\r\n"
        "ProcessarSemOKI=N\r\nIntervalo=5\r\nQVPontraBOrgCode=BO1\r\nTamanhoMaximoArquivo=1024\r\n"
        "EMailsAvisoTamanhoMaximo=a@x;b@x\r\nMetodoConexaoLocal=Ftp\r\nMetodoConexao=INDY\r\n"
        "UsaConfiguracoesIE=S\r\nInstance=filial1\r\n\r\n"
        "[Diretorios]\r\nEntrada=/srv/in/\r\nSaida=/srv/out/\r\nLog=/srv/log/\r\nErros=/srv/err/\r\n\r\n"
        "[Proxy]\r\nServer=proxy.test\r\nPort=3128\r\nUser=pu\r\nPassword=" +
        crypto_.EncryptFixed("proxy pw") +
        "\r\n\r\n"
        "[Ftp]\r\nFtpServer=ftp.test\r\nFtpPort=21\r\nFtpEntrada=/in\r\nFtpSaida=/out\r\nFtpUserName=fu\r\n"
        "FtpPassword=" +
        crypto_.EncryptFixed("ftp \xe7pw") + "\r\n";
    EXPECT_EQ(ReadFile(Path()), expected);
    struct stat st;
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    // Only the permission bits are compared; the mask drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A written file read back with validation gives the same fields, except that the URL is trimmed
// and the interval is multiplied by 60.
TEST_F(ConfigTest, WriteThenReadGivesTheSameSettings) {
    TQVPontra2Config w = Filled();
    w.IniFileName = Path();
    // The log and error folders must exist for validation to pass, while in FTP mode the local
    // input and output folders are not checked.
    w.LogDir = dir_ / "log/";
    w.ErrorDir = dir_ / "err/";
    w.WriteIni();
    TQVPontra2Config r;
    r.IniFileName = Path();
    r.ReadIni(true);
    EXPECT_EQ(r.Login, w.Login);
    EXPECT_EQ(r.PasswordHash, w.PasswordHash);
    EXPECT_EQ(r.Url, "https://broker.test/qv");
    EXPECT_EQ(r.LogDir, w.LogDir);
    EXPECT_EQ(r.ErrorDir, w.ErrorDir);
    EXPECT_EQ(r.Interval, 300);
    EXPECT_EQ(r.Compress, w.Compress);
    EXPECT_EQ(r.RouteFiles, w.RouteFiles);
    EXPECT_EQ(r.OkiUpperCase, w.OkiUpperCase);
    EXPECT_EQ(r.ProcessWithoutOki, w.ProcessWithoutOki);
    EXPECT_EQ(r.BOrgCode, w.BOrgCode);
    EXPECT_EQ(r.MaxFileSizeKB, w.MaxFileSizeKB);
    EXPECT_EQ(r.SizeWarningEmails, w.SizeWarningEmails);
    EXPECT_EQ(r.ProxyServer, w.ProxyServer);
    EXPECT_EQ(r.ProxyPort, w.ProxyPort);
    EXPECT_EQ(r.ProxyUser, w.ProxyUser);
    EXPECT_EQ(r.ProxyPassword, w.ProxyPassword);
    EXPECT_EQ(r.FtpServer, w.FtpServer);
    EXPECT_EQ(r.FtpPort, w.FtpPort);
    EXPECT_EQ(r.FtpInputDir, w.FtpInputDir);
    EXPECT_EQ(r.FtpOutputDir, w.FtpOutputDir);
    EXPECT_EQ(r.FtpUser, w.FtpUser);
    EXPECT_EQ(r.FtpPassword, w.FtpPassword);
    EXPECT_EQ(r.LocalMethod, lmFtp);
    EXPECT_EQ(r.UseWinInet, w.UseWinInet);
    EXPECT_EQ(r.UseIEProxySettings, w.UseIEProxySettings);
    // Without WriteInstance the instance name is not written, so the read falls back to "default".
    EXPECT_EQ(r.InstanceName, "default");  // not written without WriteInstance
}

// Writing into an existing file merges into it. Sections and keys match regardless of case and
// keep their spelling, and only written keys get new values. Unknown keys, unknown sections and
// comment lines stay.
TEST_F(ConfigTest, WriteKeepsForeignLinesAndUnwrittenKeys) {
    const std::string oldProxy = crypto_.EncryptFixed("old proxy pw");
    const std::string oldFtp = crypto_.EncryptFixed("old ftp pw");
    WriteFile(
        Path(),
        "; edited by hand\r\n[config]\r\nlogin=old\r\nChave=OLDKEY==\r\nInstance=prod\r\nCustom=keep me\r\n"
        "\r\n[Other]\r\nA=1\r\n\r\n[Proxy]\r\nPassword=" +
            oldProxy + "\r\n\r\n[Ftp]\r\nFtpPassword=" + oldFtp + "\r\n");
    TQVPontra2Config w = Filled();
    w.IniFileName = Path();
    w.InstanceName = "ignored";
    w.ProxyPassword.clear();
    w.FtpPassword.clear();
    w.WriteIni();
    const std::string after = ReadFile(Path());
    // Existing keys are updated in place, and keys new to the section, such as DuplaCustodia, are
    // appended after the kept lines.
    EXPECT_EQ(after.rfind("; edited by hand\r\n[config]\r\nlogin=ana\r\nChave=OLDKEY==\r\nInstance=prod\r\n"
                          "Custom=keep me\r\nDuplaCustodia=N\r\n",
                          0),
              0u)
        << after;
    // Empty proxy and FTP passwords leave the old encrypted values untouched rather than clearing
    // them.
    EXPECT_NE(
        after.find("\r\n[Other]\r\nA=1\r\n\r\n[Proxy]\r\nPassword=" + oldProxy + "\r\nServer=proxy.test\r\n"),
        std::string::npos)
        << after;
    EXPECT_NE(after.find("[Ftp]\r\nFtpPassword=" + oldFtp + "\r\nFtpServer=ftp.test\r\n"), std::string::npos);
    // The Diretorios section is added once, after the last existing section.
    EXPECT_EQ(after.find("[Diretorios]"), after.rfind("[Diretorios]"));
    EXPECT_GT(after.find("[Diretorios]"), after.find("[Ftp]"));  // a missing section goes to the end

    TQVPontra2Config r;
    r.IniFileName = Path();
    r.ReadIni(false);
    // Instance stays "prod" because WriteInstance is false. Chave survives, but DuplaCustodia=N
    // keeps dual custody off.
    EXPECT_EQ(r.InstanceName, "prod");
    EXPECT_EQ(r.ProxyPassword, "old proxy pw");
    EXPECT_EQ(r.FtpPassword, "old ftp pw");
    EXPECT_FALSE(r.DualCustody);
}

// In dual custody, Senha and Chave are written from StoredPassword and StoredClientKey exactly as
// they are, without encryption.
TEST_F(ConfigTest, DualCustodyWritesTheStoredValues) {
    WriteFile(Path(), "[Config]\r\nSenha=old\r\n");
    TQVPontra2Config w = Filled();
    w.IniFileName = Path();
    w.DualCustody = true;
    w.StoredPassword = "STORED==";
    w.StoredClientKey = "KEY==";
    w.WriteIni();
    const std::string after = ReadFile(Path());
    // Senha replaces the old value in place, while Chave is appended after DuplaCustodia.
    EXPECT_EQ(after.rfind("[Config]\r\nSenha=STORED==\r\nLogin=ana\r\nDuplaCustodia=S\r\nChave=KEY==\r\n", 0),
              0u)
        << after;
}

// A write that fails must report the system's reason and leave the disk as it was.
TEST_F(ConfigTest, FailedWriteLeavesTheFile) {
    TQVPontra2Config w = Filled();
    w.IniFileName = dir_ / "missing/QVPontra2Service.ini";
    try {
        w.WriteIni();
        ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + w.IniFileName + " (No such file or directory)");
    }
    // A failed write must not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

    // The old file is already larger than the 4096-byte limit, and the merge keeps its comment
    // line, so any rewrite goes past the limit. The file must still hold its original bytes
    // afterwards.
    const std::string old = "[Config]\r\nLogin=old\r\n;" + std::string(5000, '-') + "\r\n";
    WriteFile(Path(), old);
    w.IniFileName = Path();
    {
        // The limit holds only inside this block.
        testsupport::FileSizeLimit limit(4096);
        try {
            w.WriteIni();
            ADD_FAILURE() << "no failure";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Unable to write to " + Path() + " (File too large)");
        }
    }
    EXPECT_EQ(ReadFile(Path()), old);
}

}  // namespace
