// The Internet-API layer against real peers: the stand-in broker (HTTP and HTTPS), tinyproxy,
// and a bare server for broken exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/internet/Internet.h"
#include "platform/net/StallRule.h"
#include "support/Broker.h"
#include "support/NetTest.h"
#include "support/RawHttpServer.h"
#include "support/TestCA.h"
#include "support/Tinyproxy.h"

using namespace internet;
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

// How InternetOpen is to reach the peer. The default goes direct with an empty proxy string, and
// the tests give an address only together with INTERNET_OPEN_TYPE_PROXY.
struct Access {
    DWORD type = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxy;
};

// The three handles of one request, closed in order at the end.
class Req {
public:
    // Opens the session, then the connection from it, then the request from that, with no check in
    // between. A handle that failed to open shows up only as a failing call later. The agent
    // string and HTTP/1.0 are what the first test expects to find in the recorded request line and
    // headers.
    Req(const std::string& host, int port, const std::string& verb, const std::string& target,
        bool secure = false, Access access = {}) {
        session_ = InternetOpen("QVTest/1.0", access.type, access.proxy, 0);
        connect_ = InternetConnect(session_, host, static_cast<uint16_t>(port), INTERNET_SERVICE_HTTP, 0);
        // INTERNET_FLAG_RELOAD goes on every request. The secure flag is added only for HTTPS,
        // which the broker and the proxy tests switch on per case.
        request_ = HttpOpenRequest(connect_, verb, target, "HTTP/1.0",
                                   INTERNET_FLAG_RELOAD | (secure ? INTERNET_FLAG_SECURE : 0));
    }
    // Closes in the reverse order of opening, so each child goes before the handle it came from.
    ~Req() {
        InternetCloseHandle(request_);
        InternetCloseHandle(connect_);
        InternetCloseHandle(session_);
    }
    HINTERNET Handle() const { return request_; }

    // Announces the body length before any byte is written. The server's Content-Length comes from
    // this total, so 13 here and 13 written bytes give "13" in the first test. Writing more or
    // less than this is refused, as the last broken-exchange case shows.
    bool Send(size_t total) {
        INTERNET_BUFFERS b;
        b.dwBufferTotal = static_cast<DWORD>(total);
        return HttpSendRequestEx(request_, &b, HSR_INITIATE);
    }
    // Splits the data into writes of at most piece bytes. With 5000 bytes and the default 2048,
    // that is 2048, 2048 and 904. It stops at the first failed write and leaves that call's last
    // error for the caller to read. An empty string writes nothing.
    bool Write(const std::string& data, size_t piece = 2048) {
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            DWORD n = static_cast<DWORD>(std::min(piece, data.size() - pos)), written = 0;
            if (!InternetWriteFile(request_, data.data() + pos, n, &written)) return false;
            EXPECT_EQ(written, n);
        }
        return true;
    }
    // Send, write, end: false at the first step that fails.
    bool Exchange(const std::string& body = "") {
        // The && chain stops at the first false step, so GetLastError afterwards belongs to the
        // step that failed. With the default empty body this is Send(0), no writes, then the end.
        return Send(body.size()) && Write(body) && HttpEndRequest(request_);
    }

    // HTTP_QUERY_FLAG_NUMBER asks for the value as a DWORD instead of text. A failed query gives
    // nullopt and leaves the last error set, which several tests check right after.
    std::optional<DWORD> Number(DWORD level) {
        DWORD v = 0, len = sizeof v;
        if (!HttpQueryInfo(request_, level | HTTP_QUERY_FLAG_NUMBER, &v, &len, nullptr)) return std::nullopt;
        return v;
    }
    // For HTTP_QUERY_CUSTOM the same buffer carries the header name in and the value out, so the
    // name is copied in first. It is cut to 255 bytes so the zero after it survives. The index is
    // passed through so a caller can walk repeated headers.
    std::optional<std::string> Text(DWORD level, const std::string& name = "", DWORD* index = nullptr) {
        char buf[256] = {};
        name.copy(buf, sizeof buf - 1);
        DWORD len = sizeof buf;
        if (!HttpQueryInfo(request_, level, buf, &len, index)) return std::nullopt;
        // On success the reported length must be the value's length without its terminating zero.
        EXPECT_EQ(len, std::string(buf).size());
        return std::string(buf);
    }
    // -1 means no status could be read at all. 0 means the query succeeded but no answer arrived,
    // and the failure tests tell these two apart.
    int Status() { return static_cast<int>(Number(HTTP_QUERY_STATUS_CODE).value_or(-1)); }
    // The whole body read in pieces; nullopt when a read failed (the bytes so far in *partial).
    std::optional<std::string> ReadAll(DWORD piece = 1000, std::string* partial = nullptr) {
        std::string body;
        std::vector<char> buf(piece);
        for (;;) {
            DWORD n = 0;
            if (!InternetReadFile(request_, buf.data(), piece, &n)) {
                if (partial) *partial = body;
                return std::nullopt;
            }
            if (n == 0) return body;
            body.append(buf.data(), n);
        }
    }

