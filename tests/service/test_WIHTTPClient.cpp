// The WinInet HTTP client against real peers: the stand-in broker over HTTP and HTTPS, tinyproxy
// with basic authentication, and a bare server for the exchanges that break.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/net/StallRule.h"
#include "platform/sysutils/SysUtils.h"
#include "service/WIHTTPClient.h"
#include "support/Broker.h"
#include "support/NetTest.h"
#include "support/RawHttpServer.h"
#include "support/TestCA.h"
#include "support/Tinyproxy.h"

using testsupport::Broker;
using testsupport::BrokerTls;
using testsupport::PatternBytes;
using testsupport::RawHttpServer;
using testsupport::RawReply;
using testsupport::RawRequest;
using testsupport::RefusingPort;
using testsupport::ScopedEnv;
using testsupport::TestCA;
using testsupport::Tinyproxy;

namespace {

const char* const kProxyUser = "qvuser";
const char* const kProxyPassword = "S3nha-do.Proxy_9";
const std::string kBoundary = "--------121525203010123";

std::string Multipart(const std::string& groupFile, const std::string& content) {
    return "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"Compactacao\"\r\n\r\nN\r\n"
           "--" +
           kBoundary + "\r\nContent-Disposition: form-data; name=\"Arquivo1\"; filename=\"" + groupFile +
           "\"\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
           content + "\r\n--" + kBoundary + "--\r\n";
}

// The message of what f raises, or "" when it raises nothing.
std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

class WIHTTPClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        internet::InternetSetOption(nullptr, internet::INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
        internet::SetTrustStore("");
    }
    void TearDown() override { internet::SetTrustStore(""); }

    static std::unique_ptr<TWIHTTPClient> Client(const std::string& proxy = "", bool systemProxy = false) {
        auto c = std::make_unique<TWIHTTPClient>(systemProxy, proxy, "QVPontra2");
        c->ProxyUser = kProxyUser;
        c->ProxyPassword = kProxyPassword;
        return c;
    }
};

TEST_F(WIHTTPClientTest, PassOverHttpAndHttpsReachesTheBrokerAsSent) {
    TestCA ca;
    internet::SetTrustStore(ca.CaFile());
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        internet::InternetSetOption(nullptr, internet::INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
        Broker broker = secure ? Broker(BrokerTls{ca.Server().certFile, ca.Server().keyFile}) : Broker();
        std::string content = PatternBytes(70000);  // NUL bytes, several pieces
        broker.AddWaitingFile("in-001.txt", content);
        auto client = Client();

        client->Post(broker.Url() + "/login", "Login=ana&Senha=AB12&Tipo=Service&Versao=v1546822d\r\n");

        std::string conf;
        client->OnAfterRequest = [&](TWIHTTPClient& sender, internet::HINTERNET request) {
            conf = sender.GetHeader(request, "qvpontra2-conf");
        };
        std::string form = Multipart("grupo.xml", "<xml/>");
        client->Post(broker.Url() + "/receberarquivos", form);
        EXPECT_EQ(conf, "grupo");

        std::string total, first;
        client->OnAfterRequest = [&](TWIHTTPClient& sender, internet::HINTERNET request) {
            total = sender.GetHeader(request, "QVPontra2-TotalArquivos");
            first = sender.GetHeader(request, "QVPontra2-Arquivo1");
        };
        client->Post(broker.Url() + "/enviararquivos", "\r\n");
        client->OnAfterRequest = nullptr;
        EXPECT_EQ(total, "1");
        EXPECT_EQ(first, "in-001.txt");

        std::string fetched;
        client->Get(broker.Url() + "/pegararquivo?NomeArquivo=" + first, fetched);
        EXPECT_EQ(fetched, content);
        EXPECT_EQ(client->ContentLength, 70000);
        client->Post(broker.Url() + "/confirmararquivo", "NomeArquivo=in-001.txt\r\n");
        EXPECT_TRUE(broker.WaitingFiles().empty());
        EXPECT_EQ(broker.ReceivedFile("grupo.xml"), "<xml/>");

        auto record = broker.Requests();
        ASSERT_EQ(record.size(), 5u);
        std::string cookie = record[0].ResponseHeader("Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        ASSERT_FALSE(cookie.empty());
        for (size_t i = 0; i < record.size(); ++i) {
            const auto& r = record[i];
            SCOPED_TRACE(r.target);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.version, "HTTP/1.0");
            EXPECT_EQ(r.Header("User-Agent"), "QVPontra2");
            EXPECT_FALSE(r.HasHeader("Content-Type"));
            EXPECT_EQ(r.Header("Cookie"), i == 0 ? "" : cookie);
        }
        EXPECT_EQ(record[1].body, form);  // the encoded form alone, from its boundary line
        EXPECT_EQ(record[1].body.rfind("--" + kBoundary + "\r\n", 0), 0u);
        EXPECT_EQ(record[3].method, "GET");
        EXPECT_FALSE(record[3].HasHeader("Content-Length"));
    }
}

