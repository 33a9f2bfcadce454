// The send and receive phases in FTP mode, against a real FTP server and the stand-in broker:
// groups taken from the server's output folder, received files put into its input folder,
// through tinyproxy when a proxy is set, and a console run of the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ansi/Ansi.h"
#include "platform/deflate/Deflate.h"
#include "platform/ftp/FtpClient.h"
#include "platform/net/StallRule.h"
#include "service/QV_Utils_NoDeps.h"
#include "support/Broker.h"
#include "support/FtpServer.h"
#include "support/Installation.h"
#include "support/NetTest.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"
#include "support/Tinyproxy.h"
#include "support/Worker.h"

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testsupport::ReadFile;
using testsupport::Names;
using testsupport::WriteFile;
namespace ftpfault = testsupport::ftpfault;
namespace ftpperm = testsupport::ftpperm;

namespace {

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Sent(const std::string& entry, size_t size) {
    return "Enviando: \"" + entry + "\" " + FormatFileSize(static_cast<int32_t>(size));
}

// A worker in service mode whose send phases run one at a time, each when the test steps it, so
// that the test changes the server's files between two passes of one worker.
class SteppedWorker : public testsupport::TestWorker {
public:
    SteppedWorker() { RunReceive = false; }
    ~SteppedWorker() override { Release(); }
    // Runs one send phase and returns once it ended.
    void Step() {
        std::unique_lock<std::mutex> lock(m_);
        ++allowed_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return done_ == allowed_; });
    }
    // The passes from now on send nothing, so that a stop returns.
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        changed_.notify_all();
    }

protected:
    void SendFiles() override {
        {
            std::unique_lock<std::mutex> lock(m_);
            changed_.wait(lock, [this] { return released_ || allowed_ > done_; });
            if (released_) return;
        }
        struct Done {
            SteppedWorker& w;
            ~Done() {
                std::lock_guard<std::mutex> lock(w.m_);
                ++w.done_;
                w.changed_.notify_all();
            }
        } done{*this};  // also when the phase fails
        testsupport::TestWorker::SendFiles();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    int allowed_ = 0;
    int done_ = 0;
    bool released_ = false;
};

// The file's time of last change on the server's disk.
void SetTime(const std::string& path, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string ChangedAfterRead(const std::string& name) {
    return "Arquivo alterado depois de lido, n\xe3o exclu\xed"
           "do (vai na pr\xf3xima passagem): \"" +
           name + "\"";
}

// The line of a group the broker confirmed and the server would not let go.
std::string NotDeleted(const std::string& group, const std::string& entry, const std::string& reply,
                       bool remembered = true) {
    return "Erro no envio de arquivo (ftp): Grupo \"" + group +
           "\" entregue e confirmado pelo QVBroker, mas \"" + entry +
           "\" n\xe3o p\xf4"
           "de ser exclu\xed"
           "do do servidor FTP (" +
           reply + "); " +
           (remembered
                ? "o grupo n\xe3o \xe9 enviado de novo enquanto n\xe3o mudar, at\xe9 o servi\xe7o reiniciar"
                : "o grupo vai de novo na pr\xf3xima passagem");
}

std::string Waits(const std::string& group, const std::string& entry, const std::string& reply) {
    return "Grupo \"" + group +
           "\" j\xe1 entregue e confirmado pelo QVBroker, n\xe3o enviado de novo: aguarda a exclus\xe3o de "
           "\"" +
           entry + "\" do servidor FTP (" + reply + ")";
}

const std::string kRefused =
    "Erro no envio de arquivo (ftp): O QVPontra est\xe1 configurado para rotear arquivos e o arquivo "
    "n\xe3o est\xe1 prefixado com o ID do usu\xe1rio destino. ";

// An installation in FTP mode: the server's "saida" and "entrada" folders, the worker's own
// folders as the test worker lays them out.
class FtpMode : public testing::TestWithParam<bool> {
protected:
    FtpMode() : setup(broker.Url(), GetParam()) {
        config.LocalMethod = lmFtp;
        config.FtpServer = "127.0.0.1";
        config.FtpPort = server.Port();
        config.FtpUser = server.User();
        config.FtpPassword = server.Password();
        config.FtpOutputDir = "saida";
        config.FtpInputDir = "entrada";
        config.Compress = false;
        config.RouteFiles = false;
        fs::create_directory(server / "saida");
        fs::create_directory(server / "entrada");
    }

    std::string Out(const std::string& name = "") const { return server / ("saida/" + name); }
    // An installation of the real program in FTP mode on the suite's server.
    void UseServer(testsupport::Installation& inst) const {
        inst.Config.UseWinInet = GetParam();
        inst.Config.LocalMethod = lmFtp;
        inst.Config.FtpServer = "127.0.0.1";
        inst.Config.FtpPort = server.Port();
        inst.Config.FtpUser = server.User();
        inst.Config.FtpPassword = server.Password();
        inst.Config.FtpOutputDir = "saida";
        inst.Config.FtpInputDir = "entrada";
        inst.Config.OutputDir = "";
        inst.Config.InputDir = "";
    }
    std::string In(const std::string& name = "") const { return server / ("entrada/" + name); }
    std::string ErrOut(const std::string& name = "") const {
        return config.ErrorSubDir("Saida") + "/" + name;
    }
    // The server from now on misbehaves as the handler says, with these rights.
    void Misbehave(const std::string& handler, const std::string& perm = ftpperm::All) {
        server.Restart(handler, perm);
        config.FtpPort = server.Port();
    }
    uint32_t Send() { return setup.RunConsolePass(true, false); }
    // Passes one after another until the worker is stopped (with Interval 0 one at every check).
    void RunAsService(testsupport::TestWorker& worker) {
        setup.Attach(worker);
        worker.Mode = rmService;
        worker.Resume();
    }
    uint32_t Receive() { return setup.RunConsolePass(false, true); }
    std::vector<testsupport::RecordedRequest> Posts() const { return broker.RequestsTo("/receberarquivos"); }
    std::vector<std::string> Filenames(const testsupport::RecordedRequest& post) const {
        std::vector<std::string> names;
        for (auto& p : post.parts)
            if (p.hasFilename) names.push_back(p.filename);
        return names;
    }

    testsupport::FtpServer server;
    testsupport::Broker broker;
    testsupport::WorkerSetup setup;
    TQVPontra2Config& config = setup.config;
};

INSTANTIATE_TEST_SUITE_P(Transport, FtpMode, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WinInet" : "BuiltIn"; });

}  // namespace

TEST_P(FtpMode, GroupsGoFromTheLastListingEntryToTheFirst) {
    WriteFile(Out("a.dat"), "dados a");
    WriteFile(Out("a.oki"), "");
    WriteFile(Out("b.dat"), "dados b!");
    WriteFile(Out("b.oki"), "");

    EXPECT_EQ(Send(), 0u);

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_THAT(Filenames(posts[0]), ElementsAre("b.dat"));
    EXPECT_THAT(Filenames(posts[1]), ElementsAre("a.dat"));
    EXPECT_EQ(posts[0].parts[0].data, "dados b!");
    EXPECT_EQ(posts[0].parts[0].contentType, "application/octet-stream");
    EXPECT_THAT(setup.PassLines(), ElementsAre(Sent("b.dat", 8), Sent("a.dat", 7)));
    EXPECT_THAT(Names(Out()), IsEmpty());
    // One session, data connections active, ended with QUIT.
    const std::string log = server.Log();
    EXPECT_EQ(Occurrences(log, "FTP session opened"), 1) << log;
    EXPECT_THAT(log, HasSubstr("<- EPRT |1|127.0.0.1|"));
    EXPECT_THAT(log, Not(HasSubstr("<- EPSV")));
    EXPECT_THAT(log, HasSubstr("<- QUIT"));
}

TEST_P(FtpMode, WithoutReleaseFilesEveryEntryStartsAGroupOfItsStem) {
    config.ProcessWithoutOki = true;
    config.Compress = true;
    WriteFile(Out("a.txt"), "texto");
    WriteFile(Out("a.xml"), "<a/>");

    EXPECT_EQ(Send(), 0u);

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].Field("Compactacao"), "S");
    EXPECT_THAT(Filenames(posts[0]), ElementsAre("a.xml", "a.txt"));
    EXPECT_EQ(InflateRaw(posts[0].parts[2].data), "texto");
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_EQ(setup.PassLines().size(), 2u);
}

