// The receive phase against the stand-in broker, over both transports: the list, the fetches,
// the local names, the length check, inflation, the release file, the confirmation and the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ansi/Ansi.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/http/HttpClient.h"
#include "platform/net/StallRule.h"
#include "platform/internet/Internet.h"

#include "core/QVBuildInfo.h"
#include "core/QVPontra2Config.h"
#include "core/md5.h"
#include "service/LogFile.h"
#include "service/QVPontra2Thread.h"
#include "service/QV_Utils_NoDeps.h"
#include "support/Broker.h"
#include "support/NetTest.h"
#include "support/RawHttpServer.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"
#include "support/Tinyproxy.h"

namespace fs = std::filesystem;
using testsupport::Broker;
using testsupport::RecordedRequest;

namespace {

// Expected log line for a received body whose length disagrees with the one announced; the
// built-in transport also logs it when a fetch reply has no Content-Length, while the other
// transport has its own message for that case.
const char* const kPartial =
    "Exception ao baixar arquivo: Arquivo recebido parcialmente, prov\xe1vel problema de conex\xe3o. "
    "Tentando novamente.";

// A console pass whose send phase does nothing, so that only the receive phase talks to the broker.
class TReceiveThread : public TQVPontra2Thread {
public:
    TReceiveThread() : TQVPontra2Thread(true) {}

protected:
    // The send phase does nothing, so every request the broker records after the login belongs to
    // the receive phase, which is what Exchanges relies on.
    void SendFiles() override {}
};

// The parameter picks the transport through config.UseWinInet: true runs as "WinInet", false as
// "BuiltIn" (see the instantiation at the end).
class ReceiveFilesTest : public testing::TestWithParam<bool> {
protected:
    // Each test gets a fresh temporary tree with an incoming folder and a log folder, and a config
    // pointed at the broker's URL; both folder paths end in "/", so In can concatenate a name
    // directly.
    ReceiveFilesTest() {
        fs::create_directory(dir / "Entrada");
        fs::create_directory(dir / "Log");
        config.Login = "usuario";
        config.PasswordHash = "0123456789ABCDEF0123456789ABCDEF";
        config.Url = broker.Url();
        config.InputDir = dir / "Entrada/";
        config.LogDir = dir / "Log/";
        // Run only uses the console mode, a single cycle, so the interval never spaces passes in
        // these tests.
        config.Interval = 60;
        config.UseWinInet = GetParam();
        log.Directory = config.LogDir;
        log.SendUDP = false;
        // The first 21 characters of every log line are cut off, so expectations compare the
        // message text alone.
        log.OnLog = [this](const std::string& line) { lines.push_back(line.substr(21)); };
    }

    // One console pass; its return value (0 when the pass ran without an error).
    uint32_t Run() {
        // A fresh thread for every Run: what carries over from one pass to the next lives only in
        // the broker, the incoming folder and config, which the retry tests depend on.
        TReceiveThread thread;
        thread.Config = &config;
        thread.LogWriter = &log;
        thread.Mode = rmConsole;
        thread.Resume();
        // The tests below expect 0 for a pass that ran without an error and 1 when any phase
        // failed.
        return thread.WaitFor();
    }

    std::string In(const std::string& name) const { return config.InputDir + name; }
    // Every entry of the incoming folder, hidden ones included.
    std::vector<std::string> Incoming() const {
        std::vector<std::string> names;
        // Sorted in byte order, so expected vectors put "a.oki" before "a.txt" and names starting
        // with digits or "." before letters.
        for (auto& e : fs::directory_iterator(config.InputDir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The requests after the login, as "METHOD target".
    std::vector<std::string> Exchanges() const {
        std::vector<std::string> out;
        // The login is left out; each entry keeps the full target with its query, so fetches show
        // the encoded NomeArquivo.
        for (auto& r : broker.Requests())
            if (r.path != "/login") out.push_back(r.method + " " + r.target);
        return out;
    }
    bool Logged(const std::string& text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // The expected "Recebido" line; the size goes through FormatFileSize, so for example 10 bytes
    // shows as "10Bytes".
    std::string Received(const std::string& local, int64_t size, const std::string& remote) const {
        return "Recebido: \"" + In(local) + "\" " + FormatFileSize(static_cast<int32_t>(size)) + " (" +
               remote + ")";
    }

    Broker broker;
    testsupport::TempDir dir;
    TQVPontra2Config config;
    TLogFile log;
    std::vector<std::string> lines;
};

// The list is a POST; fetch targets append the URL-encoded remote name, where "_" and "." are
// percent-encoded too, so "10_pedido.txt" becomes "10%5Fpedido%2Etxt".
const std::string kList = "POST /enviararquivos";
const std::string kGet = "GET /pegararquivo?NomeArquivo=";

}  // namespace

// One batch of three files, run once with each case of the release file's extension: a list, three
// fetches in listed order, one confirmation, then a second list that comes back empty.
TEST_P(ReceiveFilesTest, BatchIsFetchedReleasedConfirmedAndListedAgain) {
    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper);
        broker.ClearRecord();
        lines.clear();
        // The first iteration's files are removed, so the second one's listing holds only its own.
        for (auto& name : Incoming()) fs::remove(In(name));
        config.OkiUpperCase = upper;
        broker.AddWaitingFile("10_pedido.txt", "pedido 1\r\n");
        broker.AddWaitingFile("11_nota.fiscal.xml", "<nota/>");
        // Built with an explicit length of 3 so the content keeps its NUL byte.
        broker.AddWaitingFile("12 extra", std::string("a\0b", 3));

        EXPECT_EQ(Run(), 0u);
        // The release file takes the first file's stem, "pedido", whatever the other files are
        // called.
        const std::string oki = upper ? "pedido.OKI" : "pedido.oki";
        EXPECT_EQ(Exchanges(), (std::vector<std::string>{
                                   kList, kGet + "10%5Fpedido%2Etxt", kGet + "11%5Fnota%2Efiscal%2Exml",
                                   kGet + "12%20extra", "POST /confirmararquivo", kList}));
        const auto confirms = broker.RequestsTo("/confirmararquivo");
        ASSERT_EQ(confirms.size(), 1u);
        // Only the batch's last file is confirmed; the WinInet transport ends the body with CRLF,
        // the built-in one sends it bare.
        EXPECT_EQ(confirms[0].body, GetParam() ? "NomeArquivo=12%20extra\r\n" : "NomeArquivo=12%20extra");
        EXPECT_TRUE(broker.WaitingFiles().empty());

        // "12 extra" has no "_" and keeps its whole name; the "10_" and "11_" prefixes are
        // dropped, and the digit sorts before the letters.
        EXPECT_EQ(Incoming(), (std::vector<std::string>{"12 extra", "nota.fiscal.xml", oki, "pedido.txt"}));
        EXPECT_EQ(testsupport::ReadFile(In("pedido.txt")), "pedido 1\r\n");
        EXPECT_EQ(testsupport::ReadFile(In("12 extra")), std::string("a\0b", 3));
        EXPECT_EQ(testsupport::ReadFile(In(oki)), "ok\r\n");
        // The log in order: the start line, one line per file in fetch order, the empty second
        // list's "Nada a receber", then the end line.
        EXPECT_EQ(lines, (std::vector<std::string>{std::string("QVPontra2Thread iniciada ") + BuildId,
                                                   Received("pedido.txt", 10, "10_pedido.txt"),
                                                   Received("nota.fiscal.xml", 7, "11_nota.fiscal.xml"),
                                                   Received("12 extra", 3, "12 extra"), "Nada a receber",
                                                   "QVPontra2Thread terminada."}));
    }
}

TEST_P(ReceiveFilesTest, AListBeyondLibcurlsHeaderLimitIsOneBatch) {
    // Some 340 KB of list headers: libcurl alone refuses more than 300 KB.
    const std::vector<std::string> names = broker.AddLongNamedWaitingFiles(1300);
    EXPECT_EQ(Run(), 0u);
    const auto exchanges = Exchanges();
    // 1300 fetches plus the first list, the single confirmation and the closing list: 1303
    // exchanges.
    ASSERT_EQ(exchanges.size(), 1300u + 3u);
    EXPECT_EQ(exchanges.front(), kList);
    // Index 0 is the list and indexes 1 to 1300 the fetches, so index 1300 is the fetch of the
    // last listed name.
    EXPECT_EQ(exchanges[1300], kGet + URLEncode(names.back(), false));
    EXPECT_EQ(exchanges.back(), kList);
    const auto confirms = broker.RequestsTo("/confirmararquivo");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].Field("NomeArquivo"), names.back());
    EXPECT_TRUE(broker.WaitingFiles().empty());
    // 1300 received files and one release file for the whole batch.
    EXPECT_EQ(Incoming().size(), 1300u + 1u);  // and the release file
    EXPECT_EQ(testsupport::ReadFile(In(StripRoutingPrefix(names[1299]))), "conteudo 1300");
}