TEST_F(WIHTTPClientTest, PostDropsTheQueryGetKeepsIt) {
    Broker broker;
    broker.SetFault("session", "off");
    broker.AddWaitingFile("a b.txt", "conteudo");
    auto client = Client();
    client->Post(broker.Url() + "/enviararquivos?QVPontraBOrgCode=1", "x=1");
    std::string response;
    client->Get(broker.Url() + "/pegararquivo?NomeArquivo=a%20b.txt#fim", response);
    EXPECT_EQ(response, "conteudo");
    std::string userUrl = "http://user:pw@127.0.0.1:" + std::to_string(broker.Port()) + "/enviararquivos";
    client->Post(userUrl, "");
    auto record = broker.Requests();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0].target, "/enviararquivos");
    EXPECT_EQ(record[0].body, "x=1");
    EXPECT_EQ(record[1].target, "/pegararquivo?NomeArquivo=a%20b.txt");
    EXPECT_EQ(record[2].target, "/enviararquivos");
    EXPECT_FALSE(record[2].HasHeader("Authorization"));
    EXPECT_EQ(MessageOf([&] { client->Post("http://127.0.0.1:8o/x", ""); }),
              "'8o' is not a valid integer value");
}

// Through a proxy the URL rule shows in what the proxy is asked for: a tunnel for a secure
// request, a plain request otherwise, to the port the rule gives.
TEST_F(WIHTTPClientTest, UrlGivesPortAndSecurity) {
    Tinyproxy proxy;
    struct Case {
        std::string url;
        std::string asked;  // the start of the request tinyproxy logs
        std::string opened;
    } cases[] = {
        {"https://127.0.0.1/login", "CONNECT 127.0.0.1:443 ", "127.0.0.1:443"},
        {"https://127.0.0.1:8443/login", "CONNECT 127.0.0.1:8443 ", "127.0.0.1:8443"},
        {"http://127.0.0.1/login", "POST http://127.0.0.1/login ", "127.0.0.1:80"},
        {"HTTPS://127.0.0.1/login", "POST http://127.0.0.1/login ", "127.0.0.1:80"},
        {"http://127.0.0.1: 81 /login", "POST http://127.0.0.1:81/login ", "127.0.0.1:81"},
    };
    auto client = Client(proxy.Address());
    for (const auto& c : cases) {
        size_t before = proxy.Log().size();
        MessageOf([&] { client->Post(c.url, "a=1"); });  // nothing listens there
        std::string log = proxy.Log().substr(before);
        EXPECT_NE(log.find("): " + c.asked), std::string::npos) << c.url << "\n" << log;
        EXPECT_NE(log.find("opening connection to " + c.opened), std::string::npos) << c.url << "\n" << log;
    }
}