TEST_P(FtpMode, ReleaseFileInCapitalsOnlyGoesWithAGroup) {
    WriteFile(Out("c.OKI"), "");
    WriteFile(Out("c.dat"), "fica");
    WriteFile(Out("d.OKI"), "");
    WriteFile(Out("d.dat"), "vai");
    WriteFile(Out("d.oki"), "");
    WriteFile(Out("D.dat"), "outro grupo");
    WriteFile(Out("vazio.oki"), "");

    EXPECT_EQ(Send(), 0u);

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_THAT(Filenames(posts[0]), ElementsAre("d.dat"));
    EXPECT_THAT(Names(Out()), ElementsAre("D.dat", "c.OKI", "c.dat"));
    EXPECT_THAT(setup.PassLines(),
                ElementsAre("Arquivo .OKI encontrado sem arquivos correspondentes: vazio", Sent("d.dat", 3)));
}

TEST_P(FtpMode, WrongConfirmationLeavesEveryServerFile) {
    struct Case {
        const char* fault;
        bool accepted;
    } cases[] = {{"wrong", false}, {"missing", false}, {"value:GRUPO", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        broker.SetFault("conf", c.fault);
        setup.lines.clear();
        WriteFile(Out("grupo.dat"), "1");
        WriteFile(Out("grupo.txt"), "2");
        WriteFile(Out("grupo.oki"), "");
        EXPECT_EQ(Send(), c.accepted ? 0u : 1u);  // a failed group fails the run
        if (c.accepted) {
            EXPECT_THAT(Names(Out()), IsEmpty());
            EXPECT_EQ(setup.PassLines().size(), 2u);
        } else {
            EXPECT_THAT(Names(Out()), ElementsAre("grupo.dat", "grupo.oki", "grupo.txt"));
            EXPECT_THAT(
                setup.PassLines(),
                ElementsAre(Sent("grupo.txt", 1), Sent("grupo.dat", 1),
                            "Erro no envio de arquivo (ftp): Header de confirma\xe7\xe3o inv\xe1lido."));
        }
    }
    EXPECT_EQ(Posts().size(), std::size(cases));
}

TEST_P(FtpMode, RefusedGroupIsSetAsideInSaidaOnce) {
    config.RouteFiles = true;
    WriteFile(Out("pedido.oki"), "");
    WriteFile(Out("pedido.OKI"), "");
    WriteFile(Out("pedido.txt"), "um");
    WriteFile(Out("pedido.txt.bak"), "outro grupo");
    WriteFile(Out("12_ok.oki"), "");
    WriteFile(Out("12_ok.dat"), "dado");

    EXPECT_EQ(Send(), 1u);  // the refused group

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].Field("IDOwner"), "12");
    EXPECT_THAT(Names(Out()), ElementsAre("pedido.txt.bak"));
    EXPECT_THAT(Names(ErrOut()), ElementsAre("pedido.OKI", "pedido.oki", "pedido.txt"));
    EXPECT_EQ(ReadFile(ErrOut("pedido.txt")), "um");
    EXPECT_THAT(setup.PassLines(), ElementsAre(kRefused + "pedido.oki", Sent("12_ok.dat", 4)));

    // Set aside, it is gone: the next pass has nothing to say about it.
    setup.lines.clear();
    EXPECT_EQ(Send(), 0u);
    EXPECT_THAT(setup.PassLines(), IsEmpty());
}