// Through a proxy that tunnels only to port 443, as forwarding proxies ship: every request of a
// plain broker URL, the list included, goes to the proxy in absolute form with the credentials.
TEST_P(ReceiveFilesTest, AProxyThatTunnelsOnlyToPort443ForwardsTheWholePhase) {
    // The whole phase runs twice, through a proxy without credentials and through one that
    // requires them.
    for (bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "with credentials" : "without credentials");
        // The last argument lists the only ports the proxy tunnels to, so a plain broker URL
        // cannot get through by tunnelling and every request must be forwarded in absolute form.
        testsupport::Tinyproxy proxy(authenticated ? "qvuser" : "", authenticated ? "pr0xy-pass" : "", {443});
        config.ProxyServer = proxy.Host();
        config.ProxyPort = proxy.Port();
        config.ProxyUser = authenticated ? "qvuser" : "";
        config.ProxyPassword = authenticated ? "pr0xy-pass" : "";
        broker.ClearRecord();
        broker.AddWaitingFile("1_a.txt", "a");
        broker.AddWaitingFile("2_b.txt", "b");
        EXPECT_EQ(Run(), 0u) << testing::PrintToString(lines);
        EXPECT_EQ(Exchanges(), (std::vector<std::string>{kList, kGet + "1%5Fa%2Etxt", kGet + "2%5Fb%2Etxt",
                                                         "POST /confirmararquivo", kList}));
        EXPECT_EQ(testsupport::ReadFile(In("b.txt")), "b");
        for (const std::string& line : proxy.RequestLines())
            EXPECT_EQ(line.rfind(" " + broker.Url() + "/", line.find(' ')), line.find(' ')) << line;
        // The login and the five exchanges of the phase: at least six requests reached the proxy.
        EXPECT_GE(proxy.RequestCount(), 6u);
        for (auto& name : Incoming()) fs::remove(In(name));
    }
}

// With the system's proxy settings, the credentials written in http_proxy (encoded as URLs encode
// them) go with every request of the phase, the list included: each passes the proxy at once.
TEST_P(ReceiveFilesTest, TheSystemsProxyTakesTheCredentialsOfItsUrl) {
    // Only the WinInet transport reads the system's proxy settings, so the built-in run is
    // skipped.
    if (!GetParam()) GTEST_SKIP() << "the system's proxy settings are the Internet-API transport's";
    testsupport::Tinyproxy proxy("qvuser", "pr0xy-pass");
    // The "-" in the password is written as %2D, so the transport must decode the URL's
    // credentials before it sends them.
    const std::string proxyUrl = "http://qvuser:pr0xy%2Dpass@" + proxy.Address();
    testsupport::ScopedEnv http("http_proxy", proxyUrl.c_str());
    // The all_proxy and no_proxy variables, in both cases, are cleared for the test's scope so
    // they can neither divert nor exempt the broker's requests.
    testsupport::ScopedEnv all("all_proxy", nullptr), allUpper("ALL_PROXY", nullptr);
    testsupport::ScopedEnv noProxy("no_proxy", nullptr), noUpper("NO_PROXY", nullptr);
    config.UseIEProxySettings = true;
    broker.AddWaitingFile("1_a.txt", "a");
    broker.AddWaitingFile("2_b.txt", "b");
    EXPECT_EQ(Run(), 0u) << testing::PrintToString(lines);
    EXPECT_EQ(Exchanges(), (std::vector<std::string>{kList, kGet + "1%5Fa%2Etxt", kGet + "2%5Fb%2Etxt",
                                                     "POST /confirmararquivo", kList}));
    EXPECT_EQ(testsupport::ReadFile(In("a.txt")), "a");
    EXPECT_EQ(testsupport::ReadFile(In("b.txt")), "b");
    // Equal counts: every request the broker got, login included, came through the proxy.
    EXPECT_EQ(proxy.RequestCount(), broker.Requests().size());
}