TEST_F(WIHTTPClientTest, ProxySettingsChooseTheRoute) {
    Broker broker;
    broker.SetFault("session", "off");
    Tinyproxy proxy;
    RefusingPort refusing;
    std::string envProxy = "http://" + proxy.Address();
    std::string unusable = "127.0.0.1:" + std::to_string(refusing.Port());
    ScopedEnv http("http_proxy", envProxy.c_str());
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    struct Case {
        bool systemProxy;
        std::string proxy;
        bool viaProxy;
    } cases[] = {
        {false, "", false},
        {false, "   ", false},
        {false, proxy.Address(), true},
        {true, unusable, true},  // the system's settings win over the proxy text
    };
    for (const auto& c : cases) {
        size_t before = proxy.RequestCount();
        auto client = Client(c.proxy, c.systemProxy);
        client->Post(broker.Url() + "/enviararquivos", "a=1");
        EXPECT_EQ(proxy.RequestCount() - before, c.viaProxy ? 1u : 0u)
            << c.systemProxy << " '" << c.proxy << "'";
    }
    EXPECT_EQ(broker.Requests().size(), std::size(cases));
}

TEST_F(WIHTTPClientTest, ProxyAuthenticationThroughTinyproxy) {
    TestCA ca;
    internet::SetTrustStore(ca.CaFile());
    Tinyproxy proxy(kProxyUser, kProxyPassword);
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https" : "http");
        Broker broker = secure ? Broker(BrokerTls{ca.Server().certFile, ca.Server().keyFile}) : Broker();
        broker.SetFault("session", "off");
        auto client = Client(proxy.Address());
        std::vector<int> seen;
        client->OnAfterRequest = [&](TWIHTTPClient&, internet::HINTERNET request) {
            internet::DWORD status = 0, len = sizeof status;
            internet::HttpQueryInfo(request,
                                    internet::HTTP_QUERY_STATUS_CODE | internet::HTTP_QUERY_FLAG_NUMBER,
                                    &status, &len, nullptr);
            seen.push_back(static_cast<int>(status));
        };
        std::string response;
        client->Post("127.0.0.1", static_cast<uint16_t>(broker.Port()), "/enviararquivos", "a=1", secure,
                     response);
        EXPECT_EQ(seen, (std::vector<int>{407, 200}));
        EXPECT_EQ(response, "OK");

        // Without a user name no credentials go out: the proxy asks four times.
        seen.clear();
        client->ProxyUser = "";
        std::string message = MessageOf([&] {
            client->Post("127.0.0.1", static_cast<uint16_t>(broker.Port()), "/enviararquivos", "a=1", secure,
                         response);
        });
        EXPECT_EQ(message, "407 Proxy Authentication Required - Verifique usu\xe1rio/senha do proxy");
        EXPECT_EQ(seen, (std::vector<int>{407, 407, 407, 407}));

        // This tinyproxy refuses a wrong password with 401, an ordinary error status.
        seen.clear();
        client->ProxyUser = kProxyUser;
        client->ProxyPassword = "wrong-Pass1";
        message = MessageOf([&] {
            client->Post("127.0.0.1", static_cast<uint16_t>(broker.Port()), "/enviararquivos", "a=1", secure,
                         response);
        });
        EXPECT_EQ(message, "401 Unauthorized");
        EXPECT_EQ(seen, (std::vector<int>{407, 401}));
        EXPECT_EQ(message.find("wrong-Pass1"), std::string::npos);
        EXPECT_EQ(broker.Requests().size(), 1u);
    }
}