// A local file of a member's name keeps its content: the member's copy takes the name with the
// time, logged with both names, and the group goes whole.
TEST_P(FtpMode, RefusedGroupNeverReplacesALocalFile) {
    config.RouteFiles = true;
    WriteFile(Out("pedido.oki"), "");
    WriteFile(Out("pedido.txt"), "novo");
    WriteFile(Out("pedido.xml"), "<novo/>");
    WriteFile(ErrOut("pedido.txt"), "antigo");

    EXPECT_EQ(Send(), 1u);

    EXPECT_EQ(ReadFile(ErrOut("pedido.txt")), "antigo");
    EXPECT_EQ(ReadFile(ErrOut("pedido.xml")), "<novo/>");
    const auto copies = Names(ErrOut());
    ASSERT_EQ(copies.size(), 4u);
    const std::string taken = copies[0];
    EXPECT_THAT(copies, ElementsAre(taken, "pedido.oki", "pedido.txt", "pedido.xml"));
    EXPECT_THAT(taken, testing::MatchesRegex("pedido\\.[0-9]{8}-[0-9]{6}\\.txt"));
    EXPECT_EQ(ReadFile(ErrOut(taken)), "novo");
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_THAT(setup.PassLines(),
                ElementsAre("Arquivo \"pedido.txt\" guardado como \"" + ErrOut(taken) + "\": j\xe1 existe \"" +
                                ErrOut("pedido.txt") + "\"",
                            kRefused + "pedido.oki"));
    EXPECT_THAT(Posts(), IsEmpty());
}

TEST_P(FtpMode, RefusedGroupStaysWithoutTheSaidaFolder) {
    config.RouteFiles = true;
    fs::remove_all(ErrOut());
    WriteFile(Out("pedido.oki"), "");
    WriteFile(Out("pedido.txt"), "um");
    WriteFile(Out("zz_pedido.oki"), "");

    EXPECT_EQ(Send(), 1u);

    EXPECT_THAT(Names(Out()), ElementsAre("pedido.oki", "pedido.txt", "zz_pedido.oki"));
    EXPECT_FALSE(fs::exists(ErrOut()));
    EXPECT_THAT(
        setup.PassLines(),
        ElementsAre("Erro no envio de arquivo (ftp): ID inv\xe1lido prefixado no arquivo zz_pedido.oki",
                    "Erro no envio de arquivo (ftp): N\xe3o foi poss\xedvel mover o grupo recusado "
                    "\"pedido\" para " +
                        config.ErrorSubDir("Saida") + ": o diret\xf3rio n\xe3o existe"));
}

TEST_P(FtpMode, ServerThatCannotBeUsedFailsThePhases) {
    testsupport::RefusingPort closed;
    struct Case {
        const char* name;
        int port;
        std::string password;
        const char* reason;
    } cases[] = {
        {"unreachable", closed.Port(), server.Password(), "Failed to connect to 127.0.0.1 port "},
        {"wrong password", server.Port(), "errada", "530 Authentication failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.FtpPort = c.port;
        config.FtpPassword = c.password;
        setup.lines.clear();
        EXPECT_EQ(setup.RunConsolePass(true, true), 1u);
        auto lines = setup.PassLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], StartsWith(std::string("Envio de arquivo: Erro ao Conectar no Servidor FTP: ") +
                                         c.reason));
        EXPECT_THAT(lines[1], StartsWith(std::string("Erro ao Conectar no Servidor FTP: ") + c.reason));
        EXPECT_THAT(lines[0] + lines[1], Not(HasSubstr(server.Password())));
    }
    EXPECT_THAT(broker.RequestsTo("/enviararquivos"), IsEmpty());
}

TEST_P(FtpMode, MissingServerFoldersFailThePhases) {
    config.FtpOutputDir = "nao-existe";
    config.FtpInputDir = "nao-existe";
    broker.AddWaitingFile("1_a.txt", "a");
    EXPECT_EQ(setup.RunConsolePass(true, true), 1u);
    auto lines = setup.PassLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("Envio de arquivo: 550 "));
    EXPECT_THAT(lines[1], StartsWith("550 "));
    EXPECT_THAT(broker.RequestsTo("/enviararquivos"), IsEmpty());
    EXPECT_EQ(Occurrences(server.Log(), "<- QUIT"), 2);
}

TEST_P(FtpMode, DownloadPutsTheBatchAndItsReleaseFileOnTheServer) {
    for (const char* folder : {"entrada", ""}) {
        SCOPED_TRACE(folder);
        config.FtpInputDir = folder;
        config.Compress = *folder != 0;
        config.OkiUpperCase = *folder == 0;
        setup.lines.clear();
        broker.ClearRecord();
        broker.AddWaitingFile("10_pedido.txt", "pedido 1\r\n");
        broker.AddWaitingFile("11_nota.fiscal.xml", "<nota/>");
        broker.AddWaitingFile("12 extra", std::string("a\0b", 3));

        EXPECT_EQ(Receive(), 0u);

        const std::string at = *folder ? In() : server.Home();
        const std::string oki = *folder ? "pedido.oki" : "pedido.OKI";
        auto names = Names(at);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string& n) { return n == "entrada" || n == "saida"; }),
                    names.end());
        EXPECT_THAT(names, ElementsAre("12 extra", "nota.fiscal.xml", oki, "pedido.txt"));
        EXPECT_EQ(ReadFile(at + "pedido.txt"), "pedido 1\r\n");
        EXPECT_EQ(ReadFile(at + "12 extra"), std::string("a\0b", 3));
        EXPECT_EQ(ReadFile(at + oki), "ok\r\n");
        EXPECT_THAT(Names(config.InputDir), IsEmpty());
        auto lines = setup.PassLines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_THAT(lines[0], StartsWith("Recebido: \"pedido.txt\" "));
        EXPECT_THAT(lines[0], testing::EndsWith(" (10_pedido.txt)"));
        EXPECT_EQ(lines[3], "Nada a receber");
        EXPECT_EQ(broker.RequestsTo("/confirmararquivo").size(), 1u);
        fs::remove(at + "pedido.txt");
        fs::remove(at + "nota.fiscal.xml");
        fs::remove(at + "12 extra");
        fs::remove(at + oki);
    }
}

TEST_P(FtpMode, PartialFileIsNeverPut) {
    WriteFile(In("a.txt"), "antigo");
    broker.AddWaitingFile("1_a.txt", "primeiro");
    broker.AddWaitingFile("2_b.txt", "segundo");
    broker.SetFault("body:/pegararquivo", "short");

    EXPECT_EQ(Receive(), 1u);

    // The first fetch already fails its check: nothing is put, the old file is untouched.
    EXPECT_THAT(Names(In()), ElementsAre("a.txt"));
    EXPECT_EQ(ReadFile(In("a.txt")), "antigo");
    EXPECT_THAT(
        setup.PassLines(),
        ElementsAre("Exception ao baixar arquivo: Arquivo recebido parcialmente, prov\xe1vel problema "
                    "de conex\xe3o. Tentando novamente."));
    EXPECT_THAT(broker.RequestsTo("/confirmararquivo"), IsEmpty());
    EXPECT_EQ(Occurrences(server.Log(), "<- QUIT"), 1);
}