private:
    // All three start null and are set only by the constructor.
    HINTERNET session_ = nullptr, connect_ = nullptr, request_ = nullptr;
};

// Header names only, as a set, so a repeated name counts once and order does not matter. The
// comparison is case-sensitive.
std::set<std::string> HeaderNames(const testsupport::RecordedRequest& r) {
    std::set<std::string> names;
    for (auto& [n, v] : r.headers) names.insert(n);
    return names;
}

class InternetTest : public ::testing::Test {
protected:
    // Ending the browser session drops session cookies, so a login in one test cannot carry into
    // the next. The empty trust store means the system's own store, which the certificate case
    // relies on to reject the test CA.
    void SetUp() override {
        InternetSetOption(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
        SetTrustStore("");
    }
    // Resets again so a test's CA file does not stay in force after it.
    void TearDown() override { SetTrustStore(""); }
};

// With the session check off, the broker answers without a prior login. Without this it would
// answer 403, as the cookie test shows.
TEST_F(InternetTest, RequestCarriesOnlyHostUserAgentAndContentLength) {
    Broker broker;
    broker.SetFault("session", "off");
    {
        Req post("127.0.0.1", broker.Port(), "POST", "/enviararquivos");
        ASSERT_TRUE(post.Send(13));
        // A piece size of 1 makes thirteen separate writes, and the broker must still see the 13
        // bytes as one body.
        ASSERT_TRUE(post.Write("QVPontra=1&b=", 1));  // one byte at a time
        ASSERT_TRUE(HttpEndRequest(post.Handle()));
        EXPECT_EQ(post.Status(), 200);
    }
    {
        Req get("127.0.0.1", broker.Port(), "GET", "/pegararquivo?NomeArquivo=none");
        ASSERT_TRUE(get.Exchange());
        EXPECT_EQ(get.Status(), 404);
    }
    {
        Req empty("127.0.0.1", broker.Port(), "POST", "/confirmararquivo");
        ASSERT_TRUE(empty.Exchange());
    }
    // Requests in the order they reached the broker: the POST, the GET, then the empty POST.
    auto record = broker.Requests();
    ASSERT_EQ(record.size(), 3u);
    for (auto& r : record) EXPECT_EQ(r.version, "HTTP/1.0") << r.target;
    // Exactly these three headers, with nothing else such as Accept or Connection added.
    EXPECT_EQ(HeaderNames(record[0]), (std::set<std::string>{"Content-Length", "Host", "User-Agent"}));
    EXPECT_EQ(record[0].Header("User-Agent"), "QVTest/1.0");
    EXPECT_EQ(record[0].Header("Host"), "127.0.0.1:" + std::to_string(broker.Port()));
    EXPECT_EQ(record[0].Header("Content-Length"), "13");
    EXPECT_EQ(record[0].body, "QVPontra=1&b=");
    EXPECT_EQ(record[1].target, "/pegararquivo?NomeArquivo=none");
    // A GET with no announced body sends no Content-Length. An empty POST sends "0", as the next
    // check shows.
    EXPECT_EQ(HeaderNames(record[1]), (std::set<std::string>{"Host", "User-Agent"}));
    EXPECT_EQ(record[2].Header("Content-Length"), "0");
    EXPECT_EQ(record[2].bodySize, 0);
}

TEST_F(InternetTest, ResponseIsReadableUntilTheRequestIsClosed) {
    Broker broker;
    broker.SetFault("session", "off");
    // Contains NUL bytes, so the body must travel as binary. A read that stopped at the first zero
    // would fail the comparison.
    std::string content = PatternBytes(100000);  // NUL bytes included
    broker.AddWaitingFile("data.bin", content);
    broker.AddFault("header:/pegararquivo", "X-Twice: first ");
    broker.AddFault("header:/pegararquivo", "x-twice: second");
    Req get("127.0.0.1", broker.Port(), "GET", "/pegararquivo?NomeArquivo=data.bin");
    ASSERT_TRUE(get.Exchange());
    EXPECT_EQ(get.Status(), 200);
    EXPECT_EQ(get.Text(HTTP_QUERY_STATUS_TEXT), "OK");
    EXPECT_EQ(get.Number(HTTP_QUERY_CONTENT_LENGTH), 100000u);
    EXPECT_EQ(get.Text(HTTP_QUERY_CONTENT_LENGTH), "100000");
    // The first of a name, names without regard to case; the index walks the others.
    EXPECT_EQ(get.Text(HTTP_QUERY_CUSTOM, "X-TWICE"), "first");
    // Index 1 asks for the second occurrence. On success the index moves to 2, and asking with 2
    // finds nothing.
    DWORD index = 1;
    EXPECT_EQ(get.Text(HTTP_QUERY_CUSTOM, "x-twice", &index), "second");
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(get.Text(HTTP_QUERY_CUSTOM, "x-twice", &index), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    EXPECT_EQ(get.Text(HTTP_QUERY_CUSTOM, "X-Absent"), std::nullopt);
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    // Number leaves a zeroed DWORD as the buffer, so the custom query has an empty name and must
    // fail.
    EXPECT_EQ(get.Number(HTTP_QUERY_CUSTOM | 0), std::nullopt);  // no name given

    // Holds the name in and is too small for the value out. The call fails and puts the needed
    // size, with its zero, in len: "first" is 5 bytes plus 1, so 6.
    char small[8] = "X-Twice";
    DWORD len = 5;  // "first" needs 6 with its zero
    EXPECT_FALSE(HttpQueryInfo(get.Handle(), HTTP_QUERY_CUSTOM, small, &len, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, 6u);

    // Reads of 777 bytes: 128 full reads make 99456 bytes, a read of 544 finishes the 100000, and
    // a zero read ends the loop.
    EXPECT_EQ(get.ReadAll(777), content);
    EXPECT_EQ(get.ReadAll(), "");                                // stays at the end
    EXPECT_EQ(get.Text(HTTP_QUERY_CUSTOM, "x-twice"), "first");  // still there after the body
}

TEST_F(InternetTest, SessionCookiesGoWithTheLaterRequestsOfTheProcess) {
    // The session check stays on here, so the broker needs the login's cookie before it will list.
    Broker broker;
    {
        Req login("127.0.0.1", broker.Port(), "POST", "/login");
        ASSERT_TRUE(login.Exchange("Login=ana&Senha=AB&Tipo=Service&Versao=v1"));
        ASSERT_EQ(login.Status(), 200);
    }
    {
        Req list("127.0.0.1", broker.Port(), "POST", "/enviararquivos");
        ASSERT_TRUE(list.Exchange());
        EXPECT_EQ(list.Status(), 200);
    }
    // Drops the session cookie mid-test. The third request then goes without it and the broker
    // refuses it with 403.
    InternetSetOption(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    {
        Req list("127.0.0.1", broker.Port(), "POST", "/enviararquivos");
        ASSERT_TRUE(list.Exchange());
        EXPECT_EQ(list.Status(), 403);
    }
    auto record = broker.Requests();
    ASSERT_EQ(record.size(), 3u);
    std::string cookie = record[0].ResponseHeader("Set-Cookie");
    ASSERT_FALSE(cookie.empty());
    // Only the name=value part before the first ';' goes back. The cookie's attributes do not.
    EXPECT_EQ(record[1].Header("Cookie"), cookie.substr(0, cookie.find(';')));
    EXPECT_FALSE(record[2].HasHeader("Cookie"));
}

TEST_F(InternetTest, AccessTypeDecidesWhetherTheProxyIsUsed) {
    Broker broker;
    broker.SetFault("session", "off");
    Tinyproxy proxy;
    std::string proxyUrl = "http://" + proxy.Address();
    struct Case {
        const char* name;
        Access access;
        const char* noProxy;
        bool viaProxy;
    } cases[] = {
        {"direct ignores the environment", {INTERNET_OPEN_TYPE_DIRECT, ""}, nullptr, false},
        {"system settings use http_proxy", {INTERNET_OPEN_TYPE_PRECONFIG, ""}, nullptr, true},
        {"system settings honour no_proxy", {INTERNET_OPEN_TYPE_PRECONFIG, ""}, "127.0.0.1", false},
        {"explicit proxy", {INTERNET_OPEN_TYPE_PROXY, proxy.Address()}, nullptr, true},
        {"explicit proxy has no bypass list", {INTERNET_OPEN_TYPE_PROXY, proxy.Address()}, "127.0.0.1", true},
    };
    // Only lower-case http_proxy names the proxy. The upper-case and all_proxy spellings, and
    // NO_PROXY, get nullptr, so the environment of the machine running the tests cannot decide the
    // route.
    ScopedEnv http("http_proxy", proxyUrl.c_str());
    ScopedEnv upper("HTTP_PROXY", nullptr);
    ScopedEnv all("ALL_PROXY", nullptr);
    ScopedEnv allLower("all_proxy", nullptr);
    ScopedEnv noUpper("NO_PROXY", nullptr);
    for (const auto& c : cases) {
        // Set per case inside the loop, so each case sees its own no_proxy value or none at all.
        ScopedEnv noProxy("no_proxy", c.noProxy);
        // The proxy's count is cumulative, so the difference from before isolates this one
        // request.
        size_t before = proxy.RequestCount();
        Req r("127.0.0.1", broker.Port(), "POST", "/enviararquivos", false, c.access);
        ASSERT_TRUE(r.Exchange("a=1")) << c.name;
        EXPECT_EQ(r.Status(), 200) << c.name;
        EXPECT_EQ(proxy.RequestCount() - before, c.viaProxy ? 1u : 0u) << c.name;
    }
    // Every case reaches the broker, whether directly or through the proxy.
    EXPECT_EQ(broker.Requests().size(), std::size(cases));
}

TEST_F(InternetTest, ProxyCredentialsSetAfterA407GoWithTheNextSend) {
    TestCA ca;
    // The broker's certificate is issued by the test CA, so HTTPS through the proxy's tunnel
    // verifies only against this file.
    SetTrustStore(ca.CaFile());
    Tinyproxy proxy("qvuser", "pr0xy-pass");
    for (bool secure : {false, true}) {
        Broker broker = secure ? Broker(BrokerTls{ca.Server().certFile, ca.Server().keyFile}) : Broker();
        broker.SetFault("session", "off");
        Req r("127.0.0.1", broker.Port(), "POST", "/enviararquivos", secure,
              {INTERNET_OPEN_TYPE_PROXY, proxy.Address()});
        ASSERT_TRUE(r.Exchange("a=1")) << secure;
        // The 407 is the proxy's own answer, sent before the broker is reached. For HTTPS it comes
        // in answer to the tunnel request, yet its status and text are still readable on the
        // request handle.
        EXPECT_EQ(r.Status(), 407) << secure;
        EXPECT_EQ(r.Text(HTTP_QUERY_STATUS_TEXT), "Proxy Authentication Required") << secure;
        std::string user = "qvuser", password = "pr0xy-pass";
        // Set on the request handle after the 407. The same handle is then sent again and must
        // carry the credentials this time.
        ASSERT_TRUE(InternetSetOption(r.Handle(), INTERNET_OPTION_PROXY_USERNAME, user.data(), user.size()));
        ASSERT_TRUE(
            InternetSetOption(r.Handle(), INTERNET_OPTION_PROXY_PASSWORD, password.data(), password.size()));
        ASSERT_TRUE(r.Exchange("a=1")) << secure;
        EXPECT_EQ(r.Status(), 200) << secure;
        EXPECT_EQ(r.ReadAll(), "OK") << secure;
        auto record = broker.Requests();
        // The refused first attempt never reached the broker, so only the retry is recorded. The
        // proxy credentials do not travel on to it either.
        ASSERT_EQ(record.size(), 1u) << secure;
        EXPECT_EQ(record[0].body, "a=1");
        EXPECT_FALSE(record[0].HasHeader("Proxy-Authorization"));
    }
}

// Credentials written in the proxy's URL, encoded as URLs encode them, go with the first send of
// every request, plain or through the tunnel, on libcurl's reading and on the layer's own.
TEST_F(InternetTest, CredentialsInTheProxysUrlGoWithEveryRequest) {
    TestCA ca;
    SetTrustStore(ca.CaFile());
    Tinyproxy proxy("qvuser", "pr0xy-pass");
    // The user and password are percent-encoded in the URL. The proxy accepts them only if they
    // are decoded back before they are sent.
    const std::string proxyUrl = "http://qv%75ser:pr0xy%2Dpass@" + proxy.Address();
    ScopedEnv http("http_proxy", proxyUrl.c_str());
    ScopedEnv https("https_proxy", proxyUrl.c_str());
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv noUpper("NO_PROXY", nullptr);
    for (bool secure : {false, true}) {
        Broker broker = secure ? Broker(BrokerTls{ca.Server().certFile, ca.Server().keyFile}) : Broker();
        broker.SetFault("session", "off");
        // A limit of 0 leaves the header block to libcurl's reader, while a nonzero limit makes
        // the layer read it itself. Both readers must pass the URL's credentials.
        for (DWORD limit : {DWORD{0}, DWORD{64} << 20}) {
            SCOPED_TRACE(std::string(secure ? "https" : "http") + (limit ? ", the layer's reader" : ""));
            // PRECONFIG takes the proxy from the environment: http_proxy for plain requests and
            // https_proxy for the tunnel.
            Req r("127.0.0.1", broker.Port(), "POST", "/enviararquivos", secure, {INTERNET_OPEN_TYPE_PRECONFIG, ""});
            ASSERT_TRUE(InternetSetOption(r.Handle(), INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE, &limit, sizeof limit));
            ASSERT_TRUE(r.Exchange("a=1"));
            EXPECT_EQ(r.Status(), 200);
            EXPECT_EQ(r.ReadAll(), "OK");
        }
        // One request per limit reaches each broker.
        EXPECT_EQ(broker.Requests().size(), 2u);
    }
}

TEST_F(InternetTest, FailedSendLeavesItsErrorCode) {
    TestCA ca;
    Broker trusted(BrokerTls{ca.Server().certFile, ca.Server().keyFile});
    Broker expired(BrokerTls{ca.Expired().certFile, ca.Expired().keyFile});
    Broker untrusted(BrokerTls{ca.Untrusted().certFile, ca.Untrusted().keyFile});
    RefusingPort refusing;
    struct Case {
        const char* name;
        std::string host;
        int port;
        bool secure;
        std::string caFile;
        Access access;
        DWORD error;
        // 0 means the connection was made but the TLS check failed, so a status query succeeds
        // with 0. -1 means no status could be read at all.
        int status;  // -1: no status readable
    } cases[] = {
        {"refused", "127.0.0.1", refusing.Port(), false, "", {}, ERROR_INTERNET_CANNOT_CONNECT, -1},
        {"unresolvable",
         testsupport::UnresolvableHost.c_str(),
         80,
         false,
         "",
         {},
         ERROR_INTERNET_NAME_NOT_RESOLVED,
         -1},
        {"proxy refused",
         "127.0.0.1",
         trusted.Port(),
         false,
         "",
         {INTERNET_OPEN_TYPE_PROXY, "127.0.0.1:" + std::to_string(refusing.Port())},
         ERROR_INTERNET_CANNOT_CONNECT,
         -1},
        {"untrusted certificate",
         "127.0.0.1",
         untrusted.Port(),
         true,
         ca.CaFile(),
         {},
         ERROR_INTERNET_INVALID_CA,
         0},
        {"expired certificate",
         "127.0.0.1",
         expired.Port(),
         true,
         ca.CaFile(),
         {},
         ERROR_INTERNET_SEC_CERT_DATE_INVALID,
         0},
        {"test CA not in the system's store",
         "127.0.0.1",
         trusted.Port(),
         true,
         "",
         {},
         ERROR_INTERNET_INVALID_CA,
         0},
    };
    for (const auto& c : cases) {
        // Set before the handles are opened for each case. An empty file means the system's store,
        // which does not hold the test CA.
        SetTrustStore(c.caFile);
        Req r(c.host, c.port, "GET", "/login", c.secure, c.access);
        // Cleared so that an error left by the previous case cannot pass as this one's.
        SetLastError(0);
        EXPECT_FALSE(r.Send(0)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(r.Status(), c.status) << c.name;
        if (c.status == -1) {
            // The status query that returned -1 leaves its own error code, replacing the send's.
            EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND) << c.name;
        }
    }
    // The same trusted broker answers once its CA is trusted. So the last case failed because of
    // the trust store and not because of the broker.
    SetTrustStore(ca.CaFile());
    Req ok("127.0.0.1", trusted.Port(), "POST", "/login", true);
    ASSERT_TRUE(ok.Exchange("Login=a"));
    EXPECT_EQ(ok.Status(), 200);
}

TEST_F(InternetTest, BrokenExchangesFailTheStepWhereTheyBreak) {
    const std::string okReply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    {
        // Reset after the first part of the body: the rest cannot go out.
        RawHttpServer server([](const RawRequest&) { return RawReply{.bodyLimit = 100000, .reset = true}; });
        Req r("127.0.0.1", server.Port(), "POST", "/x");
        // At 16 MB the body is far larger than the 100000 bytes the server reads before resetting,
        // so writes are still going out when the reset arrives. Whether the write sees an abort or
        // a reset depends on timing, hence the two accepted codes.
        std::string body = PatternBytes(16 << 20);
        ASSERT_TRUE(r.Send(body.size()));
        EXPECT_FALSE(r.Write(body));
        EXPECT_TRUE(GetLastError() == ERROR_INTERNET_CONNECTION_ABORTED ||
                    GetLastError() == ERROR_INTERNET_CONNECTION_RESET)
            << GetLastError();
    }
    {
        // The body is read, but no answer comes.
        RawHttpServer server([](const RawRequest&) { return RawReply{}; });
        Req r("127.0.0.1", server.Port(), "POST", "/x");
        ASSERT_TRUE(r.Send(3));
        ASSERT_TRUE(r.Write("abc"));
        // The server reads the whole body and closes without a reply, so the failure comes only at
        // the end of the request.
        EXPECT_FALSE(HttpEndRequest(r.Handle()));
        EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
        EXPECT_EQ(r.Status(), 0);
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].body, "abc");
    }
    {
        // The connection ends cleanly before the announced length: a short body, no failure.
        RawHttpServer server([](const RawRequest&) {
            return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"};
        });
        Req r("127.0.0.1", server.Port(), "GET", "/x");
        ASSERT_TRUE(r.Exchange());
        // Content-Length still reports the announced 10, even though only 3 bytes arrive before
        // the clean close.
        EXPECT_EQ(r.Number(HTTP_QUERY_CONTENT_LENGTH), 10u);
        EXPECT_EQ(r.ReadAll(), "abc");
    }
    {
        // The connection is reset in the middle of the body.
        std::promise<void> headersRead;
        auto headersReadFuture = headersRead.get_future().share();
        RawHttpServer server([&](const RawRequest&) {
            return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + PatternBytes(1000),
                            .reset = true,
                            .beforeClose = [headersReadFuture] { headersReadFuture.wait(); }};
        });
        Req r("127.0.0.1", server.Port(), "GET", "/x");
        ASSERT_TRUE(r.Exchange());
        headersRead.set_value();
        std::string partial;
        EXPECT_EQ(r.ReadAll(1000, &partial), std::nullopt);
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_RESET);
        // At most the 1000 bytes that were sent before the reset. How many of them were read first
        // depends on timing.
        EXPECT_LE(partial.size(), 1000u);
    }
    {
        // An answer before the body was read stands; the rest of the body is dropped.
        RawHttpServer server([](const RawRequest&) {
            return RawReply{.bytes = "HTTP/1.0 413 Too Large\r\nContent-Length: 4\r\n\r\nbig!",
                            .readBody = false};
        });
        Req r("127.0.0.1", server.Port(), "POST", "/x");
        // The server answers 413 without reading the 4 MB body. Sending still succeeds and the
        // early answer is kept.
        ASSERT_TRUE(r.Exchange(PatternBytes(4 << 20)));
        EXPECT_EQ(r.Status(), 413);
        EXPECT_EQ(r.Text(HTTP_QUERY_STATUS_TEXT), "Too Large");
        EXPECT_EQ(r.ReadAll(), "big!");
    }
    {
        RawHttpServer server([&](const RawRequest&) { return RawReply{.bytes = okReply}; });
        Req r("127.0.0.1", server.Port(), "POST", "/x");
        ASSERT_TRUE(r.Send(4));
        DWORD n = 0;
        // Five bytes against four announced are refused whole. Writing three afterwards is still
        // accepted, so the refused write counted for nothing.
        EXPECT_FALSE(InternetWriteFile(r.Handle(), "abcde", 5, &n));  // more than announced
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        ASSERT_TRUE(r.Write("abc"));
        // Three of the four announced bytes were written, so ending the request is refused.
        EXPECT_FALSE(HttpEndRequest(r.Handle()));  // one byte short
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    }
}