// A list of 50,000 entries, some 5 MB of headers, is read whole: its last entry, a file this
// call confirmed already, fails the phase before any of the list is fetched.
TEST_P(ReceiveFilesTest, AListOf50000EntriesIsReadWhole) {
    std::string list;
    // 49,999 entries of about 90 bytes each, far above any single header limit.
    for (int i = 1; i < 50000; ++i)
        list += "QVPontra2-Arquivo" + std::to_string(i) + ": " + std::to_string(i) + "_" + std::string(70, 'n') + ".txt\r\n";
    // The last entry is the same name the first list served, which will have been confirmed by
    // then.
    list += "QVPontra2-Arquivo50000: 0_a.txt\r\n";
    int lists = 0;
    // The server answers by request line: a fetch gets a one-byte body, anything else but the list
    // gets "OK", and the list returns one entry the first time and the long list after that.
    testsupport::RawHttpServer server([&](const testsupport::RawRequest& q) {
        const std::string line = q.head.substr(0, q.head.find(' ', q.head.find(' ') + 1));
        std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        if (line == "GET /pegararquivo") return testsupport::RawReply{.bytes = head + "Content-Length: 1\r\n\r\na"};
        if (line != "POST /enviararquivos") return testsupport::RawReply{.bytes = head + "Content-Length: 2\r\n\r\nOK"};
        head += "Content-Length: 0\r\n";
        if (++lists == 1)
            return testsupport::RawReply{.bytes = head + "QVPontra2-TotalArquivos: 1\r\nQVPontra2-Arquivo1: 0_a.txt\r\n\r\n"};
        return testsupport::RawReply{.bytes = head + "QVPontra2-TotalArquivos: 50000\r\n" + list + "\r\n"};
    });
    config.Url = "http://127.0.0.1:" + std::to_string(server.Port());
    // The pass fails on the repeated name, so nothing of the long list is fetched.
    EXPECT_EQ(Run(), 1u);
    EXPECT_TRUE(Logged("Exception ao pegar lista de arquivos a baixar: o arquivo 0_a.txt j\xe1 foi recebido e "
                       "confirmado e est\xe1 na lista novamente"))
        << testing::PrintToString(lines);
    // The second list was read to its end before the phase failed.
    EXPECT_EQ(lists, 2);
    // 5 << 20 is 5 MiB, so the list is above 5 MiB.
    EXPECT_GT(list.size(), size_t{5} << 20);
}

TEST_P(ReceiveFilesTest, EachBatchHasItsOwnReleaseFileAndConfirmation) {
    // The broker serves at most two files per list, so three files take two batches.
    broker.SetFault("batch", "2");
    broker.AddWaitingFile("1_a.txt", "a");
    broker.AddWaitingFile("2_b.txt", "b");
    broker.AddWaitingFile("3_c.dat.gz", "c");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Exchanges(), (std::vector<std::string>{
                               kList, kGet + "1%5Fa%2Etxt", kGet + "2%5Fb%2Etxt", "POST /confirmararquivo",
                               kList, kGet + "3%5Fc%2Edat%2Egz", "POST /confirmararquivo", kList}));
    const auto confirms = broker.RequestsTo("/confirmararquivo");
    ASSERT_EQ(confirms.size(), 2u);
    EXPECT_EQ(confirms[0].Field("NomeArquivo"), "2_b.txt");
    EXPECT_EQ(confirms[1].Field("NomeArquivo"), "3_c.dat.gz");
    // One release file per batch, named from the batch's first file: "a.oki" for a.txt, and
    // "c.dat.oki" for "c.dat.gz", whose stem loses only its last extension.
    EXPECT_EQ(Incoming(), (std::vector<std::string>{"a.oki", "a.txt", "b.txt", "c.dat.gz", "c.dat.oki"}));
}

// An empty first list means a single request, nothing written and nothing confirmed.
TEST_P(ReceiveFilesTest, EmptyListEndsThePhaseWithoutReleaseOrConfirmation) {
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Exchanges(), std::vector<std::string>{kList});
    EXPECT_TRUE(Incoming().empty());
    EXPECT_TRUE(Logged("Nada a receber"));
}

TEST_P(ReceiveFilesTest, ListRequestCarriesOnlyTheOrganizationCode) {
    struct Case {
        std::string code, builtIn, winInet;
    } cases[] = {
        {"", "", ""},
        {"org 1&2=%", "QVPontraBOrgCode=org%201%262%3D%25", "QVPontraBOrgCode=org 1&2=%\r\n"},
    };
    for (const auto& c : cases) {
        broker.ClearRecord();
        broker.AddWaitingFile("9_x.txt", "x");
        config.BOrgCode = c.code;
        EXPECT_EQ(Run(), 0u);
        const auto lists = broker.RequestsTo("/enviararquivos");
        // Two lists per run, before and after the confirmation, and both carry the same body.
        ASSERT_EQ(lists.size(), 2u);  // the same after the confirmation
        for (const auto& r : lists) EXPECT_EQ(r.body, GetParam() ? c.winInet : c.builtIn) << c.code;
    }
}