TEST_P(FtpMode, ThroughTheHttpProxyBothWays) {
    testsupport::Tinyproxy proxy("proxyuser", "proxypw");
    config.ProxyServer = proxy.Host();
    config.ProxyPort = proxy.Port();
    config.ProxyUser = "proxyuser";
    config.ProxyPassword = "proxypw";
    WriteFile(Out("g.dat"), "subindo");
    WriteFile(Out("g.oki"), "");
    broker.AddWaitingFile("5_descendo.txt", "descendo");

    EXPECT_EQ(setup.RunConsolePass(true, true), 0u);

    EXPECT_EQ(broker.ReceivedFile("g.dat"), "subindo");
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_EQ(ReadFile(In("descendo.txt")), "descendo");
    EXPECT_EQ(ReadFile(In("descendo.oki")), "ok\r\n");
    // The FTP server is reached through CONNECT tunnels, its data connections passive.
    const std::string log = server.Log();
    EXPECT_THAT(log, HasSubstr("<- EPSV"));
    EXPECT_THAT(log, Not(HasSubstr("<- EPRT")));
    EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.Port())));
    EXPECT_THAT(broker.RequestsTo("/login"), testing::SizeIs(1));
}

TEST_P(FtpMode, ConsoleRunOfTheProgramMovesAGroupUpAndABatchDown) {
    testsupport::Installation inst(broker.Url());
    UseServer(inst);
    inst.WriteIni();
    WriteFile(Out("lote.dat"), "para o broker");
    WriteFile(Out("lote.oki"), "");
    broker.AddWaitingFile("7_retorno.txt", "do broker");

    auto r = inst.Run();

    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Lines().back(), "Exiting with errorlevel: 0");
    EXPECT_EQ(broker.ReceivedFile("lote.dat"), "para o broker");
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_THAT(Names(In()), ElementsAre("retorno.oki", "retorno.txt"));
    EXPECT_EQ(ReadFile(In("retorno.txt")), "do broker");
    EXPECT_THAT(r.output, HasSubstr("Recebido: \"retorno.txt\" "));
    // The configuration reader makes the error subfolders in FTP mode too.
    EXPECT_THAT(Names(inst.ErrorDir()), ElementsAre("Entrada", "Saida", "SaidaArquivosGrandes"));
    EXPECT_THAT(Names(inst.InputDir()), IsEmpty());
}

TEST_P(FtpMode, AGroupGoesOnlyWithEveryByteTheServerHas) {
    const std::string data = testsupport::PatternBytes(10240);
    struct Case {
        const char* name;
        const std::string& handler;
        const char* failure;  // empty: the group goes
    } cases[] = {
        {"SIZE smaller than the file", ftpfault::SizeSmaller,
         "The data connection brought 10240 bytes where the server's SIZE gave 5000: g.dat"},
        {"SIZE refused", ftpfault::SizeRefused, ""},
        {"SIZE with leading zeros", ftpfault::SizeWithZeros, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehave(c.handler);
        broker.ClearRecord();
        setup.lines.clear();
        WriteFile(Out("g.dat"), data);
        WriteFile(Out("g.oki"), "");
        if (*c.failure) {
            EXPECT_EQ(Send(), 1u);
            EXPECT_THAT(Posts(), IsEmpty());
            EXPECT_THAT(Names(Out()), ElementsAre("g.dat", "g.oki"));
            EXPECT_EQ(ReadFile(Out("g.dat")), data);
            EXPECT_THAT(setup.PassLines(),
                        ElementsAre(std::string("Erro no envio de arquivo (ftp): ") + c.failure));
        } else {
            EXPECT_EQ(Send(), 0u);
            EXPECT_TRUE(broker.ReceivedFile("g.dat") == data);
            EXPECT_THAT(Names(Out()), IsEmpty());
        }
    }
}

// A group whose names hold a control character cannot be fetched: the worker says so once and
// leaves it on the server, the other groups go; a received name with one is stored as any other.
TEST_P(FtpMode, AGroupThatCannotBeFetchedIsNamedOnceAndLeftOnTheServer) {
    const std::string stem = "a\tb\x01";
    WriteFile(Out(stem + ".dat"), "dados");
    WriteFile(Out(stem + ".oki"), "");
    WriteFile(Out("c.dat"), "outro");
    WriteFile(Out("c.oki"), "");
    broker.AddWaitingFile("3_d\te.txt", "recebido");
    config.Interval = 0;  // a pass at every check
    testsupport::TestWorker worker;
    RunAsService(worker);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Occurrences(server.Log(), "<- NLST") >= 3; }));
    worker.StopAndTerminate();
    worker.WaitFor();

    EXPECT_EQ(
        std::count(setup.lines.begin(), setup.lines.end(),
                   "Erro no envio de arquivo (ftp): O nome \"" + stem +
                       ".dat\" cont\xe9m um caractere de controle e n\xe3o pode ser baixado do servidor "
                       "FTP; o grupo fica no servidor"),
        1);
    EXPECT_THAT(Names(Out()), ElementsAre(stem + ".dat", stem + ".oki"));
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_THAT(Filenames(Posts()[0]), ElementsAre("c.dat"));
    EXPECT_EQ(ReadFile(In("d\te.txt")), "recebido");
    EXPECT_THAT(Names(In()), ElementsAre("d\te.oki", "d\te.txt"));
}