// Once connected, a wait in which no byte moves for the receive time-out (shrunk here) fails
// with the time-out's code; a peer that is slow but keeps sending is waited for.
TEST_F(InternetTest, StalledPeerFailsAfterTheReceiveTimeout) {
    // Kept so the shared receive time-out can be put back at the end for the later tests.
    const long saved = ReceiveTimeout();
    // Shrunk so the silent cases fail fast, while a byte every 100 ms in the later cases still
    // arrives inside each wait.
    SetReceiveTimeout(300);
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        // The request is read, no answer comes.
        RawHttpServer server(
            [&](const RawRequest&) { return RawReply{.beforeClose = [released] { released.wait(); }}; });
        Req r("127.0.0.1", server.Port(), "POST", "/x");
        EXPECT_FALSE(r.Exchange("abc"));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        EXPECT_EQ(r.Status(), 0);
        // Lets the server's handler finish waiting before the server goes out of scope at the end
        // of the block.
        release.set_value();
    }
    {
        // Half the body, then nothing.
        std::promise<void> done;
        auto doneFuture = done.get_future().share();
        RawHttpServer server([&](const RawRequest&) {
            return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n" + PatternBytes(1000),
                            .beforeClose = [doneFuture] { doneFuture.wait(); }};
        });
        Req r("127.0.0.1", server.Port(), "GET", "/x");
        ASSERT_TRUE(r.Exchange());
        std::string partial;
        EXPECT_EQ(r.ReadAll(1000, &partial), std::nullopt);
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        // Exactly the 1000 bytes that came before the silence, with nothing lost.
        EXPECT_EQ(partial, PatternBytes(1000));
        done.set_value();
    }
    for (DWORD limit : {DWORD{0}, DWORD{64} << 20}) {
        // A header line that takes three seconds to come, a byte every 100 ms, on libcurl's
        // reading and the layer's own: it moves all the time.
        RawHttpServer server([&](const RawRequest&) {
            // The trickled part is 36 bytes, one every 100 ms, so the header block takes about 3.6
            // seconds to arrive. No single gap reaches the time-out.
            return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n",
                            .more = testsupport::Trickle("X-Slow: " + std::string(22, 's') + "\r\n\r\nok", 100)};
        });
        Req r("127.0.0.1", server.Port(), "GET", "/x");
        ASSERT_TRUE(InternetSetOption(r.Handle(), INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE, &limit, sizeof limit));
        ASSERT_TRUE(r.Exchange()) << limit << " " << GetLastError();
        EXPECT_EQ(r.Text(HTTP_QUERY_CUSTOM, "X-Slow"), std::string(22, 's')) << limit;
        EXPECT_EQ(r.ReadAll(), "ok") << limit;
    }
    {
        // One byte every 100 ms for two seconds: each receive gets its byte in time.
        Broker broker;
        broker.SetFault("session", "off");
        // Twenty bytes at one per 100 ms take about two seconds in all, yet no single receive
        // waits longer than 100 ms.
        broker.SetFault("body:/pegararquivo", "trickle:100");
        broker.AddWaitingFile("f", std::string(20, 't'));
        Req r("127.0.0.1", broker.Port(), "GET", "/pegararquivo?NomeArquivo=f");
        ASSERT_TRUE(r.Exchange());
        EXPECT_EQ(r.ReadAll(), std::string(20, 't'));
    }
    // Restores the value saved at the start.
    SetReceiveTimeout(saved);
}