TEST_P(ReceiveFilesTest, CompressionAsksForDeflateAndInflatesTheBody) {
    // Some 600 KB of repetitive text, which compresses well; the numbers 7919 and 10007 only vary
    // the lines.
    std::string content;
    for (int i = 0; content.size() < 600 * 1024; ++i)
        content += "linha " + std::to_string(i * 7919 % 10007) + ";";
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        broker.ClearRecord();
        lines.clear();
        config.Compress = compress;
        broker.AddWaitingFile("4_dados.csv", content);
        EXPECT_EQ(Run(), 0u);
        const auto gets = broker.RequestsTo("/pegararquivo");
        ASSERT_EQ(gets.size(), 1u);
        // "&Compactacao=S" is appended only when compression is on.
        EXPECT_EQ(gets[0].target, "/pegararquivo?NomeArquivo=4%5Fdados%2Ecsv" +
                                      std::string(compress ? "&Compactacao=S" : ""));
        EXPECT_EQ(testsupport::ReadFile(In("dados.csv")), content);
        // The size logged is that of the bytes received.
        const int64_t sent = std::stoll(gets[0].note.substr(5));  // "sent N byte(s)"
        // Fewer bytes than the content crossed the wire exactly when the body was compressed.
        EXPECT_EQ(sent < static_cast<int64_t>(content.size()), compress);
        // The logged size is the size of the bytes received, not of the inflated file.
        EXPECT_TRUE(Logged(Received("dados.csv", sent, "4_dados.csv"))) << testing::PrintToString(lines);
    }
}

// With ProcessWithoutOki the batch is confirmed all the same, but no release file is written.
TEST_P(ReceiveFilesTest, ProcessWithoutOkiWritesNoReleaseFileButConfirms) {
    config.ProcessWithoutOki = true;
    broker.AddWaitingFile("1_a.txt", "a");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Incoming(), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(broker.RequestsTo("/confirmararquivo").size(), 1u);
}

// The broker's file name is used only when QVPontra2-QVBroker is exactly "true"; any other case or
// no header at all falls back to the remote name without its prefix.
TEST_P(ReceiveFilesTest, BrokerNamesAreSanitizedOnlyWhenQVBrokerIsExactlyTrue) {
    struct Case {
        std::string qvbroker, local;
    } cases[] = {
        {"true", "Relatriofinal2.pdf"},
        {"True", "x.pdf"},
        {"TRUE", "x.pdf"},
        {"", "x.pdf"},  // "-FileName" sent, but no "QVPontra2-QVBroker"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qvbroker);
        for (auto& name : Incoming()) fs::remove(In(name));
        if (c.qvbroker.empty())
            broker.ClearFault("qvbroker");
        else
            broker.SetFault("qvbroker", c.qvbroker);
        // The third argument is the name the broker sends as its file name; sanitized it loses the
        // accented letter, the spaces and the brackets.
        broker.AddWaitingFile("77_x.pdf", "%PDF", "Relat\xf3rio final (2).pdf");
        EXPECT_EQ(Run(), 0u);
        // The stem loses the four characters of ".pdf" to give the release file's name.
        const std::string stem = c.local.substr(0, c.local.size() - 4);
        EXPECT_EQ(Incoming(), (std::vector<std::string>{stem + ".oki", c.local}));
    }
}

TEST_P(ReceiveFilesTest, LocalNamesStayInsideTheIncomingFolder) {
    // Without broker names the part after the last "\" or "/" is kept.
    broker.AddWaitingFile("5_..\\..\\fora.txt", "1");
    broker.AddWaitingFile("6_sub\\dentro.txt", "2");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Incoming(), (std::vector<std::string>{"dentro.txt", "fora.oki", "fora.txt"}));
    std::vector<std::string> top;
    // Nothing was written next to the incoming folder: the temporary root still holds only its two
    // folders.
    for (auto& e : fs::directory_iterator(dir.Path())) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"Entrada", "Log"}));
}

// A name that would name the folder or its parent is stored under one made from the remote name,
// the same at every pass; the batch goes on, also when it is the first file.
TEST_P(ReceiveFilesTest, NameThatWouldLeaveTheFolderIsStoredUnderAnotherName) {
    // Remote names whose local name would be "..", "." or empty, reached either by stripping the
    // prefix or through the broker's own name; "/" sanitizes to empty.
    struct Case {
        std::string remote, fileName, local;
        bool brokerNames;
    } cases[] = {
        {"1_..", "", "..", false}, {"2_.", "", ".", false},       {"3_a\\..", "", "..", false},
        {"4_", "", "", false},     {"5_x.txt", "..", "..", true}, {"6_x.txt", "/", "", true},
        {"7_x.txt", "", "", true},  // empty "-FileName"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        broker.ClearRecord();
        lines.clear();
        // Whatever still waits in the broker's folder is removed, and the incoming folder is
        // recreated, so each case starts with exactly its two files.
        for (auto& name : broker.WaitingFiles()) fs::remove(broker.Root() + "/waiting/" + name);
        fs::remove_all(config.InputDir);
        fs::create_directories(config.InputDir);
        if (c.brokerNames)
            broker.SetFault("qvbroker", "true");
        else
            broker.ClearFault("qvbroker");
        broker.AddWaitingFile(c.remote, "mau", c.fileName);
        broker.AddWaitingFile("9_bom.txt", "bom", "bom.txt");
        EXPECT_EQ(Run(), 0u);
        TMd5Digest digest;
        Md5OfString(c.remote, digest);
        // The stored name is "arquivo~" with the first 8 hex digits of the MD5 of the remote name,
        // so the same file gets the same name at every pass.
        const std::string stored = "arquivo~" + Md5DigestToHex(digest).substr(0, 8);
        EXPECT_TRUE(Logged("Nome local inv\xe1lido (\"" + c.local + "\") para o arquivo " + c.remote +
                           ": gravado como \"" + stored + "\""))
            << testing::PrintToString(lines);
        // The stored name has no extension, so its release file is the name plus ".oki"; both sort
        // before "bom.txt".
        EXPECT_EQ(Incoming(), (std::vector<std::string>{stored, stored + ".oki", "bom.txt"}));
        EXPECT_EQ(testsupport::ReadFile(config.InputDir + stored), "mau");
        EXPECT_EQ(testsupport::ReadFile(config.InputDir + "bom.txt"), "bom");
        EXPECT_TRUE(broker.WaitingFiles().empty());
    }
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(dir.Path())) top.push_back(e.path().filename().string());
    // The names that would have left the folder created nothing beside it.
    EXPECT_EQ(top.size(), 2u);
}

