// The real service program in a console run: its output, its errorlevels, both transports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>

#include "core/QVPontra2Config.h"
#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"
#include "service/QVPontraServiceMain.h"
#include "support/Broker.h"
#include "support/Installation.h"
#include "support/ServiceSupport.h"
#include "support/TestCA.h"
#include "support/Tinyproxy.h"

using testsupport::Broker;
using testsupport::Installation;

namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& suffix) {
    for (const std::string& l : lines)
        if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

int CountPrefixed(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& l : lines)
        if (l.size() > 21 && l.compare(21, text.size(), text) == 0) ++n;
    return n;
}

}  // namespace

TEST(ConsoleRun, MissingIniFileIsAConfigurationError) {
    Installation inst("http://127.0.0.1:1");
    for (const char* sw : {"/CONSOLE", "-console", "/Console"}) {
        auto r = inst.Run({"/INSTALL", sw});
        EXPECT_EQ(r.exitCode, 2) << sw;
        EXPECT_EQ(r.output, "Erro: O arquivo INI n\xe3o foi encontrado: " + inst.IniFile() +
                                "\r\nExiting with errorlevel: 2\r\n");
    }
}

TEST(ConsoleRun, InvalidConfigurationPrintsItsMessage) {
    Installation inst("http://127.0.0.1:1");
    inst.Config.Login = "";
    inst.WriteIni();
    auto r = inst.Run();
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.Lines().at(0), "Erro: Erro na configura\xe7\xe3o: Login n\xe3o informado");
}

// An INI file that the running account may not read (root-owned, 0600; run as nobody), not
// one of empty settings.
TEST(ConsoleRun, AnIniFileTheAccountCannotReadIsAConfigurationError) {
    Installation inst("http://127.0.0.1:1");
    inst.WriteIni();
    ASSERT_EQ(chmod(inst.Dir().c_str(), 0755), 0);
    testsupport::ProgramResult r;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        ASSERT_EQ(chmod(inst.IniFile().c_str(), 0600), 0);
        r = testsupport::RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                         inst.Program(), "/CONSOLE"});
    } else {
        ASSERT_EQ(chmod(inst.IniFile().c_str(), 0), 0);
        r = testsupport::RunProgram(inst.Program(), {"/CONSOLE"});
    }
    EXPECT_EQ(r.ExitCode, 2) << r.Err;
    EXPECT_EQ(r.Out,
              "Erro: O arquivo INI n\xe3o p\xf4"
              "de ser lido: " +
                  inst.IniFile() + " (Permission denied)\r\nExiting with errorlevel: 2\r\n");
}