// A temporary refusal of the rename is no success either.
TEST_P(FtpMode, AFailedStoreLeavesTheOlderFileWholeAndConfirmsNothing) {
    const std::string older(12000, 'o');
    struct Case {
        const char* name;
        const std::string& handler;
        const char* failure;
    } cases[] = {
        {"STOR cut off halfway", ftpfault::StoreDiskFull, "452 Insufficient storage space."},
        {"STOR cut short but answered 226", ftpfault::StoreCutShort,
         "The server kept 2560000 bytes of the 5242880 sent: a.txt"},
        {"rename answered 450", ftpfault::RenameBusy, "450 Requested file action not taken: file busy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehave(c.handler);
        broker.ClearRecord();
        setup.lines.clear();
        WriteFile(In("a.txt"), older);
        broker.AddWaitingFile("1_a.txt", testsupport::PatternBytes(5 << 20));

        EXPECT_EQ(Receive(), 1u);

        EXPECT_THAT(Names(In()), ElementsAre("a.txt"));
        EXPECT_EQ(ReadFile(In("a.txt")), older);
        EXPECT_THAT(setup.PassLines(), ElementsAre(std::string("Exception ao baixar arquivo: ") + c.failure));
        EXPECT_THAT(broker.RequestsTo("/confirmararquivo"), IsEmpty());
    }
}

const char* const kInPlace = "O servidor FTP recusou o nome tempor\xe1rio ou a renomea\xe7\xe3o (";

// A partner's server that refuses the temporary name or the rename gets every file under its
// own name, said once; the temporary file is deleted where the server lets it be. A rename that
// does not replace an existing file is repeated once that file is deleted.
TEST_P(FtpMode, EveryPartnersServerGetsTheFilesWhole) {
    const std::string older(12000, 'o');
    struct Case {
        const char* name;
        const std::string& handler;
        const std::string& perm;
        bool inPlace;        // the store falls back to the file's own name
        bool temporaryLeft;  // the server refuses its deletion
    } cases[] = {
        {"write only", "", ftpperm::WriteOnly, true, true},
        {"write and delete, no rename", "", ftpperm::WriteAndDelete, true, false},
        {"names beginning with a dot refused", ftpfault::DotNamesRefused, ftpperm::All, true, false},
        {"rename keeps an existing target", ftpfault::RenameKeepsTarget, ftpperm::All, false, false},
        {"rename keeps an existing target, no delete", ftpfault::RenameKeepsTarget, ftpperm::WriteAndRename,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(In());
        fs::create_directory(In());
        Misbehave(c.handler, c.perm);
        broker.ClearRecord();
        setup.lines.clear();
        WriteFile(In("a.txt"), older);
        WriteFile(In("a.oki"), "ok\r\n");
        const std::string content = testsupport::PatternBytes(1 << 20);
        broker.AddWaitingFile("1_a.txt", content);
        const int storedBefore = Occurrences(server.Log(), "<- STOR .qvpontra2-");

        EXPECT_EQ(Receive(), 0u);

        EXPECT_TRUE(ReadFile(In("a.txt")) == content);
        EXPECT_EQ(ReadFile(In("a.oki")), "ok\r\n");
        std::vector<std::string> names = Names(In());
        EXPECT_EQ(names.size(), c.temporaryLeft ? 3u : 2u);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), TFtpClient::IsTemporaryName),
                  c.temporaryLeft ? 1 : 0);
        EXPECT_EQ(broker.RequestsTo("/confirmararquivo").size(), 1u);
        const auto lines = setup.PassLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with(kInPlace); }),
                  c.inPlace ? 1 : 0);
        // Once refused, the release file went straight under its name.
        EXPECT_EQ(Occurrences(server.Log(), "<- STOR .qvpontra2-") - storedBefore, c.inPlace ? 1 : 2);
    }
}

// The worker remembers such a server until it restarts: a large file is not sent twice at
// every pass.
TEST_P(FtpMode, AServerThatRefusesTheRenameIsStoredInPlaceForTheWorkersLife) {
    Misbehave("", ftpperm::WriteAndDelete);
    broker.AddWaitingFile("1_a.txt", "primeiro");
    config.Interval = 0;  // a pass at every check
    {
        testsupport::TestWorker worker;
        RunAsService(worker);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(In("a.oki")); }));
        broker.AddWaitingFile("2_b.txt", "segundo");
        ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(In("b.oki")); }));
        worker.StopAndTerminate();
        worker.WaitFor();
    }
    EXPECT_EQ(ReadFile(In("b.txt")), "segundo");
    EXPECT_THAT(Names(In()), ElementsAre("a.oki", "a.txt", "b.oki", "b.txt"));
    EXPECT_EQ(std::count_if(setup.lines.begin(), setup.lines.end(),
                            [](const std::string& l) { return l.starts_with(kInPlace); }),
              1);
    EXPECT_EQ(Occurrences(server.Log(), "<- STOR .qvpontra2-"), 1);
    EXPECT_THAT(server.Log(), HasSubstr("<- STOR b.txt"));

    // A new worker tries the rename again.
    setup.lines.clear();
    broker.AddWaitingFile("3_c.txt", "terceiro");
    EXPECT_EQ(Receive(), 0u);
    EXPECT_EQ(ReadFile(In("c.txt")), "terceiro");
    EXPECT_EQ(Occurrences(server.Log(), "<- STOR .qvpontra2-"), 2);
}

// A server that answers 450 to DELE has not deleted: the group fails, named as delivered, and
// stays on the server.
TEST_P(FtpMode, ATemporaryRefusalOfTheDeletionFailsTheGroup) {
    Misbehave(ftpfault::DeleteBusy);
    WriteFile(Out("g.dat"), "dados");
    WriteFile(Out("g.oki"), "");

    EXPECT_EQ(Send(), 1u);

    EXPECT_THAT(Names(Out()), ElementsAre("g.dat", "g.oki"));
    EXPECT_THAT(setup.PassLines(),
                ElementsAre(Sent("g.dat", 5),
                            NotDeleted("g", "g.dat", "450 Requested file action not taken: file busy.")));
}