// A peer that keeps sending, but under the stall rule (shrunk here to 100 bytes a second over a
// second), fails the call that waits on it with the rule's code while the receive time-out has
// long to go: in the header block or in the body, on libcurl's reading and on the layer's own
// (a list's), over many reads that each get their byte.
TEST_F(InternetTest, TricklingPeerFailsByTheStallRule) {
    // Set to 1 and 100 here. The trickle below brings 10 bytes a second, far under 100, while a
    // byte every 100 ms keeps each receive inside its time-out, so only the stall rule can end the
    // wait.
    SetStallLimits(1, 100);
    struct Case {
        const char* name;
        std::string head;  // at once; then a byte every 100 ms for a minute
        bool inBody;
    } cases[] = {
        {"in the header block", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nX-Slow: ", false},
        {"in the body", "HTTP/1.0 200 OK\r\nContent-Length: 600\r\n\r\n", true},
    };
    // All four runs together must end within the deadline. Waiting for the whole trickle would
    // take a minute each.
    testsupport::Deadline deadline(50, "the trickling peer's cases");  // each should fail within seconds
    for (const auto& c : cases) {
        for (DWORD limit : {DWORD{0}, DWORD{64} << 20}) {
            SCOPED_TRACE(std::string(c.name) + (limit ? ", the layer's reader" : ""));
            RawHttpServer server([&](const RawRequest&) {
                // In the body case the 600 trickled bytes match the announced Content-Length, so
                // only their slowness can fail the read.
                return RawReply{.bytes = c.head, .more = testsupport::Trickle(std::string(600, 't'), 100)};
            });
            Req r("127.0.0.1", server.Port(), "POST", "/receberarquivos");
            ASSERT_TRUE(InternetSetOption(r.Handle(), INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE, &limit, sizeof limit));
            // A stall in the header block fails the exchange itself. In the body case the exchange
            // succeeds and only the read fails.
            EXPECT_EQ(r.Exchange("QVPontraBOrgCode=7\r\n"), c.inBody);
            if (c.inBody) {
                EXPECT_EQ(r.ReadAll(1000), std::nullopt);
            }
            EXPECT_EQ(GetLastError(), ERROR_INTERNET_TOO_SLOW);
        }
    }
    // Set back to 120 and 1 so the later tests run under those limits.
    SetStallLimits(120, 1);
}

TEST_F(InternetTest, AHeaderBlockBeyondLibcurlsLimitIsReadUpToTheRequestsLimit) {
    // Some 1.2 MB of headers, four times libcurl's own limit.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n" + testsupport::ListHeaderLines(25000) +
                              "QVPontra2-TotalArquivos: 25000\r\n\r\nok";
    RawHttpServer server([&](const RawRequest&) { return RawReply{.bytes = reply}; });
    struct Case {
        const char* name;
        DWORD limit;
        bool read;
    } cases[] = {
        {"libcurl's own limit", 0, false},
        {"a limit above the block", 4 << 20, true},
        {"a limit below the block", 1 << 20, false},
    };
    for (const auto& c : cases) {
        Req r("127.0.0.1", server.Port(), "POST", "/enviararquivos?a=1");
        if (c.limit) {
            ASSERT_TRUE(
                InternetSetOption(r.Handle(), INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE, &c.limit, sizeof c.limit));
        }
        EXPECT_EQ(r.Exchange("QVPontraBOrgCode=7\r\n"), c.read) << c.name;
        if (!c.read) {
            if (c.limit) {
                EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_SIZE_OVERFLOW) << c.name;
            }
            continue;
        }
        EXPECT_EQ(r.Status(), 200);
        EXPECT_EQ(r.Text(HTTP_QUERY_STATUS_TEXT), "OK");
        // Asked in lower case, so this also shows that the lookup ignores case across the big
        // block.
        EXPECT_EQ(r.Text(HTTP_QUERY_CUSTOM, "qvpontra2-arquivo25000"), "12_pedido_000000025000.txt");
        EXPECT_EQ(r.Text(HTTP_QUERY_CUSTOM, "QVPontra2-TotalArquivos"), "25000");
        EXPECT_EQ(r.Number(HTTP_QUERY_CONTENT_LENGTH), 2u);
        EXPECT_EQ(r.ReadAll(), "ok");
    }
    // The layer's request is the one libcurl writes: the same line, headers and body.
    auto requests = server.Requests();
    // All three cases sent their request, including the two whose answers were refused.
    ASSERT_EQ(requests.size(), 3u);
    for (const RawRequest& q : requests) {
        EXPECT_EQ(q.head.substr(0, q.head.find("\r\n")), "POST /enviararquivos?a=1 HTTP/1.0");
        EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
        EXPECT_EQ(q.Header("User-Agent"), "QVTest/1.0");
        EXPECT_EQ(q.Header("Content-Length"), "20");
        // Four line ends: the request line and the three headers, with no other header added. The
        // body's 20 bytes match the Content-Length above.
        EXPECT_EQ(std::count(q.head.begin(), q.head.end(), '\n'), 4) << q.head;  // nothing else
        EXPECT_EQ(q.body, "QVPontraBOrgCode=7\r\n");
    }
}