// Run as root, the program reads no INI file that another user could change: that file would
// choose the folders root writes the broker's files into.
TEST(ConsoleRun, AsRootAnIniFileAnotherUserCanChangeIsNotRead) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    Broker broker;
    broker.AddWaitingFile("a.txt", "conteudo");
    testsupport::TempDir rootOnly;
    struct Case {
        unsigned owner;
        mode_t iniMode, folderMode;
        std::string error;  // after the INI file's path
    } cases[] = {
        {user.Uid(), 0600, 0755, " pertence a " + user.Name() + ": execute o programa como " + user.Name() +
                                      ", n\xe3o como root"},
        {0, 0660, 0755, " n\xe3o \xe9 lido pelo root: %INI can be written by a user other than root"},
        {0, 0600, 0777, " n\xe3o \xe9 lido pelo root: %DIR can be written by a user other than root"},
    };
    for (const auto& c : cases) {
        Installation inst(broker.Url());
        inst.Config.InputDir = rootOnly.Path();
        inst.WriteIni();
        ASSERT_EQ(chown(inst.IniFile().c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(inst.IniFile().c_str(), c.iniMode), 0);
        ASSERT_EQ(chmod(inst.Dir().c_str(), c.folderMode), 0);
        std::string error = c.error;
        for (auto [mark, value] : {std::pair<std::string, std::string>{"%INI", inst.IniFile()},
                                   {"%DIR", inst.Dir().substr(0, inst.Dir().size() - 1)}})
            if (size_t at = error.find(mark); at != std::string::npos) error.replace(at, mark.size(), value);
        auto r = inst.Run();
        EXPECT_EQ(r.exitCode, 2) << r.output;
        EXPECT_EQ(r.output, "Erro: O arquivo INI " + inst.IniFile() + error + "\r\nExiting with errorlevel: 2\r\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly.Path()));
    EXPECT_TRUE(broker.RequestsTo("/login").empty());
    // Root's own file is read, and the fixture's folder does get the broker's file.
    Installation inst(broker.Url());
    inst.Config.InputDir = rootOnly.Path();
    inst.WriteIni();
    EXPECT_EQ(inst.Run().exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(rootOnly / "a.txt"));
}

// A huge INI file costs root no reading: the account's is refused on its owner, root's own on its
// size, before any of it is read; the run's address space is kept well below the file's size.
TEST(ConsoleRun, AsRootAHugeIniFileIsRefusedBeforeAnyOfItIsRead) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    struct Case {
        unsigned owner;
        std::string error;  // after "Erro: O arquivo INI " and the file's path
    } cases[] = {
        {user.Uid(), " pertence a " + user.Name() + ": execute o programa como " + user.Name() + ", n\xe3o como root"},
        {0, ""},
    };
    for (const auto& c : cases) {
        Installation inst("http://127.0.0.1:1");
        inst.WriteIni();
        ASSERT_EQ(chown(inst.IniFile().c_str(), c.owner, 0), 0);
        ASSERT_EQ(truncate(inst.IniFile().c_str(), off_t(512) << 20), 0);
        std::vector<std::string> args{"--as=" + std::to_string(256 << 20), inst.Program(), "/CONSOLE"};
#ifdef __SANITIZE_ADDRESS__
        args = {"--", inst.Program(), "/CONSOLE"};  // the sanitizer's reservations bear no such limit
#endif
        auto r = testsupport::RunProgram("/usr/bin/prlimit", args);
        const std::string error =
            c.owner != 0 ? "O arquivo INI " + inst.IniFile() + c.error
                         : "O arquivo INI n\xe3o p\xf4" "de ser lido: " + inst.IniFile() +
                               " (File too large: an INI file holds at most 1048576 bytes)";
        EXPECT_EQ(r.ExitCode, 2) << r.Err;
        EXPECT_EQ(r.Out, "Erro: " + error + "\r\nExiting with errorlevel: 2\r\n");
    }
}

// Root's program in a root-owned folder everyone may add to, with no INI file of its own: another
// user creates and removes one there as fast as it can. Every reading finds the file missing or
// refuses it on its owner; none takes the other user's settings.
TEST(ConsoleRun, AsRootAnIniFileAnotherUserSlipsInIsNeverUsed) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    Installation theirs("http://127.0.0.1:1");
    theirs.WriteIni();
    const std::string content = testsupport::ReadFile(theirs.IniFile());
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string sticky = dir / "tmp";
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string ini = sticky + "/QVPontra2Service.ini";
    const pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        if (setgid(user.Gid()) != 0 || setuid(user.Uid()) != 0) _exit(3);
        for (;;) {
            int fd = open(ini.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                (void)!write(fd, content.data(), content.size());
                close(fd);
            }
            unlink(ini.c_str());
        }
    }
    const std::string missing = IniNotFoundMessage(ini);
    const std::string refused = "O arquivo INI " + ini + " pertence a " + user.Name() + ": execute o programa como " +
                                user.Name() + ", n\xe3o como root";
    const std::string refusedByPath = "O arquivo INI " + ini + " n\xe3o \xe9 lido pelo root: " + ini +
                                      " can be written by a user other than root";  // gone before its owner was asked
    int seen[2] = {0, 0}, used = 0;
    std::string first;
    for (int i = 0; i < 3000; ++i) {
        TQVPontra2Config config;
        config.IniFileName = ini;
        try {
            ReadCheckedIniFile(config);
            ++used;
        } catch (const Exception& e) {
            if (e.Message() == missing)
                ++seen[0];
            else if (e.Message() == refused || e.Message() == refusedByPath)
                ++seen[1];
            else if (++used == 1)
                first = e.Message();
        }
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
    EXPECT_EQ(used, 0) << "missing " << seen[0] << ", refused " << seen[1] << "; first use: " << first;
}