// The partner releases a new version while the broker still holds its answer to the post of the
// old one: each replaced member stays with the release file and goes at the next pass, told by
// its MDTM (the same size) or by its SIZE (the same time); the old version was posted once. A
// release file written again stays as well (a group without data files at the next pass).
TEST_P(FtpMode, AFileReplacedWhileTheBrokerAnswersStaysAndGoesAtTheNextPass) {
    for (bool dataReplaced : {true, false}) {
        SCOPED_TRACE(dataReplaced ? "data files replaced" : "release file written again");
        broker.ClearRecord();
        setup.lines.clear();
        const time_t before = time(nullptr) - 600;
        WriteFile(Out("pedidos.txt"), "versao 1");
        WriteFile(Out("pedidos.xml"), "<v1/>");
        WriteFile(Out("pedidos.csv"), "igual");
        WriteFile(Out("pedidos.oki"), "");
        for (const char* name : {"pedidos.txt", "pedidos.xml", "pedidos.csv", "pedidos.oki"})
            SetTime(Out(name), before);
        broker.SetFault("delay:/receberarquivos", "2000");
        uint32_t first = 99;
        std::thread pass([&] { first = Send(); });
        const bool posted = testsupport::WaitUntil([&] { return Posts().size() == 1; });
        if (posted && dataReplaced) {
            // Renamed over the members, as the partner's software writes them.
            WriteFile(server / "v2.txt", "versao 2");
            SetTime(server / "v2.txt", before + 60);
            fs::rename(server / "v2.txt", Out("pedidos.txt"));
            WriteFile(server / "v2.xml", "<v2 maior/>");
            SetTime(server / "v2.xml", before);
            fs::rename(server / "v2.xml", Out("pedidos.xml"));
        } else if (posted) {
            WriteFile(Out("pedidos.oki"), "");
        }
        pass.join();
        ASSERT_TRUE(posted);
        broker.ClearFault("delay:/receberarquivos");

        EXPECT_EQ(first, 0u);
        const std::vector<std::string> sent = {Sent("pedidos.xml", 5), Sent("pedidos.txt", 8),
                                               Sent("pedidos.csv", 5)};
        if (dataReplaced) {
            EXPECT_THAT(Names(Out()), ElementsAre("pedidos.oki", "pedidos.txt", "pedidos.xml"));
            EXPECT_THAT(setup.PassLines(),
                        ElementsAre(sent[0], sent[1], sent[2], ChangedAfterRead("pedidos.xml"),
                                    ChangedAfterRead("pedidos.txt")));
        } else {
            EXPECT_THAT(Names(Out()), ElementsAre("pedidos.oki"));
            EXPECT_THAT(setup.PassLines(),
                        ElementsAre(sent[0], sent[1], sent[2], ChangedAfterRead("pedidos.oki")));
        }

        setup.lines.clear();
        EXPECT_EQ(Send(), 0u);

        EXPECT_THAT(Names(Out()), IsEmpty());
        const auto posts = Posts();
        ASSERT_EQ(posts.size(), dataReplaced ? 2u : 1u);
        ASSERT_THAT(Filenames(posts[0]), ElementsAre("pedidos.xml", "pedidos.txt", "pedidos.csv"));
        EXPECT_EQ(posts[0].parts[0].data, "<v1/>");
        EXPECT_EQ(posts[0].parts[1].data, "versao 1");
        if (dataReplaced) {
            ASSERT_THAT(Filenames(posts[1]), ElementsAre("pedidos.xml", "pedidos.txt"));
            EXPECT_EQ(posts[1].parts[0].data, "<v2 maior/>");
            EXPECT_EQ(posts[1].parts[1].data, "versao 2");
            EXPECT_THAT(setup.PassLines(), ElementsAre(Sent("pedidos.xml", 11), Sent("pedidos.txt", 8)));
        } else {
            EXPECT_THAT(setup.PassLines(),
                        ElementsAre("Arquivo .OKI encontrado sem arquivos correspondentes: pedidos"));
        }
    }
}

// Data files go first and the release file only once every one went: a member the server will
// not delete keeps its release file beside it, so that the group is not stranded.
TEST_P(FtpMode, TheReleaseFileStaysBesideAMemberTheServerWouldNotDelete) {
    Misbehave(ftpfault::DeleteDataRefused);
    WriteFile(Out("g.dat"), "dados");
    WriteFile(Out("g.oki"), "");

    EXPECT_EQ(Send(), 1u);

    EXPECT_THAT(Names(Out()), ElementsAre("g.dat", "g.oki"));
    EXPECT_THAT(server.Log(), Not(HasSubstr("<- DELE g.oki")));
    EXPECT_THAT(setup.PassLines(),
                ElementsAre(Sent("g.dat", 5), NotDeleted("g", "g.dat", "550 Permission denied.")));
}

// An account that may not delete in its outgoing folder: the group delivered and confirmed is
// not posted again while it stands unchanged, its deletion tried at every pass; a new version
// goes at the pass that finds it, once, and the group goes once the account may delete.
TEST_P(FtpMode, AGroupTheServerWillNotDeleteIsPostedOnceWhileItStandsUnchanged) {
    Misbehave(ftpfault::DeleteRefusedWhileMarked);
    WriteFile(server / "sem-dele", "");
    WriteFile(Out("g.dat"), "dados");
    WriteFile(Out("g.oki"), "");
    config.Interval = 0;  // a pass at every check
    {
        SteppedWorker worker;
        RunAsService(worker);
        for (int pass = 0; pass < 3; ++pass) worker.Step();
        EXPECT_EQ(Posts().size(), 1u);
        WriteFile(server / "g.novo", "dados novos");
        fs::rename(server / "g.novo", Out("g.dat"));
        worker.Step();
        EXPECT_EQ(Posts().size(), 2u);
        worker.Step();
        fs::remove(server / "sem-dele");
        worker.Step();
        EXPECT_THAT(Names(Out()), IsEmpty());
        worker.Step();
        worker.Release();
        worker.StopAndTerminate();
        worker.WaitFor();
    }
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    ASSERT_EQ(posts[0].parts.size(), 1u);
    ASSERT_EQ(posts[1].parts.size(), 1u);
    EXPECT_EQ(posts[0].parts[0].data, "dados");
    EXPECT_EQ(posts[1].parts[0].data, "dados novos");
    const std::string refused = "550 Permission denied.";
    EXPECT_THAT(setup.PassLines(),
                ElementsAre(Sent("g.dat", 5), NotDeleted("g", "g.dat", refused), Waits("g", "g.dat", refused),
                            Waits("g", "g.dat", refused), Sent("g.dat", 11),
                            NotDeleted("g", "g.dat", refused), Waits("g", "g.dat", refused),
                            "Grupo \"g\" j\xe1 entregue e confirmado pelo QVBroker exclu\xed"
                            "do do servidor FTP"));
}