TEST_P(ReceiveFilesTest, WrongLengthLeavesNoFileAndFailsThePass) {
    const bool winInet = GetParam();
    struct Case {
        std::string fault;
        bool compress;
        std::string message;
    } cases[] = {
        {"short", false, kPartial},
        {"short", true, kPartial},
        {"length:9", false, kPartial},
        {"nolength", false,
         winInet
             ? "Exception ao baixar arquivo: N\xe3o foi poss\xedvel obter o content-length (HttpQueryInfo, "
               "WinInet.dll) ."
             : kPartial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + (c.compress ? " compressed" : ""));
        lines.clear();
        broker.ClearRecord();
        config.Compress = c.compress;
        // An older local copy must survive the failed fetch unchanged.
        testsupport::WriteFile(In("novo.txt"), "antigo");
        broker.AddWaitingFile("1_novo.txt", std::string(40000, 'n'));
        broker.SetFault("body:/pegararquivo", c.fault);
        EXPECT_EQ(Run(), 1u);
        EXPECT_TRUE(Logged(c.message)) << testing::PrintToString(lines);
        // No partial file and no release file are left after the failure.
        EXPECT_EQ(Incoming(), std::vector<std::string>{"novo.txt"});
        EXPECT_EQ(testsupport::ReadFile(In("novo.txt")), "antigo");
        EXPECT_TRUE(broker.RequestsTo("/confirmararquivo").empty());
        // The next pass fetches it again and replaces the old copy.
        broker.ClearFault("body:/pegararquivo");
        EXPECT_EQ(Run(), 0u);
        EXPECT_EQ(testsupport::ReadFile(In("novo.txt")), std::string(40000, 'n'));
        // The good pass's release file is removed so the next case's listing again holds only
        // novo.txt.
        fs::remove(In("novo.oki"));
    }
}

// A file whose reply has no Content-Length fails as soon as its headers are read: its endless
// body is not taken in (no memory, no temporary file).
TEST_P(ReceiveFilesTest, AFileWithoutContentLengthFailsAtItsHeaders) {
    const bool winInet = GetParam();
    std::atomic<long long> sent{0};
    // The login and the list are answered normally, but the fetch gets headers without a
    // Content-Length followed by a body produced 1 MiB at a time by the more callback.
    testsupport::RawHttpServer server([&](const testsupport::RawRequest& q) {
        const std::string line = q.head.substr(0, q.head.find(' ', q.head.find(' ') + 1));
        if (line == "POST /login") return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nOK"};
        if (line == "POST /enviararquivos")
            return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nQVPontra2-TotalArquivos: 1\r\n"
                                                  "QVPontra2-Arquivo1: 1_a.txt\r\n\r\n"};
        return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\n\r\n", .more = [&] {
                                         sent += 1 << 20;  // up to 1 GB, unless the client leaves first
                                         return sent > (1 << 30) ? std::string() : std::string(1 << 20, 'x');
                                     }};
    });
    config.Url = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(Run(), 1u);
    EXPECT_TRUE(Logged(winInet ? "Exception ao baixar arquivo: N\xe3o foi poss\xedvel obter o content-length "
                                 "(HttpQueryInfo, WinInet.dll) ."
                               : kPartial))
        << testing::PrintToString(lines);
    EXPECT_TRUE(Incoming().empty()) << testing::PrintToString(Incoming());
    // Fewer than 64 MiB handed to the socket shows the client gave up at the headers rather than
    // reading the body.
    EXPECT_LT(sent, 64 << 20) << "bytes of the body sent before the client left";
}

TEST_P(ReceiveFilesTest, FailuresOfListReleaseAndConfirmation) {
    const bool winInet = GetParam();
    // The WinInet transport reports the bare status text, while the built-in one reports the whole
    // status line.
    const std::string status500 =
        winInet ? "500 Internal Server Error" : "HTTP/1.1 500 Internal Server Error";
    broker.AddWaitingFile("1_a.txt", "a");

    // A failing list ends the pass with the status in the log.
    broker.SetFault("status:/enviararquivos", "500");
    EXPECT_EQ(Run(), 1u);
    EXPECT_TRUE(Logged("Exception ao pegar lista de arquivos a baixar: " + status500));
    broker.ClearFaults();

    // A folder in the release file's place: the file system's own message, no confirmation.
    fs::create_directory(In("a.oki"));
    lines.clear();
    EXPECT_EQ(Run(), 1u);
    ASSERT_GE(lines.size(), 2u);
    // The second-to-last line, since the last one is always the thread's end line.
    EXPECT_EQ(lines[lines.size() - 2].rfind("Cannot create file \"" + In("a.oki") + "\".", 0), 0u)
        << lines[1];
    EXPECT_TRUE(broker.RequestsTo("/confirmararquivo").empty());
    fs::remove(In("a.oki"));

    // A failing confirmation leaves the files delivered and still waiting at the broker, to be
    // fetched again next pass.
    broker.SetFault("status:/confirmararquivo", "500");
    lines.clear();
    EXPECT_EQ(Run(), 1u);
    EXPECT_TRUE(Logged("Exception ao confirmar arquivo: " + status500));
    EXPECT_EQ(Incoming(), (std::vector<std::string>{"a.oki", "a.txt"}));
    EXPECT_EQ(broker.WaitingFiles(), std::vector<std::string>{"1_a.txt"});
}

