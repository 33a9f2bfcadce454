// The stand-in broker, driven with a plain HTTP client: what later tests rely on it for.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/Broker.h"
#include "support/TestCA.h"

using testsupport::Broker;
using testsupport::BrokerTls;

namespace {

// Raw Deflate of "hello" (default level), as the service's compressor writes it.
const std::string kHelloDeflated("\xcb\x48\xcd\xc9\xc9\x07\x00", 7);

// Each part opens with "--" and the boundary, then a Content-Disposition with its name. A part
// with a filename also gets the filename, an octet-stream type and binary transfer encoding. The
// data ends with CRLF, and "--boundary--" closes the body. For example, {"IDOwner", "", "123"}
// becomes "--b\r\nContent-Disposition: form-data; name=\"IDOwner\"\r\n\r\n123\r\n".
std::string Multipart(const std::string& boundary,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    std::string body;
    for (auto& [name, filename, data] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty())
            body += "; filename=\"" + filename +
                    "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary";
        body += "\r\n\r\n" + data + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// An HTTP/1.0 request as the Internet-API transport sends it: no Content-Type, nothing kept alive.
std::string RawRequest(int port, const std::string& head, const std::string& body) {
    // A raw socket is used so that the request carries exactly the given head and no headers that
    // httplib would add.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An empty reply tells the caller the connection failed.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    // head must end with the CRLF of its last header line. Only Content-Length and the blank line
    // are added here.
    std::string request = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, request.data(), request.size());
    std::string reply;
    char buf[4096];
    // Reads until the peer closes the connection or read fails, so the whole reply is returned
    // even without parsing Content-Length.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

class BrokerTest : public ::testing::Test {
protected:
    // broker_ is declared before client_, so it is built first and its port is known when client_
    // is made.
    BrokerTest() : client_("127.0.0.1", broker_.Port()) {}

    // Takes the "name=value" part of Set-Cookie before the first ';' and sets it as a default
    // header, so every later request from client_ carries the session.
    std::string Login() {
        auto res = client_.Post("/login", "Login=ana&Senha=AB12&Tipo=Service&Versao=v1",
                                "application/x-www-form-urlencoded");
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        std::string cookie = res->get_header_value("Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        client_.set_default_headers({{"Cookie", cookie}});
        return cookie;
    }

    Broker broker_;
    httplib::Client client_;
};

TEST_F(BrokerTest, LoginSetsTheSessionCookieThatLaterRequestsNeed) {
    // Sent before any login, so the broker has no session for it.
    auto refused = client_.Post("/enviararquivos", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    std::string cookie = Login();
    EXPECT_EQ(cookie.rfind("QVSession=", 0), 0u);
    auto listed = client_.Post("/enviararquivos", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);

    auto record = broker_.Requests();
    // Three requests were recorded: the refused list, the login and the accepted list, so index 1
    // is the login and index 2 the list.
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[1].path, "/login");
    EXPECT_EQ(record[1].Field("Login"), "ana");
    EXPECT_EQ(record[1].Field("Senha"), "AB12");
    EXPECT_EQ(record[1].body, "Login=ana&Senha=AB12&Tipo=Service&Versao=v1");
    EXPECT_EQ(record[1].version, "HTTP/1.1");
    EXPECT_EQ(record[2].Header("cookie"), cookie);
    EXPECT_EQ(record[2].status, 200);
}

TEST_F(BrokerTest, LoginIsRefusedForAnotherUserOrPassword) {
    broker_.SetFault("login-user", "ana");
    // The request with "AB12" is accepted against the expected "ab12", so the hash is compared
    // without regard to case.
    broker_.SetFault("login-hash", "ab12");
    auto ok = client_.Post("/login", "Login=ana&Senha=AB12", "application/x-www-form-urlencoded");
    auto wrong = client_.Post("/login", "Login=ana&Senha=FFFF", "application/x-www-form-urlencoded");
    ASSERT_TRUE(ok && wrong);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

TEST_F(BrokerTest, MultipartGroupIsStoredAndConfirmedByItsName) {
    std::string body =
        Multipart("--------010203040506789", {{"Compactacao", "", "S"},
                                              {"IDOwner", "", "123"},
                                              {"Arquivo1", "/out/123_pedido.txt", kHelloDeflated},
                                              {"QVPontraBOrgCode", "", "ORG 1"}});
    std::string cookie = Login();
    auto res =
        client_.Post("/receberarquivos", body, "multipart/form-data; boundary=--------010203040506789");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("QVPontra2-Conf"), "123_pedido");
    EXPECT_EQ(broker_.ReceivedFile("123_pedido.txt"), "hello");
    // The stored file is removed so that the check after the raw upload cannot be met by the first
    // upload's copy.
    std::remove((broker_.Root() + "/received/123_pedido.txt").c_str());

    // Without a Content-Type the boundary is the body's first line.
    std::string reply = RawRequest(
        broker_.Port(), "POST /receberarquivos HTTP/1.0\r\nHost: x\r\nCookie: " + cookie + "\r\n", body);
    // The broker answers with an HTTP/1.1 status line even to this HTTP/1.0 request.
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nQVPontra2-Conf: 123_pedido\r\n"), std::string::npos) << reply;
    EXPECT_EQ(broker_.ReceivedFile("123_pedido.txt"), "hello");
    auto posts = broker_.RequestsTo("/receberarquivos");
    // posts[0] is the httplib upload and posts[1] the raw one. The body recorded for the raw one
    // is byte for byte what was sent.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_FALSE(posts[1].HasHeader("Content-Type"));
    EXPECT_EQ(posts[1].version, "HTTP/1.0");
    EXPECT_EQ(posts[1].body, body);
    ASSERT_EQ(posts[0].parts.size(), 4u);
    EXPECT_EQ(posts[0].parts[0].name, "Compactacao");
    EXPECT_EQ(posts[0].parts[2].filename, "/out/123_pedido.txt");
    EXPECT_EQ(posts[0].parts[2].data, kHelloDeflated);
    // A part's headers keep their order, and the transfer encoding written last by Multipart is
    // the last one here.
    EXPECT_EQ(posts[0].parts[2].headers.back(),
              (std::pair<std::string, std::string>("Content-Transfer-Encoding", "binary")));
    EXPECT_EQ(posts[0].Field("QVPontraBOrgCode"), "ORG 1");
}

TEST_F(BrokerTest, SizeWarningIsConfirmedAsEMailAviso) {
    Login();
    auto res =
        client_.Post("/receberarquivos",
                     Multipart("b0", {{"EMailAviso", "", "S"}, {"Arquivo1", "EMailAviso.xml", "<x/>"}}), "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("QVPontra2-Conf"), "EMailAviso");
    EXPECT_EQ(broker_.ReceivedFile("EMailAviso.xml"), "<x/>");
}

TEST_F(BrokerTest, BrokenMultipartIsRefused) {
    Login();
    auto res =
        client_.Post("/receberarquivos", "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

TEST_F(BrokerTest, ListFetchAndConfirmEmptyTheQueue) {
    Login();
    broker_.AddWaitingFile("7_a.txt", "hello");
    // The third argument is a separate display name with a non-ASCII byte, which the list returns
    // in an -FileName header.
    broker_.AddWaitingFile("7_b.txt", "second", "Relat\xf3rio.txt");
    broker_.AddWaitingFile("7_c.txt", "third");
    // With batch 2, a list names at most two waiting files even though three are queued.
    broker_.SetFault("batch", "2");

    auto list = client_.Post("/enviararquivos", "QVPontraBOrgCode=X", "application/x-www-form-urlencoded");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->get_header_value("QVPontra2-TotalArquivos"), "2");
    EXPECT_EQ(list->get_header_value("QVPontra2-Arquivo1"), "7_a.txt");
    EXPECT_EQ(list->get_header_value("QVPontra2-Arquivo2"), "7_b.txt");
    EXPECT_EQ(list->get_header_value("QVPontra2-Arquivo2-FileName"), "Relat\xf3rio.txt");
    EXPECT_FALSE(list->has_header("QVPontra2-Arquivo3"));
    EXPECT_FALSE(list->has_header("QVPontra2-QVBroker"));

    // The name is percent-encoded (%5F, %2E), and the broker decodes it before looking the file
    // up.
    auto plain = client_.Get("/pegararquivo?NomeArquivo=7%5Fa%2Etxt");
    // Compactacao=S returns the file as raw Deflate instead of its plain bytes.
    auto packed = client_.Get("/pegararquivo?NomeArquivo=7%5Fa%2Etxt&Compactacao=S");
    ASSERT_TRUE(plain && packed);
    EXPECT_EQ(plain->body, "hello");
    EXPECT_EQ(plain->get_header_value("Content-Length"), "5");
    EXPECT_EQ(packed->body, kHelloDeflated);

    auto confirm =
        client_.Post("/confirmararquivo", "NomeArquivo=7%5Fb%2Etxt", "application/x-www-form-urlencoded");
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->status, 200);
    // Neither 7_a (fetched) nor 7_b (confirmed) is still in the queue afterwards.
    EXPECT_EQ(broker_.WaitingFiles(), std::vector<std::string>{"7_c.txt"});

    broker_.SetFault("qvbroker", "true");
    list = client_.Post("/enviararquivos", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->get_header_value("QVPontra2-QVBroker"), "true");
    // With the qvbroker fault, an -FileName header is sent even for a file with no separate
    // display name, and it carries the file's own name.
    EXPECT_EQ(list->get_header_value("QVPontra2-Arquivo1-FileName"), "7_c.txt");

    auto missing = client_.Get("/pegararquivo?NomeArquivo=nada");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(BrokerTest, StatusAndConfirmationFaults) {
    Login();
    // A Windows path as filename: its base name without extension, "g", is what the confirmation
    // is built from.
    std::string form = Multipart("b1", {{"Arquivo1", "c:\\out\\g.txt", "x"}});
    struct Case {
        const char* key;
        const char* value;
        int status;
        bool hasConf;
        const char* conf;
    } cases[] = {
        {"conf", "missing", 200, false, ""},
        {"conf", "wrong", 200, true, "WRONG-g"},
        {"conf", "suffix: ", 200, true, "g "},
        {"conf", "value:other", 200, true, "other"},
        {"status:/receberarquivos", "500", 500, false, ""},
    };
    for (auto& c : cases) {
        // Clears the previous case's fault and sets session off again for each case. Each case
        // then changes only the confirmation or status. Results: "missing" drops the header,
        // "wrong" prefixes "WRONG-", "suffix: " appends the text after the colon, "value:"
        // replaces it, and a status fault gives 500 with no header.
        broker_.ClearFaults();
        broker_.SetFault("session", "off");
        broker_.SetFault(c.key, c.value);
        auto res = client_.Post("/receberarquivos", form, "");
        ASSERT_TRUE(res) << c.key << "=" << c.value;
        EXPECT_EQ(res->status, c.status) << c.value;
        EXPECT_EQ(res->has_header("QVPontra2-Conf"), c.hasConf) << c.value;
        // The recorded response header is "" when none was sent, as for the missing and 500 cases.
        EXPECT_EQ(broker_.Requests().back().ResponseHeader("QVPontra2-Conf"), c.conf) << c.value;
    }
}

TEST_F(BrokerTest, ResponseBodyFaults) {
    Login();
    broker_.AddWaitingFile("f.bin", "0123456789");
    const std::string target = "/pegararquivo?NomeArquivo=f%2Ebin";

    broker_.SetFault("body:/pegararquivo", "nolength");
    auto res = client_.Get(target);
    ASSERT_TRUE(res);
    // With nolength, the body is only delimited by the end of the connection, and all 10 bytes
    // still arrive.
    EXPECT_FALSE(res->has_header("Content-Length"));
    EXPECT_EQ(res->body, "0123456789");

    broker_.SetFault("body:/pegararquivo", "length:-3");
    // A new client and connection after the nolength reply. Its cookie is taken from the
    // Set-Cookie recorded for the login, the first request.
    httplib::Client other("127.0.0.1", broker_.Port());
    other.set_default_headers(
        {{"Cookie", broker_.Requests().front().ResponseHeader("Set-Cookie").substr(0, 26)}});
    res = other.Get(target);
    ASSERT_TRUE(res);
    // length:-3 declares 3 bytes fewer than the 10-byte file: 10 - 3 = 7.
    EXPECT_EQ(res->get_header_value("Content-Length"), "7");

    for (const char* fault : {"short", "length:4"}) {
        // "length:4" declares more than the body has, and "short" sends less than it declares. In
        // both cases the client sees the connection end before the body is complete.
        broker_.SetFault("body:/pegararquivo", fault);
        httplib::Client fresh("127.0.0.1", broker_.Port());
        fresh.set_default_headers(
            {{"Cookie", broker_.Requests().front().ResponseHeader("Set-Cookie").substr(0, 26)}});
        EXPECT_FALSE(fresh.Get(target)) << fault;  // the connection ends before the declared length
    }
}

TEST_F(BrokerTest, ExtraAndDroppedHeaders) {
    broker_.SetFault("session", "off");
    broker_.AddWaitingFile("a", "1");
    // The header fault adds a list entry for a third file that does not exist, and the drop fault
    // removes the total. Session is off, so no login is needed.
    broker_.AddFault("header:/enviararquivos", "QVPontra2-Arquivo3: ghost");
    broker_.AddFault("drop:/enviararquivos", "QVPontra2-TotalArquivos");
    auto res = client_.Post("/enviararquivos", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("QVPontra2-Arquivo3"), "ghost");
    EXPECT_FALSE(res->has_header("QVPontra2-TotalArquivos"));
}

TEST(BrokerTlsTest, ServesHttpsWithTheTestCertificate) {
    testsupport::TestCA ca;
    // Serves HTTPS with the test CA's server certificate. The client trusts only that CA and
    // checks the certificate, so the request succeeds only if the chain verifies.
    Broker broker(BrokerTls{ca.Server().certFile, ca.Server().keyFile});
    EXPECT_EQ(broker.Url(), "https://127.0.0.1:" + std::to_string(broker.Port()));
    httplib::SSLClient client("127.0.0.1", broker.Port());
    client.set_ca_cert_path(ca.CaFile().c_str());
    client.enable_server_certificate_verification(true);
    auto res = client.Post("/login", "Login=a", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);

    // The same CA but an expired certificate: verification fails, so Post yields no response.
    Broker expired(BrokerTls{ca.Expired().certFile, ca.Expired().keyFile});
    httplib::SSLClient late("127.0.0.1", expired.Port());
    late.set_ca_cert_path(ca.CaFile().c_str());
    late.enable_server_certificate_verification(true);
    EXPECT_FALSE(late.Post("/login", "Login=a", "application/x-www-form-urlencoded"));
}

}  // namespace