// The reader of a large header block takes its body by chunks of any size (sizes in hex) or by
// Content-Length, ending at the body even when the server keeps the connection open.
TEST_F(InternetTest, TheLayersOwnReaderEndsEachBodyWhereItsFramingSays) {
    const std::string a = PatternBytes(26), b = PatternBytes(300).substr(100, 16);
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
    } cases[] = {
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + a + "\r\n10;x=1\r\n" + b +
                        "\r\n0\r\n\r\n",
         a + b},
        {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n" + a + b, a + b},
    };
    testsupport::Deadline deadline(60, "bodies read by the layer's own reader");
    for (const auto& c : cases) {
        // The connection stays open after the reply, until the case is done.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        RawHttpServer server([&](const RawRequest&) {
            // Holds the connection open for up to 30 seconds after the reply, so a reader that
            // waited for the close would miss the 10-second check below.
            return RawReply{.bytes = c.reply, .more = [released] {
                                released.wait_for(std::chrono::seconds(30));
                                return std::string();
                            }};
        });
        // Declared after the server, so it is destroyed first. It releases the server's wait even
        // when an ASSERT returns early, letting the server shut down promptly.
        struct Release {
            std::promise<void>& p;
            ~Release() { p.set_value(); }
        } releaseAtEnd{release};
        const auto start = std::chrono::steady_clock::now();
        Req r("127.0.0.1", server.Port(), "GET", "/x");
        const DWORD limit = 64 << 20;
        ASSERT_TRUE(InternetSetOption(r.Handle(), INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE, &limit, sizeof limit));
        ASSERT_TRUE(r.Exchange()) << c.name;
        // Reads of 7 bytes cross the chunk boundary. The 42 bytes take six reads, then a zero read
        // ends the loop.
        EXPECT_EQ(r.ReadAll(7), c.body) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    }
}