// One line of the run warns of an INI file that its group or others may read; the run goes on.
TEST(ConsoleRun, AnIniFileOthersMayReadGetsOneWarningLine) {
    for (mode_t mode : {0644, 0604, 0600}) {
        Installation inst("http://127.0.0.1:1");
        inst.WriteIni();
        ASSERT_EQ(chmod(inst.IniFile().c_str(), mode), 0);
        auto r = inst.Run();
        EXPECT_EQ(r.exitCode, 1) << r.output;
        const std::string warning = "Aviso: o arquivo INI " + inst.IniFile() +
                                    " pode ser lido por outros usu\xe1rios, e a chave que cifra as senhas nele "
                                    "\xe9 conhecida: chmod 600 " + inst.IniFile();
        EXPECT_EQ(CountPrefixed(r.Lines(), warning), mode == 0600 ? 0 : 1) << r.output;
    }
}

TEST(ConsoleRun, FailedLoginEndsWithErrorlevelOneOverBothTransports) {
    Broker broker;
    broker.SetFault("login-user", "outro");
    for (bool wininet : {false, true}) {
        Installation inst(broker.Url());
        inst.Config.UseWinInet = wininet;
        inst.WriteIni();
        auto r = inst.Run();
        auto lines = r.Lines();
        EXPECT_EQ(r.exitCode, 1) << wininet;
        EXPECT_EQ(CountPrefixed(lines, "Login: "), 1) << r.output;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(HasLine(lines, "  QVPontra2Thread terminada.")) << r.output;
        EXPECT_EQ(lines.back(), "Exiting with errorlevel: 1");
        // The log file holds the same lines as the console.
        EXPECT_FALSE(testsupport::ReadFile(inst.LogDir() + "QVPontra2Service_" + lines[0].substr(6, 4) +
                                           lines[0].substr(3, 2) + lines[0].substr(0, 2) + ".log")
                         .empty());
    }
    // The login's form, as the broker saw it: encoded values, client type of a console run.
    auto logins = broker.RequestsTo("/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].Field("Login"), "usuario");
    EXPECT_EQ(logins[0].Field("Tipo"), "Desconhecido");
    EXPECT_EQ(logins[1].version, "HTTP/1.0");
}

// The day's log file is a device, which the log never opens for writing: the worker's first
// line fails and ends it, before any pass.
TEST(ConsoleRun, AWorkerEndedByAnErrorIsAFailure) {
    Broker broker;
    Installation inst(broker.Url());
    inst.WriteIni();
    testsupport::WriteFile(inst.OutputDir() + "pedido.txt", "item");
    testsupport::WriteFile(inst.OutputDir() + "pedido.oki", "");
    const std::string log =
        inst.LogDir() + "QVPontra2Service_" + FormatDateTime("yyyymmdd", LocalNow()) + ".log";
    if (!testsupport::MakeFullDevice(log)) GTEST_SKIP() << "needs root to make a device node";
    auto r = inst.Run();
    auto lines = r.Lines();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    ASSERT_EQ(lines.size(), 3u) << r.output;
    EXPECT_EQ(lines[1].substr(21),
              "QVPontra2Thread terminada com erro: " + log + ": Invalid argument");
    EXPECT_EQ(lines[2], "Exiting with errorlevel: 1");
    EXPECT_TRUE(broker.Requests().empty());
    EXPECT_TRUE(FileExists(inst.OutputDir() + "pedido.oki"));
}

namespace {

// A released group in the outgoing folder and one file waiting at the broker, which has
// received nothing yet.
void PrepareTraffic(Installation& inst, Broker& broker) {
    broker.ClearReceivedFiles();
    testsupport::WriteFile(inst.OutputDir() + "pedido.txt", "item;1\r\n");
    testsupport::WriteFile(inst.OutputDir() + "pedido.oki", "");
    broker.AddWaitingFile("77_nota.xml", "<nota/>");
}

void ExpectCleanPass(const testsupport::ConsoleResult& r, const Installation& inst, Broker& broker,
                     const std::string& what) {
    auto lines = r.Lines();
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.output;
    ASSERT_FALSE(lines.empty()) << what;
    EXPECT_EQ(lines.back(), "Exiting with errorlevel: 0") << what;
    EXPECT_EQ(CountPrefixed(lines, "Enviando: "), 1) << what;
    EXPECT_EQ(CountPrefixed(lines, "Recebido: "), 1) << what;
    EXPECT_TRUE(HasLine(lines, "  Nada a receber")) << what;
    EXPECT_TRUE(broker.HasReceivedFile("pedido.txt")) << what;
    EXPECT_EQ(testsupport::ReadFile(inst.InputDir() + "nota.xml"), "<nota/>") << what;
    EXPECT_FALSE(FileExists(inst.OutputDir() + "pedido.oki")) << what;
}

}  // namespace

TEST(ConsoleRun, CleanPassOverBothTransportsAndHttps) {
    testsupport::TestCA ca;
    Broker plain;
    Broker secure(testsupport::BrokerTls{ca.Server().certFile, ca.Server().keyFile});
    for (Broker* broker : {&plain, &secure}) {
        for (bool wininet : {false, true}) {
            const std::string what = broker->Url() + (wininet ? " wininet" : " built-in");
            Installation inst(broker->Url());
            inst.Config.UseWinInet = wininet;
            inst.Config.Compress = true;
            inst.WriteIni();
            PrepareTraffic(inst, *broker);
            ExpectCleanPass(inst.Run({"/CONSOLE"}, {"SSL_CERT_FILE=" + ca.CaFile()}), inst, *broker, what);
        }
    }
}

TEST(ConsoleRun, UntrustedCertificateFailsTheLogin) {
    testsupport::TestCA ca;
    Broker broker(testsupport::BrokerTls{ca.Untrusted().certFile, ca.Untrusted().keyFile});
    for (bool wininet : {false, true}) {
        Installation inst(broker.Url());
        inst.Config.UseWinInet = wininet;
        inst.WriteIni();
        auto r = inst.Run({"/CONSOLE"}, {"SSL_CERT_FILE=" + ca.CaFile()});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_EQ(CountPrefixed(r.Lines(), "Login: "), 1) << r.output;
    }
    EXPECT_TRUE(broker.Requests().empty());
}

TEST(ConsoleRun, ThroughAnAuthenticatingProxy) {
    testsupport::Tinyproxy proxy("qvproxy", "s3nha.proxy");
    Broker broker;
    for (bool wininet : {false, true}) {
        Installation inst(broker.Url());
        inst.Config.UseWinInet = wininet;
        inst.Config.ProxyServer = proxy.Host();
        inst.Config.ProxyPort = proxy.Port();
        inst.Config.ProxyUser = "qvproxy";
        inst.Config.ProxyPassword = "s3nha.proxy";
        inst.WriteIni();
        PrepareTraffic(inst, broker);
        const size_t before = proxy.RequestCount();
        auto r = inst.Run();
        ExpectCleanPass(r, inst, broker, wininet ? "wininet" : "built-in");
        EXPECT_GE(proxy.RequestCount() - before, 5u);  // login, post, list, fetch, confirm, list
        // The proxy password is stored encrypted and never printed.
        EXPECT_EQ(testsupport::ReadFile(inst.IniFile()).find("s3nha.proxy"), std::string::npos);
        EXPECT_EQ(r.output.find("s3nha.proxy"), std::string::npos);
    }
}

TEST(ConsoleRun, AListReplyBeyondLibcurlsHeaderLimitOverHttpsAndThroughTheProxy) {
    testsupport::TestCA ca;
    testsupport::Tinyproxy proxy("qvproxy", "s3nha.proxy");
    Broker plain;
    Broker secure(testsupport::BrokerTls{ca.Server().certFile, ca.Server().keyFile});
    struct Case {
        Broker* broker;
        bool proxied;
    } cases[] = {{&secure, false}, {&plain, true}, {&secure, true}};
    for (const Case& c : cases) {
        // 400 KB of headers beside the list (a long list itself is fetched file by file, slowly
        // through this proxy): libcurl alone refuses more than 300 KB.
        c.broker->ClearFaults();
        for (int i = 0; i < 5; ++i)
            c.broker->AddFault("header:/enviararquivos",
                               "X-Preenchimento-" + std::to_string(i) + ": " + std::string(80 * 1024, 'p'));
        for (bool wininet : {false, true}) {
            const std::string what =
                c.broker->Url() + (c.proxied ? " proxied" : "") + (wininet ? " wininet" : " built-in");
            Installation inst(c.broker->Url());
            inst.Config.UseWinInet = wininet;
            inst.Config.Compress = true;
            if (c.proxied) {
                inst.Config.ProxyServer = proxy.Host();
                inst.Config.ProxyPort = proxy.Port();
                inst.Config.ProxyUser = "qvproxy";
                inst.Config.ProxyPassword = "s3nha.proxy";
            }
            inst.WriteIni();
            PrepareTraffic(inst, *c.broker);
            c.broker->AddLongNamedWaitingFiles(3);
            auto r = inst.Run({"/CONSOLE"}, {"SSL_CERT_FILE=" + ca.CaFile()});
            EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.output;
            EXPECT_EQ(CountPrefixed(r.Lines(), "Recebido: "), 4) << what;
            EXPECT_TRUE(c.broker->WaitingFiles().empty()) << what;
            EXPECT_EQ(testsupport::ReadFile(inst.InputDir() + "nota.xml"), "<nota/>") << what;
        }
    }
}

// A pass in which a group failed, or a file could not be received, is no success for a
// script or the control panel, though the rest of the pass ran.
TEST(ConsoleRun, FailedGroupOrFileEndsWithErrorlevelOne) {
    Broker broker;
    struct Case {
        const char* key;
        const char* value;
        bool route;  // routing on: the unprefixed group is refused
    } cases[] = {{"status:/receberarquivos", "500", false},
                 {"conf", "wrong", false},
                 {"", "", true},
                 {"status:/pegararquivo", "500", false}};
    for (const auto& c : cases) {
        for (bool wininet : {false, true}) {
            const std::string what =
                std::string(c.key) + (c.route ? "routing" : "") + (wininet ? " wininet" : "");
            broker.ClearFaults();
            if (*c.key) broker.SetFault(c.key, c.value);
            Installation inst(broker.Url());
            inst.Config.UseWinInet = wininet;
            inst.Config.RouteFiles = c.route;
            inst.WriteIni();
            PrepareTraffic(inst, broker);
            auto r = inst.Run();
            auto lines = r.Lines();
            EXPECT_EQ(r.exitCode, 1) << what << "\n" << r.output;
            ASSERT_FALSE(lines.empty()) << what;
            EXPECT_EQ(lines.back(), "Exiting with errorlevel: 1") << what;
            EXPECT_TRUE(HasLine(lines, "  QVPontra2Thread terminada.")) << what;
        }
    }
}

// A group that the account could not delete after its confirmation would be sent again at every
// pass: it is not posted, and the run says why. Run as a test user with a root-owned outgoing
// folder: one it may not write, or a sticky one holding root's files; in a sticky folder the
// account's own files go.
TEST(ConsoleRun, AGroupTheAccountCannotDeleteIsNotPosted) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, useradd and setpriv to run the pass as an account of its own";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    Broker broker;
    const struct {
        const char* what;
        mode_t mode;
        bool accountsFiles;
        const char* reason;  // null: sent
    } cases[] = {
        {"root's folder", 0755, false, "(Permission denied)"},
        {"root's sticky folder, root's files", 01777, false, "(Operation not permitted)"},
        {"root's sticky folder, the account's files", 01777, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        broker.ClearRecord();
        Installation inst(broker.Url());
        inst.WriteIni();
        ASSERT_EQ(chmod(inst.Dir().c_str(), 0755), 0);
        for (const std::string& path : {inst.IniFile(), inst.LogDir(), inst.InputDir(), inst.ErrorDir()})
            ASSERT_EQ(chown(path.c_str(), user.Uid(), user.Gid()), 0) << path;
        ASSERT_EQ(chmod(inst.OutputDir().c_str(), c.mode), 0);
        for (const char* name : {"pedido.txt", "pedido.oki"}) {
            const std::string path = inst.OutputDir() + name;
            testsupport::WriteFile(path, "item");
            if (c.accountsFiles) {
                ASSERT_EQ(chown(path.c_str(), user.Uid(), user.Gid()), 0);
            }
        }
        const auto run =
            testsupport::RunProgram("/usr/bin/setpriv", {"--reuid=" + std::to_string(user.Uid()),
                                                         "--regid=" + std::to_string(user.Gid()),
                                                         "--clear-groups", inst.Program(), "/CONSOLE"});
        const auto lines = testsupport::ConsoleResult{run.ExitCode, run.Out}.Lines();
        const size_t posts = broker.RequestsTo("/receberarquivos").size();
        if (c.reason) {
            EXPECT_EQ(run.ExitCode, 1) << run.Out << run.Err;
            EXPECT_EQ(posts, 0u);
            int said = 0;
            for (const std::string& line : lines)
                said += line.find("  Erro no envio de arquivo: Grupo n\xe3o enviado: \"" + inst.OutputDir() +
                                  "pedido.") == 19 &&
                        line.find(
                            "\" n\xe3o poderia ser exclu\xed"
                            "do depois do envio " +
                            std::string(c.reason)) != std::string::npos;
            EXPECT_EQ(said, 1) << run.Out;
            EXPECT_EQ(CountPrefixed(lines, "Enviando"), 0) << run.Out;
            EXPECT_TRUE(std::filesystem::exists(inst.OutputDir() + "pedido.txt"));
            EXPECT_TRUE(std::filesystem::exists(inst.OutputDir() + "pedido.oki"));
        } else {
            EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
            EXPECT_EQ(posts, 1u);
            EXPECT_TRUE(std::filesystem::is_empty(inst.OutputDir()));
        }
    }
}

// A pass killed during a download leaves its temporary file; the next receive phase removes it
// once it is an hour old, and only it.
TEST(ConsoleRun, TemporaryFileOfAKilledPassIsRemovedLater) {
    Broker broker;
    Installation inst(broker.Url());
    inst.WriteIni();
    broker.AddWaitingFile("77_nota.xml", std::string(100000, 'n'));
    broker.SetFault("body:/pegararquivo", "stall");
    const pid_t child = inst.StartConsole();
    auto temporaries = [&] {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(inst.InputDir()))
            if (e.path().filename().string().find("qvpart-") != std::string::npos) names.push_back(e.path());
        return names;
    };
    const bool started = testsupport::WaitUntil([&] { return !temporaries().empty(); }, 20000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started);
    const auto left = temporaries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(std::filesystem::path(left[0]).filename().string().rfind(".nota.xml\\qvpart-", 0), 0u)
        << left[0];

    // Half an hour old, not an hour yet: it stays.
    std::filesystem::last_write_time(
        left[0], std::filesystem::file_time_type::clock::now() - std::chrono::minutes(30));
    broker.ClearFaults();
    broker.SetFault("status:/pegararquivo", "500");
    EXPECT_EQ(inst.Run().exitCode, 1);
    EXPECT_EQ(temporaries(), left);

    std::filesystem::last_write_time(
        left[0], std::filesystem::file_time_type::clock::now() - std::chrono::minutes(61));
    testsupport::WriteFile(inst.InputDir() + ".outro.qvpart-tmp", "de outro programa");
    broker.ClearFaults();
    auto r = inst.Run();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(HasLine(r.Lines(), "  Arquivo tempor\xe1rio abandonado removido: \"" + left[0] + "\""))
        << r.output;
    EXPECT_TRUE(temporaries().size() == 1u && temporaries()[0] == inst.InputDir() + ".outro.qvpart-tmp");
    EXPECT_EQ(testsupport::ReadFile(inst.InputDir() + "nota.xml"), std::string(100000, 'n'));
}