// A plain request goes to the proxy in absolute form, the list too (its reply read by the layer),
// with the credentials after the proxy's 407; such a proxy may refuse tunnels (CONNECT) to any
// port but 443. The list is the longest tinyproxy forwards, some 500 KB.
TEST_F(WIHTTPClientTest, APlainListGoesToTheProxyLikeEveryRequest) {
    const std::string lines = testsupport::ListHeaderLines(testsupport::kLongestProxiedList);
    RawHttpServer server([&](const RawRequest&) {
        return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n" + lines + "\r\nok"};
    });
    for (bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "with credentials" : "without credentials");
        Tinyproxy proxy(authenticated ? kProxyUser : "", authenticated ? kProxyPassword : "", {443});
        auto client = Client(proxy.Address());
        client->MaxResponseHeaderSize = 64 << 20;
        std::vector<std::string> seen;
        client->OnAfterRequest = [&](TWIHTTPClient& c, internet::HINTERNET request) {
            seen.push_back(c.GetHeader(request, "QVPontra2-Arquivo9998"));
        };
        client->Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos",
                     "QVPontraBOrgCode=7\r\n");
        const std::string last = "12_pedido_000000009998.txt";
        const std::vector<std::string> expected =
            authenticated ? std::vector<std::string>{"", last} : std::vector<std::string>{last};
        EXPECT_EQ(seen, expected);  // after the 407, once more with the credentials
        EXPECT_EQ(client->ContentLength, 2);
        for (const std::string& line : proxy.RequestLines())
            EXPECT_EQ(line, "POST http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos HTTP/1.0");
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& q : requests) {
        EXPECT_EQ(q.head.substr(0, q.head.find("\r\n")).rfind("POST /enviararquivos HTTP/1.", 0), 0u) << q.head;
        EXPECT_EQ(q.body, "QVPontraBOrgCode=7\r\n");
        EXPECT_FALSE(q.HasHeader("Proxy-Authorization"));
    }
}

// A proxy that answers 407 whatever it gets: four sends, the last three with the credentials.
TEST_F(WIHTTPClientTest, ProxyAsksForCredentialsAtMostThreeTimes) {
    RawHttpServer proxy([](const RawRequest&) {
        return RawReply{
            .bytes =
                "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                "Content-Length: 0\r\n\r\n"};
    });
    auto client = Client("127.0.0.1:" + std::to_string(proxy.Port()));
    client->ProxyPassword = "wrong-Pass1";
    std::string body = PatternBytes(5000);
    std::string response;
    std::string message =
        MessageOf([&] { client->Post("127.0.0.1", 9, "/receberarquivos", body, false, response); });
    EXPECT_EQ(message, "407 Proxy Authentication Required - Verifique usu\xe1rio/senha do proxy");
    auto sent = proxy.Requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_FALSE(sent[0].HasHeader("Proxy-Authorization"));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].head.rfind("POST http://127.0.0.1:9/receberarquivos HTTP/1.0\r\n", 0), 0u) << i;
        EXPECT_EQ(sent[i].body, body) << i;  // the whole body every time
        if (i > 0) {
            EXPECT_EQ(sent[i].Header("Proxy-Authorization"), "Basic cXZ1c2VyOndyb25nLVBhc3Mx") << i;
        }
    }
}