TEST_F(InternetTest, LargeBodyIsStreamedNotHeld) {
    if (!testsupport::ResetPeakMemory()) GTEST_SKIP() << "peak memory cannot be reset here";
    long before = testsupport::PeakMemoryKb();
    RawHttpServer server([](const RawRequest&) {
        return RawReply{.bytes = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    });
    // 256 MB sent in 2048-byte writes: 131072 writes that divide the total exactly, so the
    // announced length is met.
    const size_t total = size_t{256} << 20;
    std::string piece = PatternBytes(2048);
    {
        Req r("127.0.0.1", server.Port(), "POST", "/big");
        ASSERT_TRUE(r.Send(total));
        for (size_t pos = 0; pos < total; pos += piece.size()) {
            DWORD n = 0;
            ASSERT_TRUE(InternetWriteFile(r.Handle(), piece.data(), piece.size(), &n));
        }
        ASSERT_TRUE(HttpEndRequest(r.Handle()));
        EXPECT_EQ(r.Status(), 200);
    }
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].bodySize, static_cast<long long>(total));
    EXPECT_EQ(server.Requests()[0].body.substr(0, 2048), piece);
    // PeakMemoryKb is in kB, so 64 * 1024 is 64 MB. The rise must stay far below the 256 MB body,
    // so the body cannot have been held whole.
    EXPECT_LT(testsupport::PeakMemoryKb() - before, 64 * 1024) << "kB above the peak before the upload";
}