// Where the server gives neither SIZE nor MDTM a new version could not be told from the group
// delivered: a group it will not delete is posted again at every pass rather than lost.
TEST_P(FtpMode, WithoutSizeOrTimeAnUndeletedGroupIsPostedAgain) {
    Misbehave(ftpfault::NoStamps + R"(
class Handler(Handler):
    def ftp_DELE(self, path):
        self.respond("550 Permission denied.")
)");
    WriteFile(Out("g.dat"), "dados");
    WriteFile(Out("g.oki"), "");
    config.Interval = 0;
    {
        SteppedWorker worker;
        RunAsService(worker);
        worker.Step();
        worker.Step();
        worker.Release();
        worker.StopAndTerminate();
        worker.WaitFor();
    }
    EXPECT_EQ(Posts().size(), 2u);
    const std::string notDeleted = NotDeleted("g", "g.dat", "550 Permission denied.", false);
    EXPECT_THAT(setup.PassLines(), ElementsAre(Sent("g.dat", 5), notDeleted, Sent("g.dat", 5), notDeleted));
    EXPECT_THAT(Names(Out()), ElementsAre("g.dat", "g.oki"));
}

// Servers that hide names beginning with "." from a plain NLST (vsftpd, ProFTPD) show the sweep
// its stale temporary files through "NLST -a". Older than an hour they go (61 minutes); younger
// ones (59 minutes, one being written) stay, and so does the partner's own dot-file.
TEST_P(FtpMode, TheSweepFindsTemporariesAPlainListingHidesAndLeavesThoseUnderAnHour) {
    Misbehave(ftpfault::NlstHidesDotNames);
    config.ProcessWithoutOki = true;
    const std::string young = ".qvpontra2-4242-17-1.part";
    const std::string stale = ".qvpontra2-4242-17-2.part";
    const std::string writing = ".qvpontra2-4242-17-3.part";
    const time_t now = time(nullptr);
    WriteFile(Out("pedido.txt"), "pedido");
    WriteFile(Out(writing), "sendo gravado");
    WriteFile(Out(".perfil"), "do parceiro");
    SetTime(Out(".perfil"), now - 7200);
    for (const std::string& at : {Out(), In()}) {
        WriteFile(at + young, "59 minutos");
        SetTime(at + young, now - 59 * 60);
        WriteFile(at + stale, "61 minutos");
        SetTime(at + stale, now - 61 * 60);
    }

    EXPECT_EQ(setup.RunConsolePass(true, true), 0u);

    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_THAT(Filenames(Posts()[0]), ElementsAre("pedido.txt"));
    EXPECT_THAT(Names(Out()), ElementsAre(".perfil", young, writing));
    EXPECT_THAT(Names(In()), ElementsAre(young));
    EXPECT_THAT(setup.PassLines(),
                ElementsAre("Arquivo tempor\xe1rio abandonado removido: \"saida/" + stale + "\"",
                            Sent("pedido.txt", 6),
                            "Arquivo tempor\xe1rio abandonado removido: \"entrada/" + stale + "\"",
                            "Nada a receber"));
    EXPECT_THAT(server.Log(), HasSubstr("<- NLST -a"));
}

// Where the error subfolders are missing the configuration reader makes them in FTP mode too:
// an empty file and a group refused by routing go into Erros/Saida and off the server.
TEST_P(FtpMode, TheErrorSubfoldersAreMadeInFtpModeToo) {
    testsupport::Installation inst(broker.Url());
    UseServer(inst);
    inst.Config.RouteFiles = true;
    inst.WriteIni();
    WriteFile(Out("12_vazio.dat"), "");
    WriteFile(Out("12_vazio.oki"), "");
    WriteFile(Out("pedido.txt"), "sem prefixo");
    WriteFile(Out("pedido.oki"), "");
    ASSERT_THAT(Names(inst.ErrorDir()), IsEmpty());

    auto r = inst.Run();

    EXPECT_EQ(r.exitCode, 1) << r.output;  // the refused group
    EXPECT_THAT(Names(inst.ErrorDir()), ElementsAre("Entrada", "Saida", "SaidaArquivosGrandes"));
    EXPECT_THAT(Names(inst.ErrorDir() + "Saida"), ElementsAre("12_vazio.dat", "pedido.oki", "pedido.txt"));
    EXPECT_EQ(ReadFile(inst.ErrorDir() + "Saida/pedido.txt"), "sem prefixo");
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_THAT(Posts(), IsEmpty());
    EXPECT_THAT(r.output, HasSubstr("Enviando: Arquivo com 0 bytes: 12_vazio.dat"));
    EXPECT_THAT(r.output, Not(HasSubstr("Cannot create file")));
}

// Another installation may store into the folder this one reads: its temporary files are no
// outgoing files, and one left more than an hour ago by a store cut off is deleted, here and in
// the incoming folder.
TEST_P(FtpMode, TheClientsTemporaryFilesAreNeverSentAndStaleOnesGo) {
    config.ProcessWithoutOki = true;
    const std::string writing = ".qvpontra2-4242-17-1.part";
    const std::string stale = ".qvpontra2-4242-17-2.part";
    WriteFile(Out("pedido.txt"), "pedido");
    WriteFile(Out(writing), testsupport::PatternBytes(385536));
    WriteFile(Out(stale), "abandonado");
    WriteFile(In(stale), "abandonado");
    const timespec twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    for (const std::string& path : {Out(stale), In(stale)})
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), twoHoursAgo, 0), 0);

    EXPECT_EQ(setup.RunConsolePass(true, true), 0u);

    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_THAT(Filenames(Posts()[0]), ElementsAre("pedido.txt"));
    EXPECT_THAT(Names(Out()), ElementsAre(writing));
    EXPECT_THAT(Names(In()), IsEmpty());
    EXPECT_THAT(setup.PassLines(),
                ElementsAre("Arquivo tempor\xe1rio abandonado removido: \"saida/" + stale + "\"",
                            Sent("pedido.txt", 6),
                            "Arquivo tempor\xe1rio abandonado removido: \"entrada/" + stale + "\"",
                            "Nada a receber"));
}