TEST_F(WIHTTPClientTest, EveryFailureRaisesItsMessage) {
    TestCA ca;
    Broker broker;
    Broker expired(BrokerTls{ca.Expired().certFile, ca.Expired().keyFile});
    Broker untrusted(BrokerTls{ca.Untrusted().certFile, ca.Untrusted().keyFile});
    RefusingPort refusing;
    RawHttpServer resetInUpload(
        [](const RawRequest&) { return RawReply{.bodyLimit = 100000, .reset = true}; });
    RawHttpServer noAnswer([](const RawRequest&) { return RawReply{}; });
    std::promise<void> headersSeen;
    std::shared_future<void> headersSeenFuture = headersSeen.get_future().share();
    RawHttpServer resetInBody([&](const RawRequest&) {
        return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 50000\r\n\r\n" + PatternBytes(3000),
                        .reset = true,
                        .beforeClose = [headersSeenFuture] { headersSeenFuture.wait(); }};
    });
    broker.SetFault("session", "off");
    broker.SetFault("status:/confirmararquivo", "500");
    broker.SetFault("body:/login", "nolength");
    const std::string host = "127.0.0.1";
    auto url = [&](int port, const std::string& path, bool secure = false) {
        return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    };
    const std::string noStatus =
        "N\xe3o foi poss\xedvel obter o HTTP Status Code (HttpQueryInfo, WinInet.dll).";
    const std::string sendFailed = "Erro login: n\xe3o foi poss\xedvel enviar request HTTP para: 127.0.0.1";
    std::string big = PatternBytes(16 << 20);
    struct Case {
        const char* name;
        std::function<void(TWIHTTPClient&)> request;
        std::string message;
        int contentLength = 0;  // what is left of it
    } cases[] = {
        {"refused", [&](TWIHTTPClient& c) { c.Post(url(refusing.Port(), "/login"), "a=1"); }, noStatus},
        {"unresolvable",
         [&](TWIHTTPClient& c) { c.Post("http://" + testsupport::UnresolvableHost + "/login", "a=1"); },
         noStatus},
        {"untrusted certificate",
         [&](TWIHTTPClient& c) { c.Post(url(untrusted.Port(), "/login", true), "a=1"); },
         sendFailed + "\r\nGetLastError=12045\r\nHTTP Status Code=0"},
        {"expired certificate", [&](TWIHTTPClient& c) { c.Post(url(expired.Port(), "/login", true), "a=1"); },
         sendFailed + ". Se a conex\xe3o for HTTPS, verifique se os certificados est\xe3o atualizados. "
                      "\r\nGetLastError=12037\r\nHTTP Status Code=0"},
        {"connection reset while writing",
         [&](TWIHTTPClient& c) { c.Post(url(resetInUpload.Port(), "/receberarquivos"), big); },
         "Erro durante o envio do request para 127.0.0.1"},
        {"no answer", [&](TWIHTTPClient& c) { c.Post(url(noAnswer.Port(), "/login"), "a=1"); },
         "Erro ao finalizar envio do request para 127.0.0.1"},
        {"status not 200", [&](TWIHTTPClient& c) { c.Post(url(broker.Port(), "/confirmararquivo"), "a=1"); },
         "500 Internal Server Error"},
        {"no Content-Length", [&](TWIHTTPClient& c) { c.Post(url(broker.Port(), "/login"), "a=1"); },
         "N\xe3o foi poss\xedvel obter o content-length (HttpQueryInfo, WinInet.dll) ."},
        {"connection reset in the body",
         [&](TWIHTTPClient& c) {
             c.OnAfterRequest = [&](TWIHTTPClient&, internet::HINTERNET) { headersSeen.set_value(); };
             std::string response;
             c.Get(url(resetInBody.Port(), "/pegararquivo"), response);
         },
         "Erro ao obter HTTP/Response. Read error.", 50000},
    };
    internet::SetTrustStore(ca.CaFile());
    broker.AddWaitingFile("f.txt", "12345");
    for (const auto& c : cases) {
        auto client = Client();
        std::string response;
        client->Get(url(broker.Port(), "/pegararquivo?NomeArquivo=f.txt"), response);
        ASSERT_EQ(client->ContentLength, 5);
        std::string message = MessageOf([&] { c.request(*client); });
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(client->ContentLength, c.contentLength) << c.name;
        EXPECT_EQ(message.find(kProxyPassword), std::string::npos) << c.name;
    }
}

TEST_F(WIHTTPClientTest, OnAfterRequestSeesErrorResponsesAndMayEndTheRequest) {
    Broker broker;
    broker.SetFault("session", "off");
    broker.SetFault("status:/enviararquivos", "503");
    broker.AddFault("header:/enviararquivos", "QVPontra2-Motivo: manuten\xe7\xe3o ");
    auto client = Client();
    int calls = 0;
    std::string reason;
    client->OnAfterRequest = [&](TWIHTTPClient& sender, internet::HINTERNET request) {
        ++calls;
        reason = sender.GetHeader(request, "QVPONTRA2-MOTIVO");
    };
    EXPECT_EQ(MessageOf([&] { client->Post(broker.Url() + "/enviararquivos", ""); }),
              "503 Service Unavailable");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reason, "manuten\xe7\xe3o");

    broker.ClearFaults();
    broker.SetFault("session", "off");
    client->OnAfterRequest = [](TWIHTTPClient&, internet::HINTERNET) {
        throw Exception("Erro ao obter total de arquivos a baixar");
    };
    EXPECT_EQ(MessageOf([&] { client->Post(broker.Url() + "/enviararquivos", ""); }),
              "Erro ao obter total de arquivos a baixar");
    EXPECT_EQ(client->ContentLength, 0);
    client->OnAfterRequest = nullptr;
    client->Post(broker.Url() + "/enviararquivos", "");
    EXPECT_EQ(broker.Requests().size(), 3u);  // the request the handler ended had gone out
}