// A root service with the folders the company's software shares (Saida and Entrada 2770,
// root and the account's group): a member of the group plants links to root-only files. An
// outgoing link is not read, posted or deleted, and says why; links named like incoming files
// and their release file are replaced, and what they point to keeps its content.
TEST(ConsoleRun, LinksPlantedInTheDataFoldersLeadNowhere) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd to lay out the shared folders with a group of their own";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    Broker broker;
    Installation inst(broker.Url());
    inst.WriteIni();
    for (const std::string& folder : {inst.OutputDir(), inst.InputDir()}) {
        ASSERT_EQ(chown(folder.c_str(), 0, user.Gid()), 0);
        ASSERT_EQ(chmod(folder.c_str(), 02770), 0);
    }
    const std::string secrets = inst.Dir() + "root/";
    ASSERT_EQ(mkdir(secrets.c_str(), 0700), 0);
    for (const char* name : {"a", "b", "c"}) {
        testsupport::WriteFile(secrets + name, std::string("segredo de root ") + name);
        ASSERT_EQ(chmod((secrets + name).c_str(), 0600), 0);
    }
    auto plant = [&](const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(lchown(path.c_str(), user.Uid(), user.Gid()), 0);
    };
    plant(secrets + "a", inst.OutputDir() + "123_leak.txt");
    testsupport::WriteFile(inst.OutputDir() + "123_leak.oki", "");
    ASSERT_EQ(chown((inst.OutputDir() + "123_leak.oki").c_str(), user.Uid(), user.Gid()), 0);
    plant(secrets + "b", inst.InputDir() + "nota.xml");
    plant(secrets + "c", inst.InputDir() + "nota.oki");
    broker.AddWaitingFile("7_nota.xml", "<nota/>");

    const auto r = inst.Run();
    EXPECT_EQ(r.exitCode, 1) << r.output;  // the refused group fails the run
    EXPECT_TRUE(broker.RequestsTo("/receberarquivos").empty());
    EXPECT_TRUE(HasLine(r.Lines(), "  Erro no envio de arquivo: Cannot open file \"" + inst.OutputDir() +
                                       "123_leak.txt\". " + SysErrorMessage(ELOOP)))
        << r.output;
    EXPECT_TRUE(std::filesystem::is_symlink(inst.OutputDir() + "123_leak.txt"));
    EXPECT_TRUE(std::filesystem::exists(inst.OutputDir() + "123_leak.oki"));
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(testsupport::ReadFile(secrets + name), std::string("segredo de root ") + name);
    for (const char* name : {"nota.xml", "nota.oki"})
        EXPECT_FALSE(std::filesystem::is_symlink(inst.InputDir() + name)) << name;
    EXPECT_EQ(testsupport::ReadFile(inst.InputDir() + "nota.xml"), "<nota/>");
    EXPECT_EQ(testsupport::ReadFile(inst.InputDir() + "nota.oki"), "ok\r\n");
}