// The broker's confirmation header arrives trimmed: a group name with blanks at its ends is
// compared as local mode compares it.
TEST_P(FtpMode, AGroupNameWithBlanksAtItsEndsIsConfirmed) {
    WriteFile(Out(" lote .dat"), "dados");
    WriteFile(Out(" lote .oki"), "");

    EXPECT_EQ(Send(), 0u);

    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_THAT(setup.PassLines(), ElementsAre(Sent(" lote .dat", 5)));
}

// A refusal of 10,000 lines is logged by its first lines and its line count.
TEST_P(FtpMode, ALongRefusalMakesAShortLogLine) {
    Misbehave(ftpfault::LongRefusal);
    config.FtpInputDir = "saida";
    EXPECT_EQ(setup.RunConsolePass(true, true), 1u);
    const std::string reply =
        "550-Line 1 of a refusal. 550-Line 2 of a refusal. 550-Line 3 of a refusal. ... (10000 lines)";
    EXPECT_THAT(setup.PassLines(), ElementsAre("Envio de arquivo: " + reply, reply));
}

// A server that stops moving ends the pass within the stall time (made small here), and a
// stop of the service returns after it.
TEST_P(FtpMode, AStalledServerEndsThePassAndTheStopReturns) {
    struct SmallStall {
        SmallStall() { SetStallLimits(2, 1); }
        ~SmallStall() { SetStallLimits(120, 1); }
    } smallStall;
    struct Case {
        const char* name;
        const std::string& handler;
        bool sending;         // a group to send, else a file to receive
        const char* command;  // in the server's log once the pass is in it
        const char* failure;
    } cases[] = {
        {"a RETR whose data connection sends nothing", ftpfault::RetrSilent, true, "<- RETR g.dat",
         "Erro no envio de arquivo (ftp): Timeout was reached; the command left unanswered: RETR g.dat"},
        {"a STOR the server never reads", ftpfault::StoreUnread, false, "<- STOR .qvpontra2-",
         "Exception ao baixar arquivo: Timeout was reached; the command left unanswered: STOR .qvpontra2-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Misbehave(c.handler);
        setup.lines.clear();
        if (c.sending) {
            WriteFile(Out("g.dat"), "dados");
            WriteFile(Out("g.oki"), "");
        } else {
            broker.AddWaitingFile("1_grande.bin", testsupport::PatternBytes(8 << 20));
        }
        testsupport::TestWorker worker;
        RunAsService(worker);
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return server.Log().find(c.command) != std::string::npos; }));
        const auto start = std::chrono::steady_clock::now();
        worker.StopAndTerminate();
        worker.WaitFor();
        // Well within the rule's own 120 s: what ends the pass is the stall limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_THAT(setup.lines, testing::Contains(StartsWith(c.failure)));
        if (c.sending) {
            EXPECT_THAT(Names(Out()), ElementsAre("g.dat", "g.oki"));
        }
        EXPECT_THAT(Names(In()), IsEmpty());
        fs::remove(Out("g.dat"));
        fs::remove(Out("g.oki"));
    }
    EXPECT_THAT(Posts(), IsEmpty());
    EXPECT_THAT(broker.RequestsTo("/confirmararquivo"), IsEmpty());
    SetStallLimits(120, 1);
}

// The whole installation written by QVMakeIni from a script, the passwords on its standard
// input, then a console run of the program through the proxy both ways.
TEST_P(FtpMode, AnInstallationWrittenByQVMakeIniAloneRuns) {
    testsupport::Tinyproxy proxy("proxyuser", "proxypw");
    testsupport::Installation inst(broker.Url());
    const std::vector<std::string> keys = {
        "Config/Login=usuario",
        "Config/URL=" + broker.Url(),
        "Config/Compactacao=S",
        "Config/RoteiaArquivos=N",
        std::string("Config/MetodoConexao=") + (GetParam() ? "WININET" : "INDY"),
        "Config/MetodoConexaoLocal=Ftp",
        "Diretorios/Log=" + inst.LogDir(),
        "Diretorios/Erros=" + inst.ErrorDir(),
        "Ftp/FtpServer=127.0.0.1",
        "Ftp/FtpPort=" + std::to_string(server.Port()),
        "Ftp/FtpUserName=" + server.User(),
        "Ftp/FtpSaida=saida",
        "Ftp/FtpEntrada=entrada",
        "Proxy/Server=" + proxy.Host(),
        "Proxy/Port=" + std::to_string(proxy.Port()),
        "Proxy/User=proxyuser",
    };
    std::vector<std::string> args = {inst.IniFile(), "--password", "--ftp-password", "--proxy-password"};
    args.insert(args.end(), keys.begin(), keys.end());
    const std::string input = "segredo\n" + AnsiToUtf8(server.Password()) + "\nproxypw\n";
    auto made = testsupport::RunProgram(QV_PROGRAM_QVMakeIni, args, {}, input);
    ASSERT_EQ(made.ExitCode, 0) << made.Err;
    const std::string ini = ReadFile(inst.IniFile());
    EXPECT_THAT(ini, Not(HasSubstr("proxypw")));
    EXPECT_THAT(ini, Not(HasSubstr(server.Password())));
    WriteFile(Out("lote.dat"), "para o broker");
    WriteFile(Out("lote.oki"), "");
    broker.AddWaitingFile("7_retorno.txt", "do broker");

    auto r = inst.Run();

    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(broker.ReceivedFile("lote.dat"), "para o broker");
    EXPECT_EQ(ReadFile(In("retorno.txt")), "do broker");
    EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.Port())));

    // A password never comes from the command line, nor from an empty input.
    for (const char* key : {"Ftp/FtpPassword=x", "proxy/password=x", "Config/Senha=x"}) {
        auto refused = testsupport::RunProgram(QV_PROGRAM_QVMakeIni, {inst.IniFile(), key});
        EXPECT_EQ(refused.ExitCode, 2) << key;
        EXPECT_THAT(refused.Err, HasSubstr("from standard input")) << key;
    }
    auto empty = testsupport::RunProgram(QV_PROGRAM_QVMakeIni, {inst.IniFile(), "--ftp-password"}, {}, "");
    EXPECT_EQ(empty.ExitCode, 2);
    EXPECT_EQ(ReadFile(inst.IniFile()), ini);
}