TEST_P(ReceiveFilesTest, TotalArquivosCountsOnlyOnTheWinInetTransport) {
    const bool winInet = GetParam();
    broker.AddWaitingFile("1_a.txt", "a");
    broker.AddWaitingFile("2_b.txt", "b");
    broker.AddWaitingFile("3_c.txt", "c");

    // Without the total the WinInet collector copies no file entry.
    broker.SetFault("total", "omit");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(broker.RequestsTo("/pegararquivo").size(), winInet ? 0u : 3u);
    if (!winInet) return;

    // A total that is not a number fails the list.
    broker.SetFault("total", "dois");
    lines.clear();
    EXPECT_EQ(Run(), 1u);
    EXPECT_TRUE(
        Logged("Exception ao pegar lista de arquivos a baixar: Erro ao obter total de arquivos a baixar"));

    // A total of 2 with three files listed: two in the first batch, the third in the next.
    broker.ClearRecord();
    // A total of 2 caps the batch at two entries, logs the mismatch, and the third file is served
    // by the next list.
    broker.SetFault("total", "2");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Exchanges(), (std::vector<std::string>{kList, kGet + "1%5Fa%2Etxt", kGet + "2%5Fb%2Etxt",
                                                     "POST /confirmararquivo", kList, kGet + "3%5Fc%2Etxt",
                                                     "POST /confirmararquivo", kList}));
    EXPECT_TRUE(Logged("QVPontra2-TotalArquivos informa 2 arquivo(s), mas a lista traz mais"));

    // A total far beyond the list: the entries end at the first gap, one line per list says so.
    broker.ClearRecord();
    lines.clear();
    // A huge total: entries stop at the first missing number, and each of the two lists (one
    // entry, then none) logs the mismatch exactly once.
    broker.SetFault("total", "2000000000");
    broker.AddWaitingFile("4_d.txt", "d");
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Exchanges(),
              (std::vector<std::string>{kList, kGet + "4%5Fd%2Etxt", "POST /confirmararquivo", kList}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "QVPontra2-TotalArquivos informa 2000000000 arquivo(s), mas a lista traz 1"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "QVPontra2-TotalArquivos informa 2000000000 arquivo(s), mas a lista traz 0"),
              1);
}

// Two files whose local names are the same: the second never replaces the first in the same
// pass; it comes at the next one, which replaces the file as a retried batch would.
TEST_P(ReceiveFilesTest, SameLocalNameWaitsForTheNextPass) {
    // Once with the broker's default batch and once with batches of one file.
    for (const char* batchSize : {"", "1"}) {
        SCOPED_TRACE(batchSize);
        broker.ClearRecord();
        lines.clear();
        for (auto& name : Incoming()) fs::remove(In(name));
        if (*batchSize) broker.SetFault("batch", batchSize);
        broker.AddWaitingFile("1_pedido.txt", "primeiro");
        broker.AddWaitingFile("2_pedido.txt", "segundo");
        broker.AddWaitingFile("3_nota.txt", "nota");
        EXPECT_EQ(Run(), 0u);
        const std::string clash =
            "Arquivos com o mesmo nome local \"pedido.txt\": 1_pedido.txt e 2_pedido.txt; 2_pedido.txt fica "
            "para a pr\xf3xima passagem";
        EXPECT_TRUE(Logged(clash)) << testing::PrintToString(lines);
        // The pass ends at the clash: no empty list is seen, and 3_nota.txt waits as well.
        EXPECT_FALSE(Logged("Nada a receber"));
        EXPECT_EQ(Incoming(), (std::vector<std::string>{"pedido.oki", "pedido.txt"}));
        EXPECT_EQ(testsupport::ReadFile(In("pedido.txt")), "primeiro");
        const auto confirms = broker.RequestsTo("/confirmararquivo");
        ASSERT_EQ(confirms.size(), 1u);
        EXPECT_EQ(confirms[0].Field("NomeArquivo"), "1_pedido.txt");
        // Only the first file was confirmed; the other two stay for the next pass, which replaces
        // pedido.txt with the second content.
        EXPECT_EQ(broker.WaitingFiles(), (std::vector<std::string>{"2_pedido.txt", "3_nota.txt"}));

        lines.clear();
        EXPECT_EQ(Run(), 0u);
        EXPECT_EQ(testsupport::ReadFile(In("pedido.txt")), "segundo");
        EXPECT_EQ(testsupport::ReadFile(In("nota.txt")), "nota");
        EXPECT_TRUE(broker.WaitingFiles().empty());
        EXPECT_TRUE(Logged("Nada a receber"));
    }
}

// A release file never replaces a received file: a first file named as its batch's release file
// comes alone and stands for it, a later one starts the next batch.
TEST_P(ReceiveFilesTest, ReleaseFileNeverReplacesAReceivedFile) {
    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper);
        broker.ClearRecord();
        for (auto& name : Incoming()) fs::remove(In(name));
        config.OkiUpperCase = upper;
        const std::string oki = upper ? ".OKI" : ".oki";
        // The first file of the batch is named as its release file would be, so it is delivered
        // alone, stands for that release file and keeps its received content.
        broker.AddWaitingFile("1_x" + oki, "liberado pelo remetente");
        broker.AddWaitingFile("2_x.txt", "x");
        EXPECT_EQ(Run(), 0u);
        // Two batches: the release-named file alone, then x.txt, which is released by its own
        // batch.
        EXPECT_EQ(Exchanges(), (std::vector<std::string>{
                                   kList, kGet + "1%5Fx%2E" + oki.substr(1), "POST /confirmararquivo", kList,
                                   kGet + "2%5Fx%2Etxt", "POST /confirmararquivo", kList}));
        EXPECT_EQ(Incoming(), (std::vector<std::string>{"x" + oki, "x.txt"}));
        EXPECT_EQ(testsupport::ReadFile(In("x" + oki)), "liberado pelo remetente");
    }

    broker.ClearRecord();
    for (auto& name : Incoming()) fs::remove(In(name));
    config.OkiUpperCase = false;
    broker.AddWaitingFile("1_pedido.txt", "p");
    // Named as batch one's release file, 2_pedido.oki starts the next batch, which leaves three
    // confirmations; it ends up as pedido.oki with its received content.
    broker.AddWaitingFile("2_pedido.oki", "dados");
    broker.AddWaitingFile("3_z.txt", "z");
    EXPECT_EQ(Run(), 0u);
    const auto confirms = broker.RequestsTo("/confirmararquivo");
    ASSERT_EQ(confirms.size(), 3u);
    EXPECT_EQ(confirms[0].Field("NomeArquivo"), "1_pedido.txt");
    EXPECT_EQ(confirms[1].Field("NomeArquivo"), "2_pedido.oki");
    EXPECT_EQ(confirms[2].Field("NomeArquivo"), "3_z.txt");
    EXPECT_EQ(Incoming(), (std::vector<std::string>{"pedido.oki", "pedido.txt", "z.oki", "z.txt"}));
    EXPECT_EQ(testsupport::ReadFile(In("pedido.oki")), "dados");
}