TEST_F(WIHTTPClientTest, GetHeaderReadsTheFirstOfANameOrNothing) {
    Broker broker;
    broker.SetFault("session", "off");
    broker.SetFault("conf", "suffix: ");
    broker.AddFault("header:/receberarquivos", "X-Dup: um");
    broker.AddFault("header:/receberarquivos", "x-dup: dois");
    broker.AddFault("header:/receberarquivos", "X-Fits: " + std::string(4998, 'a'));
    broker.AddFault("header:/receberarquivos", "X-Too-Long: " + std::string(4999, 'b'));
    auto client = Client();
    std::vector<std::string> values;
    client->OnAfterRequest = [&](TWIHTTPClient& sender, internet::HINTERNET request) {
        for (const char* name : {"QVPontra2-Conf", "x-DUP", "X-Fits", "X-Too-Long", "X-Absent"})
            values.push_back(sender.GetHeader(request, name));
    };
    client->Post(broker.Url() + "/receberarquivos", Multipart("lote.txt", "abc"));
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0], "lote");  // sent with a trailing blank
    EXPECT_EQ(values[1], "um");
    EXPECT_EQ(values[2], std::string(4998, 'a'));
    EXPECT_EQ(values[3], "");
    EXPECT_EQ(values[4], "");
}

// A reply that trickles under the stall rule (shrunk here) fails the request with the rule's text,
// the words of the other transport: an upload or a list waiting for its headers, a download in
// its body.
TEST_F(WIHTTPClientTest, ATricklingReplyFailsWithTheStallRulesText) {
    SetStallLimits(1, 100);
    const std::string rule = StallText(StallLimits());
    const std::string inHeaders = "HTTP/1.0 200 OK\r\nX-Slow: ";
    struct Case {
        const char* name;
        std::string head;  // at once; then a byte every 100 ms for a minute
        uint32_t maxResponseHeaderSize;
        std::string message;
    } cases[] = {
        {"an upload", inHeaders, 0, "Erro ao finalizar envio do request para 127.0.0.1: " + rule},
        {"a list", inHeaders, 64 << 20, "Erro ao finalizar envio do request para 127.0.0.1: " + rule},
        {"a download", "HTTP/1.0 200 OK\r\nContent-Length: 600\r\n\r\n", 0,
         "Erro ao obter HTTP/Response. Read error. " + rule},
    };
    testsupport::Deadline deadline(50, "the trickling replies");  // each should fail within seconds
    for (const auto& c : cases) {
        RawHttpServer server([&](const RawRequest&) {
            return RawReply{.bytes = c.head, .more = testsupport::Trickle(std::string(600, 't'), 100)};
        });
        auto client = Client();
        client->MaxResponseHeaderSize = c.maxResponseHeaderSize;
        EXPECT_EQ(MessageOf([&] {
                      client->Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/receberarquivos", "a=1");
                  }),
                  c.message)
            << c.name;
    }
    SetStallLimits(120, 1);
}

TEST_F(WIHTTPClientTest, ShortBodyComesBackAsReceived) {
    Broker broker;
    broker.SetFault("session", "off");
    broker.SetFault("body:/pegararquivo", "short");
    broker.AddWaitingFile("f.bin", PatternBytes(10000));
    auto client = Client();
    std::string response;
    client->Get(broker.Url() + "/pegararquivo?NomeArquivo=f.bin", response);
    EXPECT_EQ(client->ContentLength, 10000);
    EXPECT_EQ(response, PatternBytes(5000));  // the caller compares the lengths
}

}  // namespace
