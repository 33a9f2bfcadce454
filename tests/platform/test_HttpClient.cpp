// The built-in HTTP client and its helpers, against the stand-in broker over HTTP and HTTPS.
#include "platform/http/HttpClient.h"
#include "platform/net/StallRule.h"

#include <gtest/gtest.h>

#include "platform/http/URI.h"
#include "support/Broker.h"
#include "support/NetTest.h"
#include "support/RawHttpServer.h"
#include "support/TestCA.h"
#include "support/Tinyproxy.h"

using testsupport::Broker;
using testsupport::BrokerTls;
using testsupport::RecordedRequest;

namespace {

// ---- URI split ----

TEST(URITest, SplitsEveryPart) {
    // Each row pairs an input URI with the six parts the splitter must return: a missing path
    // comes back as "/", a missing port or query as empty, the fragment never lands in Params, the
    // protocol keeps its case, user info is cut from the host, the port keeps its surrounding
    // spaces, and IPv6 brackets are stripped from Host.
    struct Case {
        const char* uri;
        const char *protocol, *host, *port, *path, *document, *params;
    } cases[] = {
        {"http://h.example/dir/sub/page.asp?a=1&b=2#top", "http", "h.example", "", "/dir/sub/", "page.asp",
         "a=1&b=2"},
        {"https://127.0.0.1:8443/login", "https", "127.0.0.1", "8443", "/", "login", ""},
        {"HTTPS://host", "HTTPS", "host", "", "/", "", ""},
        {"http://host:81/a/", "http", "host", "81", "/a/", "", ""},
        {"http://u:p@host: 90 /x?q", "http", "host", " 90 ", "/", "x", "q"},
        {"http://[::1]:99/x", "http", "::1", "99", "/", "x", ""},
    };
    // Streaming c.uri after every expectation names the failing row, since all rows share one
    // test.
    for (auto& c : cases) {
        TURI u(c.uri);
        EXPECT_EQ(u.Protocol, c.protocol) << c.uri;
        EXPECT_EQ(u.Host, c.host) << c.uri;
        EXPECT_EQ(u.Port, c.port) << c.uri;
        EXPECT_EQ(u.Path, c.path) << c.uri;
        EXPECT_EQ(u.Document, c.document) << c.uri;
        EXPECT_EQ(u.Params, c.params) << c.uri;
    }
    // The table does not cover user info or the fragment: "u:p@" splits at its colon into Username
    // and Password, and "#frag" becomes Bookmark.
    TURI u("http://u:p@host/x#frag");
    EXPECT_EQ(u.Username, "u");
    EXPECT_EQ(u.Password, "p");
    EXPECT_EQ(u.Bookmark, "frag");
}

// ---- header list ----

TEST(HeaderListTest, NamesIgnoreCaseValuesAreTrimmedEmptyRemoves) {
    THeaderList h;
    // Four lines go in but only three are kept: "broken line" has no colon and is skipped.
    h.SetText("QVPontra2-Conf: grupo  \r\nX-A: 1\r\nbroken line\r\nx-a: 2\r\n");
    EXPECT_EQ(h.Count(), 3u);
    // Values trims the stored "grupo  " for lookups, yet Text() at the end of the test still shows
    // both trailing spaces, so the raw line is kept as received.
    EXPECT_EQ(h.Values("qvpontra2-conf"), "grupo");
    EXPECT_EQ(h.Values("X-A"), "1");  // the first of that name
    EXPECT_EQ(h.Values("absent"), "");
    EXPECT_FALSE(h.Has("absent"));

    // The name differs in case from both stored lines; SetValue overwrites the first "X-A" line
    // and drops the later "x-a" one, so the count falls from 3 to 2.
    h.SetValue("x-A", "3");
    EXPECT_EQ(h.Values("X-A"), "3");
    EXPECT_EQ(h.Count(), 2u);
    // An empty value removes the header instead of storing an empty line.
    h.SetValue("X-A", "");
    EXPECT_FALSE(h.Has("X-A"));
    // Setting an absent name to empty adds nothing: only the -Conf line remains, so Count stays 1.
    h.SetValue("New", "");
    EXPECT_EQ(h.Count(), 1u);
    h.SetValue("New", "v");
    EXPECT_EQ(h.Text(), "QVPontra2-Conf: grupo  \r\nNew: v\r\n");
}

TEST(HeaderListTest, LookupsFollowRemovalsAndRepeats) {
    THeaderList h;
    // Trace: the five lines are A:1, B:2, a:3, C:4, A:5; clearing "a" drops all three A lines and
    // leaves B:2, C:4, and the lookup of "c" checks that the name lookup follows the shifted
    // positions.
    h.SetText("A: 1\r\nB: 2\r\na: 3\r\nC: 4\r\nA: 5\r\n");
    h.SetValue("a", "");  // the lines after it move up
    EXPECT_EQ(h.Values("c"), "4");
    h.SetValue("B", "6");
    // Add appends a second line with the same name even though "B" exists, unlike SetValue; the
    // list is then B:6, C:4, b:7.
    h.Add("b", "7");
    h.SetValue("C", "8");
    EXPECT_EQ(h.Text(), "B: 6\r\nC: 8\r\nb: 7\r\n");
    h.SetValue("b", "9");  // keeps the first line of the name, in its place
    EXPECT_EQ(h.Text(), "B: 9\r\nC: 8\r\n");
    // The copy has its own lines: clearing h afterwards leaves the copy's "B: 9" in place.
    THeaderList copy = h;
    h.Clear();
    EXPECT_FALSE(h.Has("B"));
    EXPECT_EQ(copy.Values("b"), "9");
    // 1000 new distinct names append after B and C, giving 1002 lines, and a lowercase lookup of
    // the last one still finds it.
    for (int i = 1; i <= 1000; ++i) copy.SetValue("QVPontra2-Arquivo" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(copy.Values("qvpontra2-arquivo1000"), "1000");
    EXPECT_EQ(copy.Count(), 1002u);
}

// ---- multipart form ----

TEST(MultipartFormTest, EncodesFieldsAndFilesInOrder) {
    TMultipartForm form;
    // A boundary is 23 characters: eight dashes followed by 15 decimal digits, as the next checks
    // require.
    const std::string b = form.Boundary();
    ASSERT_EQ(b.size(), 23u);
    EXPECT_EQ(b.substr(0, 8), "--------");
    EXPECT_EQ(b.find_first_not_of("0123456789", 8), std::string::npos);

    // The content holds a NUL and a CR LF, so the file part must be copied byte for byte, not as a
    // C string.
    TMemoryStream data;
    data.WriteBuffer("a\0b\r\n", 5);  // left at its end: the form sends it from its start
    // Parts are written in the order they are added, fields and files interleaved.
    form.AddFormField("Compactacao", "S");
    form.AddFile("Arquivo1", "application/octet-stream", "/out/pedido.txt", data);
    // The leading and trailing spaces of " ORG " are kept in the encoded part.
    form.AddFormField("QVPontraBOrgCode", " ORG ");
    // Each part is "--" plus the boundary, CR LF, its headers, an empty line, the content and CR
    // LF; the file part adds Content-Type and a binary transfer encoding, and the form closes with
    // "--", the boundary and "--\r\n".
    const std::string expected =
        "--" + b +
        "\r\nContent-Disposition: form-data; name=\"Compactacao\"\r\n\r\nS\r\n"
        "--" +
        b +
        "\r\nContent-Disposition: form-data; name=\"Arquivo1\"; filename=\"/out/pedido.txt\"\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
        std::string("a\0b\r\n", 5) + "\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=\"QVPontraBOrgCode\"\r\n\r\n ORG \r\n"
        "--" +
        b + "--\r\n";
    EXPECT_EQ(form.ReadAll(), expected);
    // Size must count exactly the bytes ReadAll produces, since it is given as the request's
    // length.
    EXPECT_EQ(form.Size(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(form.RequestContentType(), "multipart/form-data; boundary=" + b);

    // Read in odd pieces gives the same bytes.
    std::string pieces;
    // A 7-byte buffer makes reads end in the middle of headers and delimiters; Read takes an
    // absolute offset (here the bytes read so far) and returns 0 once the form is exhausted.
    char buf[7];
    for (size_t n; (n = form.Read(static_cast<int64_t>(pieces.size()), buf, sizeof buf)) > 0;)
        pieces.append(buf, n);
    EXPECT_EQ(pieces, expected);
}

TEST(MultipartFormTest, BoundaryNeverOccursInTheData) {
    TMultipartForm form;
    const std::string first = form.Boundary();
    TMemoryStream data;
    // The file content holds the form's first boundary twice, so adding it must make the form pick
    // a different one.
    std::string content = "x" + first + "y" + first + "0";
    data.WriteBuffer(content.data(), content.size());
    form.AddFile("Arquivo1", "application/octet-stream", "f", data);
    form.AddFormField("v", first + "1");
    // The boundary can change after it was first read, so a caller must take Boundary() or
    // RequestContentType() only after the last part is added.
    EXPECT_NE(form.Boundary(), first);
    EXPECT_EQ(content.find(form.Boundary()), std::string::npos);
    // Both the file's content and the field's value are checked for the new boundary.
    EXPECT_EQ((first + "1").find(form.Boundary()), std::string::npos);
}

TEST(MultipartFormTest, LargeDataIsSearchedAcrossItsPiecesAndReadWhole) {
    TMultipartForm form;
    const std::string first = form.Boundary();
    // The boundary straddles the search's 64 KB pieces; a body of several megabytes follows.
    std::string content = std::string(65530, 'a') + first + std::string(3 << 20, 'b');
    TMemoryStream data;
    data.WriteBuffer(content.data(), content.size());
    form.AddFile("Arquivo1", "application/octet-stream", "f", data);
    EXPECT_NE(form.Boundary(), first);
    const std::string body = form.ReadAll();
    EXPECT_EQ(static_cast<int64_t>(body.size()), form.Size());
    EXPECT_NE(body.find(content), std::string::npos);
    // The closing delimiter is "--", the boundary, "--" and CR LF: the boundary's size plus 6
    // bytes from the body's end.
    EXPECT_EQ(body.substr(body.size() - form.Boundary().size() - 6), "--" + form.Boundary() + "--\r\n");
}

TEST(MultipartFormTest, QuotesInANameCannotEndTheHeader) {
    TMultipartForm form;
    TMemoryStream data;
    // The filename holds a quote and a CR LF that could close the quoted value and start a forged
    // header line.
    form.AddFile("Arquivo1", "application/octet-stream", "a\"b\r\nX: y", data);
    // The quote becomes %22, CR %0D and LF %0A, so the whole name stays inside one quoted
    // filename.
    EXPECT_NE(form.ReadAll().find("filename=\"a%22b%0D%0AX: y\"\r\n"), std::string::npos);
}

// ---- the client against the broker ----

class HttpClientTest : public ::testing::Test {
protected:
    // Each test gets a fresh broker, cookie store and client; the client sends this user agent and
    // keeps cookies in cookies_.
    HttpClientTest() {
        http_.UserAgent = "QVPontra2";
        http_.CookieManager = &cookies_;
    }
    // http_ is declared after cookies_ and is destroyed before it; the destructor also clears its
    // pointer to the store.
    ~HttpClientTest() override { http_.CookieManager = nullptr; }

    // Logs in so the broker's session cookie lands in cookies_; paths such as /enviararquivos
    // answer 403 without it. The reply is discarded.
    void Login() {
        TMemoryStream reply;
        http_.Post(broker_.Url() + "/login", {"Login=ana", "Senha=AB12"}, reply);
    }

    // Members are built in declaration order, so the broker is listening before any test uses its
    // Url().
    Broker broker_;
    TCookieManager cookies_;
    THttpClient http_;
};

TEST_F(HttpClientTest, FormPostAndCookiesOverOneConnection) {
    TMemoryStream reply;
    // Field values are already percent-encoded and are sent as given; "Senha=" has an empty value.
    http_.Post(broker_.Url() + "/login", {"Login=a%20b%26c", "Senha=", "Tipo=Desconhecido", "Versao=v1"},
               reply);
    EXPECT_EQ(reply.Bytes(), "OK");
    EXPECT_EQ(http_.ResponseCode(), 200);
    EXPECT_EQ(http_.ResponseText(), "HTTP/1.1 200 OK");
    EXPECT_EQ(http_.ContentLength(), 2);

    TMemoryStream list;
    // An empty field list still posts, with the urlencoded content type and an empty body.
    http_.Post(broker_.Url() + "/enviararquivos", std::vector<std::string>{}, list);

    auto record = broker_.Requests();
    ASSERT_EQ(record.size(), 2u);
    const RecordedRequest& login = record[0];
    EXPECT_EQ(login.version, "HTTP/1.1");
    EXPECT_EQ(login.body, "Login=a%20b%26c&Tipo=Desconhecido&Versao=v1");  // the empty value left out
    EXPECT_EQ(login.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(login.Header("User-Agent"), "QVPontra2");
    // The client must not ask for 100-continue, so the body goes straight after the headers.
    EXPECT_FALSE(login.HasHeader("Expect"));
    EXPECT_EQ(record[1].status, 200);  // the login's cookie went along
    EXPECT_EQ(record[1].Header("Cookie").rfind("QVSession=", 0), 0u);
    EXPECT_EQ(record[1].body, "");
    EXPECT_EQ(record[1].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(record[1].remotePort, login.remotePort);  // kept alive
}

TEST_F(HttpClientTest, CookiesLiveInTheAttachedStoreOnly) {
    Login();
    // The session cookie stays in cookies_; the fresh store has none, so the request goes out
    // without a Cookie header and the broker refuses it.
    TCookieManager fresh;
    http_.CookieManager = &fresh;
    TMemoryStream list;
    try {
        http_.Post(broker_.Url() + "/enviararquivos", std::vector<std::string>{}, list);
        FAIL() << "a request without the session was accepted";
    } catch (const EHttpProtocolError& e) {
        // what() is the status line, ErrorCode its number and ErrorMessage the reply body.
        EXPECT_STREQ(e.what(), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(e.ErrorCode, 403);
        EXPECT_EQ(e.ErrorMessage, "Sessao invalida");
    }
    EXPECT_FALSE(broker_.Requests().back().HasHeader("Cookie"));
    // fresh dies at the end of this test while http_ lives until fixture teardown, so the client
    // points back at cookies_ first.
    http_.CookieManager = &cookies_;
}

TEST_F(HttpClientTest, MultipartPostIsParsedByTheBroker) {
    Login();
    TMultipartForm form;
    TMemoryStream first, second;
    // Eight bytes including a NUL, CR LF, a delimiter-like "--x" and 0xFF; the length is passed
    // explicitly because of the NUL.
    std::string bytes1("\x00\x01\r\n--x\xff", 8);
    first.WriteBuffer(bytes1.data(), bytes1.size());
    second.WriteBuffer("segundo", 7);
    form.AddFormField("IDOwner", "7");
    form.AddFile("Arquivo1", "application/octet-stream", "/saida/7_pedido.txt", first);
    form.AddFile("Arquivo2", "application/octet-stream", "/saida/7_pedido.xml", second);
    TMemoryStream reply;
    http_.Post(broker_.Url() + "/receberarquivos", form, reply);

    // The broker answers the upload with a header naming the received file's stem, looked up here
    // case-insensitively.
    EXPECT_EQ(http_.RawHeaders().Values("qvpontra2-conf"), "7_pedido");
    EXPECT_EQ(broker_.ReceivedFile("7_pedido.txt"), bytes1);
    EXPECT_EQ(broker_.ReceivedFile("7_pedido.xml"), "segundo");
    auto post = broker_.RequestsTo("/receberarquivos").at(0);
    EXPECT_EQ(post.Header("Content-Type"), form.RequestContentType());
    // The sent body equals a later ReadAll, so reading the form for the request does not use it
    // up.
    EXPECT_EQ(post.body, form.ReadAll());
    ASSERT_EQ(post.parts.size(), 3u);
    EXPECT_EQ(post.parts[0].name, "IDOwner");
    EXPECT_EQ(post.parts[1].filename, "/saida/7_pedido.txt");
    EXPECT_EQ(post.parts[2].name, "Arquivo2");
    EXPECT_EQ(post.parts[2].contentType, "application/octet-stream");
}

TEST_F(HttpClientTest, LargeFormIsStreamedWhole) {
    Login();
    std::string big(8 << 20, '\0');
    // A pattern that shifts through the byte values: i=1 gives 7919 >> 5 = 247, so a lost,
    // repeated or reordered chunk changes the data the broker stores.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    TMemoryStream data;
    data.WriteBuffer(big.data(), big.size());
    TMultipartForm form;
    form.AddFile("Arquivo1", "application/octet-stream", "big.bin", data);
    std::vector<int64_t> positions;
    int64_t total = -1;
    // Write-mode events are the upload: the begin event must carry the whole form's size.
    http_.OnWorkBegin = [&](THttpClient&, TWorkMode mode, int64_t t) {
        if (mode == TWorkMode::Write) total = t;
    };
    http_.OnWork = [&](THttpClient&, TWorkMode mode, int64_t p) {
        if (mode == TWorkMode::Write) positions.push_back(p);
    };
    TMemoryStream reply;
    http_.Post(broker_.Url() + "/receberarquivos", form, reply);
    EXPECT_EQ(total, form.Size());
    ASSERT_FALSE(positions.empty());
    // Upload positions never go back and the last one equals the form's size, so the progress
    // covers the whole body.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(positions.back(), form.Size());
    // EXPECT_TRUE with == keeps a failure from printing two 8 MB strings.
    EXPECT_TRUE(broker_.ReceivedFile("big.bin") == big);
}

TEST_F(HttpClientTest, GetIntoAStreamWithWorkEvents) {
    Login();
    broker_.AddWaitingFile("1_a.txt", "conteudo do arquivo");
    std::vector<std::string> events;
    http_.OnWorkBegin = [&](THttpClient& s, TWorkMode m, int64_t t) {
        // The handler receives the client that raised the event.
        EXPECT_EQ(&s, &http_);
        events.push_back("begin " + std::to_string(static_cast<int>(m)) + " " + std::to_string(t));
    };
    http_.OnWork = [&](THttpClient&, TWorkMode m, int64_t p) {
        events.push_back("work " + std::to_string(static_cast<int>(m)) + " " + std::to_string(p));
    };
    http_.OnWorkEnd = [&](THttpClient&, TWorkMode m) {
        events.push_back("end " + std::to_string(static_cast<int>(m)));
    };
    TMemoryStream body;
    // The query's file name is percent-encoded (%5F, %2E); the broker decodes it to "1_a.txt".
    http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=1%5Fa%2Etxt", body);
    EXPECT_EQ(body.Bytes(), "conteudo do arquivo");
    EXPECT_EQ(http_.ContentLength(), 19);
    EXPECT_EQ(http_.RawHeaders().Values("Content-Type"), "application/octet-stream");
    // Mode 0 is the download; a 19-byte body gives one begin, one work event with the full count,
    // and one end.
    EXPECT_EQ(events, (std::vector<std::string>{"begin 0 19", "work 0 19", "end 0"}));

    events.clear();
    TMemoryStream reply;
    // The field string is 23 bytes, so the upload reports 23 in mode 1, then the two-byte "OK"
    // reply is reported in mode 0.
    http_.Post(broker_.Url() + "/confirmararquivo", {"NomeArquivo=1%5Fa%2Etxt"}, reply);
    EXPECT_EQ(events, (std::vector<std::string>{"begin 1 23", "work 1 23", "end 1", "begin 0 2", "work 0 2",
                                                "end 0"}));
    // Confirming the file takes it off the broker's waiting list.
    EXPECT_TRUE(broker_.WaitingFiles().empty());
}

TEST_F(HttpClientTest, BodyShortOfItsLengthIsHandedOverAsReceived) {
    Login();
    broker_.AddWaitingFile("f", "0123456789");
    struct Case {
        const char* fault;
        std::string body;
        int64_t length;
    } cases[] = {{"short", "01234", 10}, {"length:3", "0123456789", 13}, {"nolength", "", -1}};  // not read
    for (auto& c : cases) {
        // The same fault key is set on each pass, so only one fault is active at a time.
        broker_.SetFault("body:/pegararquivo", c.fault);
        TMemoryStream body;
        http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=f", body);
        EXPECT_EQ(body.Bytes(), c.body) << c.fault;
        EXPECT_EQ(http_.ContentLength(), c.length) << c.fault;
    }
}

// A peer that never answers, stalls in the body or trickles it fails the request once its rate
// has stayed under the limit for the stall time (shrunk here); a slow transfer above it passes.
TEST_F(HttpClientTest, StalledOrTricklingPeerFailsTheRequest) {
    Login();
    broker_.AddWaitingFile("f", std::string(400, 'f'));
    // The stall time drops to one second and the minimum rate rises to 100 bytes a second, so a
    // 400-byte body sent too slowly fails quickly.
    SetStallLimits(1, 100);
    struct Case {
        const char* key;
        const char* value;
        bool fails;
    } cases[] = {{"delay:/pegararquivo", "600000", true},
                 {"body:/pegararquivo", "stall", true},
                 {"body:/pegararquivo", "trickle:100", true},
                 {"delay:/pegararquivo", "300", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // The cases use two different keys, and without clearing, a delay and a body fault would
        // both apply.
        broker_.ClearFaults();
        broker_.SetFault(c.key, c.value);
        TMemoryStream body;
        if (c.fails) {
            try {
                http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=f", body);
                ADD_FAILURE() << "no failure";
            } catch (const EHttpSocketError& e) {
                // Each failing case must fail through the stall rule, whose message contains "too
                // slow", not through some other socket error.
                EXPECT_NE(std::string(e.what()).find("too slow"), std::string::npos) << e.what();
            }
        } else {
            http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=f", body);
            EXPECT_EQ(body.Bytes(), std::string(400, 'f'));
        }
    }
    // Puts back the limits the other tests run under.
    SetStallLimits(120, 1);
}

// The stall rule (shrunk here to 20 bytes a second over one second) counts every byte as it
// comes, header bytes too, on libcurl's transfers and on the list read here: a trickle under the
// rate fails, a slow header line above it passes, however long it takes.
TEST_F(HttpClientTest, TheStallRuleCountsEveryByteHeadersIncluded) {
    // 20 bytes a second over one second; the deadline bounds the whole loop to 120 seconds.
    SetStallLimits(1, 20);
    testsupport::Deadline deadline(120, "the stall rule's cases");
    // The line is 8 + 100 + 2 = 110 bytes: at 200 ms a byte it moves 5 bytes a second, under the
    // rate, and fails within about a second; at 20 ms it moves 50 a second and passes after about
    // 2.2 seconds.
    const std::string slowLine = "X-Slow: " + std::string(100, 'a') + "\r\n";
    struct Case {
        const char* name;
        size_t limit;     // 0: libcurl reads the reply
        int intervalMs;   // between the header line's bytes
        bool fails;
    } cases[] = {
        {"the list, trickling under the rate", 64 << 20, 200, true},
        {"the list, a slow line above the rate", 64 << 20, 20, false},
        {"a reply, trickling under the rate", 0, 200, true},
        {"a reply, a slow line above the rate", 0, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status line and Content-Length arrive at once, then the rest of the header block and
        // the two-byte body trickle one byte per interval.
        testsupport::RawHttpServer server([&](const testsupport::RawRequest&) {
            return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
                                         .more = testsupport::Trickle(slowLine + "\r\nok", c.intervalMs)};
        });
        // A limit selects the client's own header reader, and 0 leaves the reply to libcurl; both
        // readers must apply the same rule.
        http_.MaxHeaderSize = c.limit;
        TMemoryStream reply;
        try {
            http_.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos",
                       std::vector<std::string>{}, reply);
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(reply.Bytes(), "ok");
            EXPECT_EQ(http_.RawHeaders().Values("X-Slow"), std::string(100, 'a'));
        } catch (const EHttpSocketError& e) {
            EXPECT_TRUE(c.fails) << e.what();
            // Both readers must report a stall with the same message.
            EXPECT_STREQ(e.what(), "Operation too slow. Less than 20 bytes/sec transferred the last 1 seconds");
        }
    }
    // Puts back the default so later tests let libcurl read the reply.
    http_.MaxHeaderSize = 0;
    SetStallLimits(120, 1);
}

TEST_F(HttpClientTest, ErrorStatusRaisesItsStatusLineAndLeavesTheStreamAlone) {
    Login();
    // 302, 204, 201 and 206 are not treated as success either: each raises like 404 or 500.
    for (const char* code : {"404", "500", "302", "204", "201", "206"}) {  // only 200 is success
        broker_.SetFault("status:/pegararquivo", code);
        TMemoryStream body;
        try {
            http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=x", body);
            ADD_FAILURE() << code;
        } catch (const EHttpProtocolError& e) {
            EXPECT_EQ(e.Message(), http_.ResponseText());
            EXPECT_EQ(std::to_string(e.ErrorCode), code);
            // 13 is "HTTP/1.1 " (9 characters), the three digits and the space after them.
            EXPECT_EQ(e.Message().substr(0, 13), std::string("HTTP/1.1 ") + code + " ");
        }
        // A failed status writes nothing into the caller's stream.
        EXPECT_EQ(body.Size(), 0) << code;
    }
    broker_.SetFault("status:/pegararquivo", "500");
    TMemoryStream body;
    // The inner try checks the full status text and rethrows, so EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                http_.Get(broker_.Url() + "/pegararquivo", body);
            } catch (const EHttpProtocolError& e) {
                EXPECT_STREQ(e.what(), "HTTP/1.1 500 Internal Server Error");
                throw;
            }
        },
        EHttpProtocolError);
}

TEST_F(HttpClientTest, FailuresOfTheConnectionAndOfHandlers) {
    TMemoryStream body;
    // A port held bound but never listening: a freed port could be taken by another process.
    testsupport::RefusingPort refusing;
    // Connecting to the held, non-listening port is refused and raises a socket error, not a
    // protocol error.
    EXPECT_THROW(http_.Get("http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x", body),
                 EHttpSocketError);

    // An exception from a work handler must leave Get as it was thrown, with its own message.
    http_.OnWork = [](THttpClient&, TWorkMode, int64_t) { throw Exception("parado"); };
    // With the session check off, this test needs no login.
    broker_.SetFault("session", "off");
    broker_.AddWaitingFile("f", "x");
    try {
        http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=f", body);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "parado");
    }
    http_.OnWork = nullptr;
    TMemoryStream again;
    http_.Get(broker_.Url() + "/pegararquivo?NomeArquivo=f", again);  // the client is usable again
    EXPECT_EQ(again.Bytes(), "x");
}

TEST_F(HttpClientTest, AHeaderBlockBeyondLibcurlsLimitIsReadUpToTheClientsLimit) {
    // Some 1.2 MB of headers, four times libcurl's own limit, in the reply's forms.
    const std::string lines = testsupport::ListHeaderLines(25000);
    struct Case {
        const char* name;
        std::string reply;
        size_t limit;
        std::string body;   // read, or
        std::string error;  // the failure's message
    } cases[] = {
        {"libcurl's own limit", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + lines + "\r\nok", 0, "", "?"},
        {"by its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + lines + "\r\nok", 4 << 20, "ok", ""},
        // Without a Content-Length the headers count and the body is not read.
        {"after an interim reply, chunked",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + lines +
             "\r\n2\r\nok\r\n0\r\n\r\n",
         4 << 20, "", ""},
        {"to the connection's end, lines ended by LF", "HTTP/1.0 200 OK\n" + lines + "\nuntil the end", 4 << 20, "",
         ""},
        {"lines ended by LF, then an empty CR LF line",
         "HTTP/1.1 200 OK\nContent-Length: 2\n" + lines + "X-Last: 1\n\r\nok", 4 << 20, "ok", ""},
        {"an error status", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n" + lines + "\r\nbusy", 4 << 20, "",
         "HTTP/1.1 503 Busy"},
        {"a success other than 200", "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n" + lines + "\r\nbusy",
         4 << 20, "", "HTTP/1.1 201 Created"},
        {"a limit below the block", "HTTP/1.1 200 OK\r\n" + lines + "\r\n", 1 << 20, "",
         "Cabe\xe7" "alhos da resposta maiores que 1 MB: resposta recusada"},
        {"no HTTP reply", "SSH-2.0-OpenSSH\r\n\r\n", 4 << 20, "", "Weird server reply"},
    };
    for (const auto& c : cases) {
        testsupport::RawHttpServer server(
            [&](const testsupport::RawRequest&) { return testsupport::RawReply{.bytes = c.reply}; });
        http_.MaxHeaderSize = c.limit;
        TMemoryStream reply;
        try {
            http_.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos",
                       {"QVPontraBOrgCode=7"}, reply);
            EXPECT_EQ(c.error, "") << c.name;
            EXPECT_EQ(reply.Bytes(), c.body) << c.name;
            // The last header line is found, so the client's reader kept the whole 1.2 MB block.
            EXPECT_EQ(http_.RawHeaders().Values("QVPontra2-Arquivo25000"), "12_pedido_000000025000.txt") << c.name;
        } catch (const EHttpProtocolError& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
            // Both error-status cases send "busy" as the body, and ErrorMessage must carry it even
            // when the client's reader took the headers.
            EXPECT_EQ(e.ErrorMessage, "busy") << c.name;
        } catch (const EHttpSocketError& e) {
            EXPECT_NE(c.error, "") << c.name;
            if (c.limit) {
                EXPECT_EQ(e.what(), c.error) << c.name;
            }
        }
        // Whichever reader handles the reply, the server must get exactly one well-formed
        // urlencoded POST.
        ASSERT_EQ(server.Requests().size(), 1u) << c.name;
        const testsupport::RawRequest q = server.Requests()[0];
        EXPECT_EQ(q.head.substr(0, q.head.find("\r\n")), "POST /enviararquivos HTTP/1.1") << c.name;
        EXPECT_EQ(q.Header("User-Agent"), "QVPontra2") << c.name;
        EXPECT_EQ(q.Header("Content-Type"), "application/x-www-form-urlencoded") << c.name;
        EXPECT_EQ(q.body, "QVPontraBOrgCode=7") << c.name;
    }
    http_.MaxHeaderSize = 0;
}

TEST_F(HttpClientTest, ALargeHeaderBlockRequestCarriesTheStoresCookies) {
    Login();
    // With the session check on, the list is answered only if the cookie from the store went
    // along.
    broker_.SetFault("session", "on");
    // The client's own header reader must still send the stored cookie and a Host header with the
    // broker's port.
    http_.MaxHeaderSize = 4 << 20;
    TMemoryStream list;
    http_.Post(broker_.Url() + "/enviararquivos", std::vector<std::string>{}, list);
    EXPECT_EQ(http_.ResponseCode(), 200);
    const auto requests = broker_.RequestsTo("/enviararquivos");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Cookie").rfind("QVSession=", 0), 0u);
    EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(broker_.Port()));
    http_.MaxHeaderSize = 0;
}

TEST_F(HttpClientTest, ProxySettingsAndBasicProxyAuthentication) {
    // The broker stands in for the proxy here: it records the request the proxy would get.
    http_.ProxyServer = "127.0.0.1";
    http_.ProxyPort = broker_.Port();
    http_.ProxyUser = "proxy user";
    http_.ProxyPassword = "s3cr\xe9t";
    TMemoryStream body;
    // Each Get fails with a protocol error, but the broker records both requests.
    EXPECT_THROW(http_.Get("http://broker.invalid/pegararquivo?NomeArquivo=a", body), EHttpProtocolError);
    // User and password were already set, but the credentials are sent only once this flag is on.
    http_.ProxyBasicAuthentication = true;
    EXPECT_THROW(http_.Get("http://broker.invalid/pegararquivo?NomeArquivo=a", body), EHttpProtocolError);
    auto record = broker_.Requests();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].target, "http://broker.invalid/pegararquivo?NomeArquivo=a");
    EXPECT_FALSE(record[0].HasHeader("Proxy-Authorization"));
    EXPECT_EQ(record[1].Header("Proxy-Authorization"),
              "Basic cHJveHkgdXNlcjpzM2Ny6XQ=");  // "proxy user:s3cr\xe9t"
}

TEST_F(HttpClientTest, DirectAccessIgnoresTheEnvironmentsProxy) {
    // By default libcurl reads these variables; port 1 has no listener, so the login can only pass
    // if the client ignores them when no proxy is set.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    TMemoryStream reply;
    EXPECT_NO_THROW(http_.Post(broker_.Url() + "/login", {"Login=a"}, reply));
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}

TEST_F(HttpClientTest, ThroughARealProxyWithBasicAuthentication) {
    testsupport::Tinyproxy proxy("qvuser", "pr0xy-pass");
    http_.ProxyServer = proxy.Host();
    http_.ProxyPort = proxy.Port();
    http_.ProxyUser = "qvuser";
    // A wrong password: the proxy must refuse before anything reaches the broker.
    http_.ProxyPassword = "wrong";
    http_.ProxyBasicAuthentication = true;
    TMemoryStream reply;
    try {
        Login();
        FAIL() << "the proxy let a wrong password through";
    } catch (const EHttpProtocolError& e) {
        // tinyproxy refuses a forwarded request with 401 and closes without reading the body.
        EXPECT_TRUE(e.ErrorCode == 401 || e.ErrorCode == 407) << e.Message();
        // The refusal's status line, HTTP/1.0 here, becomes the message, and it must not carry the
        // proxy password.
        EXPECT_EQ(e.Message().rfind("HTTP/1.0 40", 0), 0u) << e.Message();
        EXPECT_EQ(e.Message(), http_.ResponseText());
        EXPECT_EQ(e.Message().find("pr0xy"), std::string::npos);
    }
    EXPECT_TRUE(broker_.Requests().empty());

    http_.ProxyPassword = "pr0xy-pass";
    // With the right password the login and the list both pass through the proxy.
    Login();
    http_.Post(broker_.Url() + "/enviararquivos", std::vector<std::string>{}, reply);
    auto record = broker_.Requests();
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[1].status, 200);  // the session cookie went through the proxy too
    // The proxy credentials are not forwarded to the broker.
    EXPECT_FALSE(record[1].HasHeader("Proxy-Authorization"));
    // The proxy saw the refused login and both forwarded requests.
    EXPECT_GE(proxy.RequestCount(), 3u);
}