// A name longer than the file system takes is shortened the same way at every pass: its start,
// a digest of the whole name and its extension, within 255 bytes of UTF-8, and so is its release
// file; a first name that fits, but whose release file would not, is shortened as well.
TEST_P(ReceiveFilesTest, OverlongNameIsShortenedAndDelivered) {
    const struct {
        std::string name;
        size_t keptStart;  // characters of the name's start that stay
        std::string extension;
        std::string remote;  // empty: "1_" + name; else the broker names the file name
    } cases[] = {
        {std::string(130, '\xe7') + ".txt", 121, ".txt", ""},  // two bytes each in UTF-8
        // 255 bytes, the stem and ".oki" 257: longer than the broker's own folder takes.
        {std::string(253, 'a') + ".x", 242, ".x", "1_longo.x"},
    };
    for (const auto& c : cases) {
        const std::string remote = c.remote.empty() ? "1_" + c.name : c.remote;
        // The expected start is the UTF-8 form of the kept characters followed by "~".
        const std::string start = AnsiToUtf8(c.name.substr(0, c.keptStart)) + "~";
        if (c.remote.empty())
            broker.ClearFault("qvbroker");
        else
            broker.SetFault("qvbroker", "true");
        // A second pass must give the same shortened name and replace the first copy.
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(c.extension + " pass " + std::to_string(pass));
            lines.clear();
            if (c.remote.empty())
                broker.AddWaitingFile(remote,
                                      "conte\xfa"
                                      "do");
            else
                broker.AddWaitingFile(remote,
                                      "conte\xfa"
                                      "do",
                                      c.name);
            EXPECT_EQ(Run(), 0u);
            const auto names = Incoming();
            ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names) << testing::PrintToString(lines);
            // The names share everything before the extension, and ".oki" sorts before ".txt" and
            // ".x".
            const std::string& stored = names[1];  // the release file's ".oki" sorts first
            EXPECT_EQ(stored.size(), start.size() + 8 + c.extension.size());
            EXPECT_LE(stored.size(), 255u);
            ASSERT_EQ(stored.rfind(start, 0), 0u) << stored;
            EXPECT_EQ(stored.substr(stored.size() - c.extension.size()), c.extension);
            EXPECT_EQ(stored.substr(start.size(), 8).find_first_not_of("0123456789ABCDEF"),
                      std::string::npos);
            EXPECT_EQ(names[0], stored.substr(0, stored.size() - c.extension.size()) + ".oki");
            EXPECT_LE(names[0].size(), 255u);
            EXPECT_EQ(testsupport::ReadFile(config.InputDir + stored),
                      "conte\xfa"
                      "do");
            // The log shows both names in the ANSI form, together with the remote name.
            EXPECT_TRUE(Logged("Nome longo demais para o sistema de arquivos: \"" + c.name +
                               "\" gravado como \"" + Utf8ToAnsi(stored) + "\" (" + remote + ")"))
                << testing::PrintToString(lines);
            EXPECT_TRUE(broker.WaitingFiles().empty());
        }
        for (const std::string& name : Incoming()) fs::remove(In(name));
    }
}

// The batch's files are put in place together at its end: a file that cannot be is logged,
// and the batch is not confirmed.
TEST_P(ReceiveFilesTest, FileThatCannotBePutInPlaceIsLoggedAndNotConfirmed) {
    broker.AddWaitingFile("1_a.txt", "a");
    broker.AddWaitingFile("2_b.txt", "b");
    // Each fetch is delayed by 300 ms, which gives the intruder time to act while b.txt is being
    // fetched.
    broker.SetFault("delay:/pegararquivo", "300");
    // While b.txt is fetched, a folder takes its name.
    std::thread intruder([this] {
        // It waits for b.txt's temporary file, whose name starts with ".b.txt\\qvpart-", and then
        // creates a folder with the final name.
        testsupport::WaitUntil(
            [this] {
                for (auto& name : Incoming())
                    if (name.rfind(".b.txt\\qvpart-", 0) == 0) return true;
                return false;
            },
            10000);
        fs::create_directories(In("b.txt/dentro"));
    });
    const uint32_t result = Run();
    intruder.join();
    EXPECT_EQ(result, 1u);
    // Both files are logged as received: the failure to put b.txt in place comes afterwards and is
    // logged on its own.
    EXPECT_TRUE(Logged(Received("a.txt", 1, "1_a.txt")));
    EXPECT_TRUE(Logged(Received("b.txt", 1, "2_b.txt")));
    EXPECT_TRUE(Logged("N\xe3o foi poss\xedvel gravar: \"" + In("b.txt") + "\" (2_b.txt)"))
        << testing::PrintToString(lines);
    EXPECT_FALSE(Logged("N\xe3o foi poss\xedvel gravar: \"" + In("a.txt") + "\" (1_a.txt)"));
    bool failed = false;
    for (auto& line : lines)
        failed |= line.rfind("Exception ao baixar arquivo: Cannot replace \"" + In("b.txt"), 0) == 0;
    EXPECT_TRUE(failed) << testing::PrintToString(lines);
    // a.txt is in place but without a release file; b.txt is still the intruder's folder.
    EXPECT_EQ(Incoming(), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_TRUE(fs::is_directory(In("b.txt")));
    EXPECT_TRUE(broker.RequestsTo("/confirmararquivo").empty());
    // Neither file is confirmed, so both wait for the next pass.
    EXPECT_EQ(broker.WaitingFiles().size(), 2u);
}

// A received file named as temporary files once were is the partner's, however old: the sweep
// of stale temporary files takes only the one a writer left, and only in the incoming folder
// (an outgoing file of a refused group may have that form in the error folders).
TEST_P(ReceiveFilesTest, ReceivedFileNamedLikeATemporaryFileIsNotSwept) {
    // Without its prefix the local name has the form of a temporary file, yet it is a received
    // file and gets ".pedido.oki" as its release file.
    broker.AddWaitingFile("77_.pedido.qvpart-0123abcd", "pedido");
    ASSERT_EQ(Run(), 0u);
    ASSERT_EQ(Incoming(), (std::vector<std::string>{".pedido.oki", ".pedido.qvpart-0123abcd"}));
    // An unfinished writer leaves its temporary file in the folder, the third entry of the
    // listing.
    TAtomicFileWriter left(In("nota.xml"));  // as a killed pass leaves it
    left.Write("parte");
    config.ErrorDir = dir / "Erros/";
    fs::create_directories(config.ErrorSubDir("Saida"));
    // A file of that same form in an error folder, aged two hours, must also survive the sweep.
    const std::string refused = config.ErrorSubDir("Saida") + "/.pedido.txt\\qvpart-0123abcd";
    testsupport::WriteFile(refused, "recusado");
    fs::last_write_time(refused, fs::file_time_type::clock::now() - std::chrono::hours(2));
    std::vector<std::string> names = Incoming();
    ASSERT_EQ(names.size(), 3u);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // All three incoming entries are aged alike, so age alone cannot explain which one is removed.
    for (const std::string& name : names) fs::last_write_time(In(name), old);

    lines.clear();
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Incoming(), (std::vector<std::string>{".pedido.oki", ".pedido.qvpart-0123abcd"}));
    EXPECT_EQ(testsupport::ReadFile(In(".pedido.qvpart-0123abcd")), "pedido");
    EXPECT_EQ(testsupport::ReadFile(refused), "recusado");
    // names[0] is the writer's leftover, since ".n" sorts before ".p".
    EXPECT_TRUE(Logged("Arquivo tempor\xe1rio abandonado removido: \"" + In(names[0]) + "\""))
        << testing::PrintToString(lines);
}

