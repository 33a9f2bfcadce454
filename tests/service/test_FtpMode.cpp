// The send and receive phases in FTP mode, against a real FTP server and the stand-in broker:
// groups taken from the server's output folder, received files put into its input folder,
// through tinyproxy when a proxy is set, and a console run of the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/deflate/Deflate.h"
#include "service/QV_Utils_NoDeps.h"
#include "support/Broker.h"
#include "support/FtpServer.h"
#include "support/Installation.h"
#include "support/NetTest.h"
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
using testsupport::WriteFile;

namespace {

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string Sent(const std::string& entry, size_t size) {
    return "Enviando: \"" + entry + "\" " + FormatFileSize(static_cast<int32_t>(size));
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
    std::string In(const std::string& name = "") const { return server / ("entrada/" + name); }
    std::string ErrOut(const std::string& name = "") const {
        return config.ErrorSubDir("Saida") + "/" + name;
    }
    uint32_t Send() { return setup.RunConsolePass(true, false); }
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

TEST_P(FtpMode, RefusedGroupNeverReplacesALocalFile) {
    config.RouteFiles = true;
    WriteFile(Out("pedido.oki"), "");
    WriteFile(Out("pedido.txt"), "novo");
    WriteFile(Out("pedido.xml"), "<novo/>");
    WriteFile(ErrOut("pedido.txt"), "antigo");

    EXPECT_EQ(Send(), 1u);

    // What could be set aside is; the rest and the release file wait on the server.
    EXPECT_EQ(ReadFile(ErrOut("pedido.txt")), "antigo");
    EXPECT_EQ(ReadFile(ErrOut("pedido.xml")), "<novo/>");
    EXPECT_THAT(Names(ErrOut()), ElementsAre("pedido.txt", "pedido.xml"));
    EXPECT_THAT(Names(Out()), ElementsAre("pedido.oki", "pedido.txt"));
    const std::string failure =
        "Erro no envio de arquivo (ftp): N\xe3o foi poss\xedvel mover \"pedido.txt\" do "
        "servidor FTP para " +
        config.ErrorSubDir("Saida") + ": j\xe1 existe um arquivo com esse nome";
    EXPECT_THAT(setup.PassLines(), ElementsAre(failure));

    // Once the old copy is out of the way, the rest follows.
    fs::remove(ErrOut("pedido.txt"));
    setup.lines.clear();
    EXPECT_EQ(Send(), 1u);
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_EQ(ReadFile(ErrOut("pedido.txt")), "novo");
    EXPECT_THAT(setup.PassLines(), ElementsAre(kRefused + "pedido.oki"));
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
    // In FTP mode the configuration reader makes no error subfolders.
    EXPECT_THAT(Names(inst.ErrorDir()), IsEmpty());
    EXPECT_THAT(Names(inst.InputDir()), IsEmpty());
}