TEST_F(InternetTest, HandlesAreCheckedAndOrdered) {
    HINTERNET session = InternetOpen("a", INTERNET_OPEN_TYPE_DIRECT, "", 0);
    ASSERT_NE(session, nullptr);
    // A request needs a connection handle. Given the session directly, it is refused for its type.
    EXPECT_EQ(HttpOpenRequest(session, "GET", "/", "HTTP/1.0", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    // Port 1 is never contacted, because nothing is sent on this request.
    HINTERNET connect = InternetConnect(session, "127.0.0.1", 1, INTERNET_SERVICE_HTTP, 0);
    HINTERNET request = HttpOpenRequest(connect, "GET", "/", "HTTP/1.0", 0);
    ASSERT_NE(request, nullptr);
    DWORD n = 0;
    char buf[4];
    // Reading needs a sent request first, so a fresh request is in the wrong state.
    EXPECT_FALSE(InternetReadFile(request, buf, sizeof buf, &n));  // nothing sent yet
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    EXPECT_TRUE(InternetCloseHandle(session));  // the children keep what they need
    EXPECT_TRUE(InternetCloseHandle(request));
    // A closed handle is refused both by a second close and by any other call, each with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(InternetCloseHandle(request));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(HttpSendRequestEx(request, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The connection closes fine after its session and its request.
    EXPECT_TRUE(InternetCloseHandle(connect));
}

}  // namespace