// An endless header block fails at the limit while it is read, holding no more than that.
TEST_F(HttpClientTest, AnEndlessHeaderBlockFailsAtTheLimitWithBoundedMemory) {
    // The check needs a resettable peak; without one the test is skipped.
    if (!testsupport::ResetPeakMemory()) GTEST_SKIP() << "peak memory cannot be reset here";
    const long before = testsupport::PeakMemoryKb();
    long long sent = 0;
    testsupport::RawHttpServer server([&](const testsupport::RawRequest&) {
        // Each call adds a 65536-byte line ("X-More: ", 65526 bytes, CR LF), so the 64 MB limit is
        // passed after about 1024 lines; the empty string ends the stream once 1 GiB has gone out.
        return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\n", .more = [&] {
                                         sent += 64 << 10;  // 1 GB at most
                                         return sent > (1 << 30) ? std::string() : "X-More: " + std::string(65526, 'h') + "\r\n";
                                     }};
    });
    testsupport::Deadline deadline(120, "an endless header block");
    http_.MaxHeaderSize = 64 << 20;
    TMemoryStream reply;
    try {
        http_.Post("http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos",
                   std::vector<std::string>{}, reply);
        ADD_FAILURE() << "no failure";
    } catch (const EHttpSocketError& e) {
        // The limit's message names it in MB.
        EXPECT_STREQ(e.what(), "Cabe\xe7" "alhos da resposta maiores que 64 MB: resposta recusada");
    }
    http_.MaxHeaderSize = 0;
    // The peak may grow by less than 256 MB, well under the gigabyte the server offers.
    EXPECT_LT(testsupport::PeakMemoryKb() - before, 256 * 1024) << "kB above the peak before the request";
}