namespace {

// Every entry of a folder with its times, the folder's own included: what tells that it was
// read, changed, added to or taken from.
std::map<std::string, std::string> EntriesAndTimes(const std::string& folder) {
    auto times = [](const std::string& path) {
        struct stat st {};
        lstat(path.c_str(), &st);
        return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    };
    std::map<std::string, std::string> entries{{".", times(folder)}};
    for (const auto& e : std::filesystem::directory_iterator(folder))
        entries[e.path().filename()] = times(e.path());
    return entries;
}

}  // namespace

// A member of the shared folders' group plants something at the name of the set-aside folder:
// a link to a root-only folder holding a root file with its release file (and a file of that
// name in Saida, and one of the older set-aside form leading to it), a file, or a folder of its
// own. No root file is posted, moved, read or deleted: a link or a file is replaced by a folder of
// root's own (logged), and the member's folder is never entered and keeps the groups from being
// posted while it stands, named once in the pass.
TEST(ConsoleRun, ASetAsideFolderPlantedByAGroupMemberIsNeverEntered) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd to lay out the shared folders with a group of their own";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    Broker broker;
    const struct Case {
        const char* what;
        const char* planted;  // "link", "file" or "folder"
        const char* line;     // the log line's end
    } cases[] = {
        {"a link to root's folder", "link", "\"; foi removido"},
        {"a file", "file", "\"; foi removido"},
        {"a folder of the member's own", "folder",
         "\" n\xe3o \xe9 do usu\xe1rio do servi\xe7o ou outros podem entrar nela (dono "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        broker.ClearRecord();
        broker.ClearReceivedFiles();
        Installation inst(broker.Url());
        inst.WriteIni();
        const std::string out = inst.OutputDir();
        ASSERT_EQ(chown(out.c_str(), 0, user.Gid()), 0);
        ASSERT_EQ(chmod(out.c_str(), 02770), 0);
        const std::string secrets = inst.Dir() + "root/";
        ASSERT_EQ(mkdir(secrets.c_str(), 0700), 0);
        for (const char* name : {"secret.txt", "secret.oki"}) {
            testsupport::WriteFile(secrets + name, "segredo de root");
            ASSERT_EQ(chmod((secrets + name).c_str(), 0600), 0);
        }
        auto asMember = [&](const std::string& path) {
            ASSERT_EQ(lchown(path.c_str(), user.Uid(), user.Gid()), 0) << path;
        };
        const std::string aside = out + ".\\qvaside";
        const std::string planted = c.planted;
        if (planted == "link") {
            ASSERT_EQ(symlink(secrets.c_str(), aside.c_str()), 0);
        } else if (planted == "file") {
            testsupport::WriteFile(aside, "do membro");
        } else {
            ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
            testsupport::WriteFile(aside + "/pedido.txt", "do membro");
            asMember(aside + "/pedido.txt");
        }
        asMember(aside);
        for (const char* name : {"secret.txt", "pedido.txt", "pedido.oki", "outro.txt", "outro.oki"}) {
            testsupport::WriteFile(out + name, "do membro");
            asMember(out + name);
        }
        const std::string oldForm = out + ".secret.oki\\qvaside-0123abcd";
        ASSERT_EQ(symlink((secrets + "secret.oki").c_str(), oldForm.c_str()), 0);
        asMember(oldForm);
        // A folder's first listing sets its access time: the one after it is what a pass may change.
        EntriesAndTimes(secrets);
        const auto before = EntriesAndTimes(secrets);
        if (planted == "folder") EntriesAndTimes(aside);
        const auto beforeAside = planted == "folder" ? EntriesAndTimes(aside) : before;

        const auto r = inst.Run();
        const auto lines = r.Lines();
        EXPECT_EQ(EntriesAndTimes(secrets), before);
        EXPECT_FALSE(broker.HasReceivedFile("secret.txt"));
        EXPECT_EQ(testsupport::ReadFile(out + "secret.txt"), "do membro");
        EXPECT_TRUE(std::filesystem::is_symlink(oldForm));
        int said = 0;
        for (const std::string& line : lines) said += line.find(aside + c.line) != std::string::npos;
        EXPECT_EQ(said, 1) << r.output;
        struct stat st {};
        if (planted == "folder") {
            EXPECT_EQ(r.exitCode, 1) << r.output;
            EXPECT_TRUE(broker.RequestsTo("/receberarquivos").empty());
            EXPECT_EQ(EntriesAndTimes(aside), beforeAside);
            for (const char* name : {"pedido.txt", "pedido.oki", "outro.txt", "outro.oki"})
                EXPECT_TRUE(std::filesystem::exists(out + name)) << name;
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(broker.ReceivedFiles(), (std::vector<std::string>{"outro.txt", "pedido.txt"}));
            // The folder made for the pass was root's, closed to the group, and went at its end.
            EXPECT_NE(lstat(aside.c_str(), &st), 0);
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{".secret.oki\\qvaside-0123abcd", "secret.txt"}));
        }
    }
}