// A broker that lists a confirmed file again fails the phase instead of serving it for ever.
TEST_P(ReceiveFilesTest, ConfirmedFileListedAgainFailsThePhase) {
    // The broker keeps listing a confirmed file, so the phase fails on the next list instead of
    // fetching it again.
    broker.SetFault("confirm", "keep");
    broker.AddWaitingFile("1_a.txt", "a");
    EXPECT_EQ(Run(), 1u);
    EXPECT_EQ(Exchanges(),
              (std::vector<std::string>{kList, kGet + "1%5Fa%2Etxt", "POST /confirmararquivo", kList}));
    EXPECT_TRUE(
        Logged("Exception ao pegar lista de arquivos a baixar: o arquivo 1_a.txt j\xe1 foi recebido e "
               "confirmado e est\xe1 na lista novamente"))
        << testing::PrintToString(lines);
    EXPECT_EQ(Incoming(), (std::vector<std::string>{"a.oki", "a.txt"}));
}

// A broker that accepts and then stalls (no answer, half a body, a trickle) fails the pass
// within the transport's limits, shrunk here, and the next pass gets the file.
TEST_P(ReceiveFilesTest, StalledBrokerFailsThePassAndTheNextOneRetries) {
    // The receive timeout and stall limits are shrunk so each stall fails within seconds; both are
    // set back at the end.
    const long savedTimeout = internet::ReceiveTimeout();
    internet::SetReceiveTimeout(500);
    SetStallLimits(1, 100);
    struct Case {
        const char* key;
        const char* value;
        std::string failure;
    } cases[] = {
        {"delay:/enviararquivos", "600000", "Exception ao pegar lista de arquivos a baixar: "},
        {"body:/pegararquivo", "stall", "Exception ao baixar arquivo: "},
        {"body:/pegararquivo", "trickle:100", "Exception ao baixar arquivo: "},  // under the rule
    };
    broker.AddWaitingFile("1_a.txt", std::string(400, 'a'));
    // Bounds the whole loop of cases, each of which should fail within seconds.
    testsupport::Deadline deadline(200, "the stalled broker's cases");  // each should fail within seconds
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        lines.clear();
        broker.SetFault(c.key, c.value);
        EXPECT_EQ(Run(), 1u);
        bool failed = false;
        for (auto& line : lines) failed |= line.rfind(c.failure, 0) == 0;
        EXPECT_TRUE(failed) << testing::PrintToString(lines);
        // A stalled fetch leaves no partial file behind.
        EXPECT_TRUE(Incoming().empty()) << testing::PrintToString(Incoming());
        broker.ClearFaults();
        EXPECT_EQ(Run(), 0u);
        EXPECT_EQ(testsupport::ReadFile(In("a.txt")), std::string(400, 'a'));
        for (auto& name : Incoming()) fs::remove(In(name));
        // The good pass consumed the file, so it is added again for the next case.
        broker.AddWaitingFile("1_a.txt", std::string(400, 'a'));
    }
    internet::SetReceiveTimeout(savedTimeout);
    SetStallLimits(120, 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReceiveFilesTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "WinInet" : "BuiltIn";
                         });

TEST(ReceiveFileNames, StripRoutingPrefixAndSanitizeFileName) {
    // Everything up to and including the first "_" is dropped: "12_a_b.txt" keeps "a_b.txt", "9_"
    // gives an empty name, and a name without "_" stays whole.
    const std::pair<std::string, std::string> prefixes[] = {{"123_pedido_01.txt", "pedido_01.txt"},
                                                            {"12_a_b.txt", "a_b.txt"},
                                                            {"pedido.txt", "pedido.txt"},
                                                            {"_x", "x"},
                                                            {"9_", ""}};
    for (const auto& [in, out] : prefixes) EXPECT_EQ(StripRoutingPrefix(in), out) << in;
    // Per these cases, letters, digits, "-", "_" and "." are kept while separators, spaces,
    // punctuation and non-ASCII bytes are dropped, so "..\\../x" becomes "....x".
    const std::pair<std::string, std::string> names[] = {
        {"Relat\xf3rio final (2).pdf", "Relatriofinal2.pdf"},
        {"a-b_c.D9", "a-b_c.D9"},
        {"..\\../x", "....x"},
        {"~!@#$%^&*()+=[]{};:'\",<>?| \t\r\n\xe7", ""},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(SanitizeFileName(in), out) << in;
}