// A body without a declared end may never end: the request stops at its headers, the list's
// (read here) and a file's alike, leaving the body unread.
TEST_F(HttpClientTest, AReplyWithoutContentLengthStopsAtItsHeaders) {
    testsupport::RawHttpServer server([](const testsupport::RawRequest&) {
        // The headers end with no Content-Length, then 64 KB of 'x' follow on every call, with no
        // end.
        return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\nQVPontra2-Arquivo1: 1_a.txt\r\n\r\n",
                                     .more = [] { return std::string(64 << 10, 'x'); }};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    testsupport::Deadline deadline(60, "a reply without Content-Length");
    // Limit 0 sends a Get through libcurl; 64 MB sends a Post through the client's own reader;
    // each must return at the headers.
    for (size_t limit : {size_t{0}, size_t{64} << 20}) {
        SCOPED_TRACE(limit);
        http_.MaxHeaderSize = limit;
        TMemoryStream reply;
        if (limit)
            http_.Post(url + "/enviararquivos", std::vector<std::string>{}, reply);
        else
            http_.Get(url + "/pegararquivo?NomeArquivo=1_a.txt", reply);
        EXPECT_EQ(http_.ResponseCode(), 200);
        EXPECT_EQ(http_.RawHeaders().Values("QVPontra2-Arquivo1"), "1_a.txt");
        EXPECT_EQ(http_.ContentLength(), -1);
        // The body is never read: the length is -1 and the stream stays empty.
        EXPECT_EQ(reply.Size(), 0);
    }
    http_.MaxHeaderSize = 0;
}

// A plain request goes to the proxy in absolute form, the list too (its reply read here), with
// the proxy's credentials; such a proxy may refuse tunnels (CONNECT) to any port but 443. The
// list is the longest tinyproxy forwards (it refuses 10,000 header lines), some 500 KB.
TEST_F(HttpClientTest, APlainListGoesToTheProxyLikeEveryRequest) {
    const std::string lines = testsupport::ListHeaderLines(testsupport::kLongestProxiedList);
    testsupport::RawHttpServer server([&](const testsupport::RawRequest&) {
        return testsupport::RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + lines + "\r\nok"};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos";
    for (const char* user : {"", "qvuser"}) {
        SCOPED_TRACE(*user ? "with credentials" : "without credentials");
        // The proxy only allows tunnels to port 443, so a plain request works only if it is sent
        // in absolute form.
        testsupport::Tinyproxy proxy(user, *user ? "pr0xy-pass" : "", {443});
        THttpClient http;
        http.ProxyServer = proxy.Host();
        http.ProxyPort = proxy.Port();
        http.ProxyUser = user;
        http.ProxyPassword = "pr0xy-pass";
        // Without a user the password is set but never sent, because the flag stays off.
        http.ProxyBasicAuthentication = *user != '\0';
        http.MaxHeaderSize = 64 << 20;
        TMemoryStream reply;
        http.Post(url, {"QVPontraBOrgCode=7"}, reply);
        EXPECT_EQ(http.ResponseCode(), 200);
        EXPECT_EQ(reply.Bytes(), "ok");
        EXPECT_EQ(http.RawHeaders().Values("QVPontra2-Arquivo9998"), "12_pedido_000000009998.txt");
        // Every request line the proxy logged, the refused one included, is in absolute form.
        for (const std::string& line : proxy.RequestLines())
            EXPECT_EQ(line.rfind("POST http://127.0.0.1:" + std::to_string(server.Port()) + "/enviararquivos ", 0), 0u)
                << line;
        if (*user) {  // the proxy refuses the request without its credentials
            http.ProxyBasicAuthentication = false;
            // Turning the flag off drops the credentials, and the proxy refuses.
            EXPECT_THROW(http.Post(url, {"QVPontraBOrgCode=7"}, reply), EHttpProtocolError);
        }
    }
    const auto requests = server.Requests();
    // One request per proxy: the refused request never reached the server.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& q : requests) {
        // Only "HTTP/1." is checked, since the proxy may forward in either minor version.
        EXPECT_EQ(q.head.substr(0, q.head.find("\r\n")).rfind("POST /enviararquivos HTTP/1.", 0), 0u) << q.head;
        EXPECT_EQ(q.body, "QVPontraBOrgCode=7");
        EXPECT_FALSE(q.HasHeader("Proxy-Authorization"));
    }
}

// ---- TLS ----

class HttpsTest : public ::testing::Test {
protected:
    // One authority serves the whole suite: created once before its first test and freed after its
    // last.
    static void SetUpTestSuite() { ca_ = new testsupport::TestCA; }
    static void TearDownTestSuite() { delete ca_; }
    static testsupport::TestCA* ca_;
};
testsupport::TestCA* HttpsTest::ca_ = nullptr;

TEST_F(HttpsTest, TrustsTheGivenAuthority) {
    Broker broker(BrokerTls{ca_->Server().certFile, ca_->Server().keyFile});
    TCookieManager cookies;
    THttpClient http;
    // The client trusts the test authority through CAFile.
    http.CAFile = ca_->CaFile();
    http.CookieManager = &cookies;
    TMemoryStream reply;
    http.Post(broker.Url() + "/login", {"Login=a"}, reply);
    http.Post(broker.Url() + "/enviararquivos", std::vector<std::string>{}, reply);
    EXPECT_EQ(http.ResponseCode(), 200);
    http.CookieManager = nullptr;
    auto record = broker.Requests();
    ASSERT_EQ(record.size(), 2u);
    // The same remote port shows both requests went over one TLS connection.
    EXPECT_EQ(record[1].remotePort, record[0].remotePort);
}

TEST_F(HttpsTest, ThroughTheProxysTunnel) {
    Broker broker(BrokerTls{ca_->Server().certFile, ca_->Server().keyFile});
    testsupport::Tinyproxy proxy("qvuser", "pr0xy-pass");
    THttpClient http;
    http.CAFile = ca_->CaFile();
    http.ProxyServer = proxy.Host();
    http.ProxyPort = proxy.Port();
    http.ProxyUser = "qvuser";
    http.ProxyPassword = "pr0xy-pass";
    http.ProxyBasicAuthentication = true;
    TMemoryStream reply;
    http.Post(broker.Url() + "/login", {"Login=a"}, reply);
    EXPECT_EQ(reply.Bytes(), "OK");
    EXPECT_EQ(http.ResponseText(), "HTTP/1.1 200 OK");  // the tunnel's own reply is not the reply
    // No cookie store is attached here, so the session check is turned off for the list.
    broker.SetFault("session", "off");
    // The client's own header reader must go through the tunnel too.
    http.MaxHeaderSize = 64 << 20;  // the list, read here, goes through a tunnel too
    http.Post(broker.Url() + "/enviararquivos", std::vector<std::string>{}, reply);
    EXPECT_EQ(http.ResponseText(), "HTTP/1.1 200 OK");
    EXPECT_EQ(broker.Requests().size(), 2u);
    const std::vector<std::string> lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("CONNECT 127.0.0.1:" + std::to_string(broker.Port()) + " ", 0), 0u) << line;
}

TEST_F(HttpsTest, RefusesCertificatesThatFailTheChecks) {
    struct Case {
        const char* what;
        testsupport::CertPair cert;
        bool useTestCA;
    } cases[] = {
        {"untrusted", ca_->Untrusted(), true},
        {"expired", ca_->Expired(), true},
        {"system store", ca_->Server(), false},
    };
    for (auto& c : cases) {
        Broker broker(BrokerTls{c.cert.certFile, c.cert.keyFile});
        THttpClient http;
        if (c.useTestCA) http.CAFile = ca_->CaFile();
        TMemoryStream reply;
        EXPECT_THROW(http.Post(broker.Url() + "/login", {"Login=a"}, reply), EHttpSocketError) << c.what;
        // The handshake fails before any HTTP request is sent, so the broker records nothing.
        EXPECT_TRUE(broker.Requests().empty()) << c.what;
    }
}

}  // namespace