// The program file replaced while a pass runs (as the upgrade's install does): the running
// program still names its log file after itself.
TEST(ConsoleRun, AProgramReplacedWhileItRunsKeepsItsLogFileName) {
    if (access("/usr/bin/install", X_OK) != 0) GTEST_SKIP() << "needs install(1)";
    Broker broker;
    Installation inst(broker.Url());
    inst.WriteIni();
    testsupport::WriteFile(inst.OutputDir() + "pedido.txt", "item");
    testsupport::WriteFile(inst.OutputDir() + "pedido.oki", "");
    broker.SetFault("delay:/receberarquivos", "500");
    const pid_t child = inst.StartConsole();
    const bool posting = testsupport::WaitUntil([&] { return !broker.RequestsTo("/receberarquivos").empty(); });
    const auto install =
        posting ? testsupport::RunProgram("/usr/bin/install", {"-m", "0755", QV_PROGRAM_QVPontra2Service, inst.Dir()})
                : testsupport::ProgramResult{};
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(posting);
    ASSERT_EQ(install.ExitCode, 0) << install.Err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> logs;
    for (auto& e : std::filesystem::directory_iterator(inst.LogDir())) logs.push_back(e.path().filename());
    EXPECT_EQ(logs, std::vector<std::string>{"QVPontra2Service_" + FormatDateTime("yyyymmdd", LocalNow()) + ".log"});
    // Written after the replacement.
    EXPECT_NE(testsupport::ReadFile(inst.LogDir() + logs.at(0)).find("  Nada a receber\r\n"), std::string::npos);
}
