// One libcurl easy handle per send, driven by a multi handle on the caller's thread: the body
// pieces feed the read callback (which pauses the upload while it has nothing), and the header
// and write callbacks collect the response as the caller asks for it. No thread of our own.
#include "platform/internet/Internet.h"
#include "platform/http/CurlExchange.h"
#include "platform/http/URI.h"
#include "platform/net/StallRule.h"
#include "platform/sysutils/SysUtils.h"
#include "platform/tls/TrustStore.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace internet {

namespace {

constexpr long kConnectTimeoutSeconds = 60;
// A receive that gets no byte for this long fails, as the Windows default does.
constexpr long kDefaultReceiveTimeoutMs = 30000;
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 4;
// Body bytes are handed to libcurl once this many are staged; libcurl reads and sends in pieces
// larger than its own defaults (16 KB in, 64 KB out): fewer rounds per large body.
constexpr size_t kStagingLimit = 1024 * 1024;
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kSendBufferSize = 1024 * 1024;

thread_local DWORD lastError = 0;

bool Fail(DWORD code) {
    lastError = code;
    return false;
}

// What the process shares: the handle registry, the trust store and the cookie jar.
struct Shared {
    std::mutex mutex;
    std::unordered_set<InternetHandle*> handles;
    std::string caFile;
    std::atomic<long> receiveTimeoutMs{kDefaultReceiveTimeoutMs};
    CURLSH* share = nullptr;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->shareLocks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->shareLocks[data].unlock();
}

// Lives as long as the process (requests may be closed during static destruction).
Shared& State() {
    static Shared* state = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* s = new Shared;
        s->share = curl_share_init();
        curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShare);
        curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
        curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        return s;
    }();
    return *state;
}

std::string TrimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

struct InternetHandle {
    enum class Kind { Session, Connection, Request };
    explicit InternetHandle(Kind k) : kind(k) {}
    virtual ~InternetHandle() = default;
    Kind kind;
};

namespace {

struct SessionSettings {
    std::string agent;
    DWORD accessType = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxyName;
};

struct Session : InternetHandle {
    Session() : InternetHandle(Kind::Session) {}
    SessionSettings settings;
};

struct Connection : InternetHandle {
    Connection() : InternetHandle(Kind::Connection) {}
    SessionSettings settings;
    std::string server;
    uint16_t port = 0;
};

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct Request : InternetHandle {
    Request() : InternetHandle(Kind::Request) {}
    ~Request() override {
        Reset();
        std::fill(proxyPassword.begin(), proxyPassword.end(), '\0');
    }

    // Settings.
    SessionSettings settings;
    std::string server;
    uint16_t port = 0;
    std::string verb, target;
    long httpVersion = CURL_HTTP_VERSION_1_1;
    bool secure = false;
    std::string proxyUser, proxyPassword;
    DWORD maxHeaderSize = 0;  // 0: libcurl reads the reply, with its own limit
    std::string proxy;        // of the last send; "" for none

    // The exchange of the last send.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::unique_ptr<TCurlExchange> exchange;  // when the layer reads the reply itself
    curl_slist* headerList = nullptr;
    bool started = false;
    uint64_t total = 0, given = 0;
    std::string staging;
    size_t stagingPos = 0;
    bool readPaused = false;
    bool ready = false;  // connected, TLS done, about to send the request
    bool done = false;
    TSocketBytes sockets;  // of the exchange's connections: whether it moves
    TStallWatch rule{0, 0};  // the stall rule, over the whole exchange once connected
    bool tooSlow = false;    // the rule ended the exchange
    CURLcode result = CURLE_OK;
    // The response block being read, then the response.
    int blockStatus = 0;
    std::string blockText;
    HeaderLines blockHeaders;
    bool headersDone = false;
    bool proxyReply = false;  // the proxy refused the tunnel: its reply is the response
    int status = 0;
    std::string statusText;
    HeaderLines headers;
    // The lines of each name, in order: a reply may list a thousand files, each queried by name.
    std::unordered_map<std::string, std::vector<size_t>, TTextHash, TSameText> headerIndex;
    std::string body;
    size_t bodyPos = 0;

    void Reset() {
        exchange.reset();
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        multi = nullptr;
        easy = nullptr;
        headerList = nullptr;
        started = ready = done = readPaused = headersDone = proxyReply = tooSlow = false;
        rule = TStallWatch(StallLimits());
        result = CURLE_OK;
        total = given = 0;
        staging.clear();
        stagingPos = 0;
        blockStatus = status = 0;
        blockText.clear();
        statusText.clear();
        blockHeaders.clear();
        headers.clear();
        headerIndex.clear();
        body.clear();
        bodyPos = 0;
    }
};

template <class T>
T* Lookup(HINTERNET h, InternetHandle::Kind kind) {
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!h || !s.handles.count(h)) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (h->kind != kind) {
        Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(h);
}

HINTERNET Register(InternetHandle* h) {
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handles.insert(h);
    return h;
}

DWORD MapCurlError(const Request& r) {
    if (r.tooSlow) return ERROR_INTERNET_TOO_SLOW;
    switch (r.result) {
        case CURLE_OK:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PARTIAL_FILE:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_RECV_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verify = 0;
            curl_easy_getinfo(r.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            // OpenSSL's X509_V_ERR_CERT_NOT_YET_VALID (9) and X509_V_ERR_CERT_HAS_EXPIRED (10);
            // a chain that verified but failed here failed curl's host name check.
            if (verify == 9 || verify == 10) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
            if (verify == 0) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
            return ERROR_INTERNET_INVALID_CA;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// Whether a failed exchange got as far as a connection with the server (or proxy).
bool Reached(const Request& r) {
    if (r.ready) return true;
    switch (MapCurlError(r)) {
        case ERROR_INTERNET_NAME_NOT_RESOLVED:
        case ERROR_INTERNET_CANNOT_CONNECT:
        case ERROR_INTERNET_TIMEOUT:
        case ERROR_INTERNET_INVALID_URL:
        case ERROR_NOT_ENOUGH_MEMORY:
            return false;
        default:
            return true;
    }
}

// --- libcurl callbacks --------------------------------------------------------------------

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    size_t avail = r->staging.size() - r->stagingPos;
    if (avail == 0) {
        if (r->given >= r->total) return 0;
        r->readPaused = true;
        return CURL_READFUNC_PAUSE;
    }
    size_t n = std::min(avail, size * count);
    std::memcpy(buffer, r->staging.data() + r->stagingPos, n);
    r->stagingPos += n;
    return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    size_t len = size * count;
    if (r->headersDone) return len;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        size_t sp = line.find(' ');
        r->blockStatus = 0;
        r->blockText.clear();
        r->blockHeaders.clear();
        if (sp != std::string::npos) {
            r->blockStatus = std::atoi(line.c_str() + sp + 1);
            size_t sp2 = line.find(' ', sp + 1);
            if (sp2 != std::string::npos) r->blockText = TrimBlanks(line.substr(sp2 + 1));
        }
    } else if (line.empty()) {
        // libcurl hands over the proxy's reply to CONNECT too: it is told apart by having a
        // CONNECT code but no response code yet.
        long responseCode = 0, connectCode = 0;
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &responseCode);
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        bool connectReply = responseCode == 0 && connectCode != 0;
        bool passes = connectReply ? r->blockStatus / 100 == 2 : r->blockStatus / 100 == 1;
        if (!passes) {
            r->headersDone = true;
            r->proxyReply = connectReply;
            r->status = r->blockStatus;
            r->statusText = std::move(r->blockText);
            r->headers = std::move(r->blockHeaders);
            for (size_t i = 0; i < r->headers.size(); ++i) r->headerIndex[r->headers[i].first].push_back(i);
        }
        r->blockHeaders.clear();
        r->blockText.clear();
    } else if ((line[0] == ' ' || line[0] == '\t') && !r->blockHeaders.empty()) {
        r->blockHeaders.back().second += " " + TrimBlanks(line);
    } else {
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            r->blockHeaders.emplace_back(TrimBlanks(line.substr(0, colon)),
                                         TrimBlanks(line.substr(colon + 1)));
    }
    return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    if (r->bodyPos == r->body.size()) {
        r->body.clear();
        r->bodyPos = 0;
    }
    r->body.append(data, size * count);
    return size * count;
}

int OnPrereq(void* user, char*, char*, int, int) {
    static_cast<Request*>(user)->ready = true;
    return CURL_PREREQFUNC_OK;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    static_cast<Request*>(user)->sockets.Add(fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
    return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
    static_cast<Request*>(user)->sockets.Remove(fd);
    return close(fd);
}

// --- driving the exchange -----------------------------------------------------------------

// Drives the exchange until pred holds or it ends. Once connected, a wait in which no byte moves
// over the connection for the receive time-out ends it, and so does the stall rule, which spans
// the calls (the connect time-out covers the time before): a header line coming in slowly moves.
template <class Pred>
void Pump(Request* r, Pred pred) {
    TStallWatch timeout(State().receiveTimeoutMs, 1);
    timeout.Restart(r->sockets.Moved());
    while (!r->done && !pred()) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(r->multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(r->multi, &queued)) {
            if (m->msg == CURLMSG_DONE) {
                r->done = true;
                r->result = m->data.result;
            }
        }
        if (mc != CURLM_OK && !r->done) {
            r->done = true;
            r->result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        }
        if (r->done || pred()) break;
        const uint64_t moved = r->sockets.Moved();
        if (!r->ready) {
            timeout.Restart(moved);
            r->rule.Restart(moved);
        } else if (r->rule.Stalled(moved)) {
            r->tooSlow = r->done = true;
            r->result = CURLE_OPERATION_TIMEDOUT;
            break;
        } else if (timeout.Stalled(moved)) {
            r->done = true;
            r->result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        const int waitMs = WaitMs(timeout, r->rule);
        curl_multi_poll(r->multi, nullptr, 0, waitMs < 0 ? 1000 : waitMs, nullptr);
    }
}

void Resume(Request* r) {
    if (r->readPaused) {
        r->readPaused = false;
        curl_easy_pause(r->easy, CURLPAUSE_CONT);
    }
}

// Hands the staged body bytes to libcurl; false when the exchange broke without a response.
bool Flush(Request* r) {
    if (r->stagingPos < r->staging.size()) {
        Resume(r);
        Pump(r, [r] { return r->stagingPos == r->staging.size(); });
    }
    if (r->stagingPos == r->staging.size() || r->done) {
        r->staging.clear();
        r->stagingPos = 0;
    }
    if (r->done && !r->headersDone) return Fail(MapCurlError(*r));
    return true;
}

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether no_proxy (or NO_PROXY) exempts the host: "*", or a list of names separated by commas
// or blanks, each matching the host itself and the names under it.
bool Exempt(std::string host) {
    std::string list = Environment("no_proxy");
    if (list.empty()) list = Environment("NO_PROXY");
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    for (size_t pos = 0; pos < list.size();) {
        const size_t end = std::min(list.find_first_of(", ", pos), list.size());
        std::string name = list.substr(pos, end - pos);
        pos = end + 1;
        if (name == "*") return true;
        while (!name.empty() && name.front() == '.') name.erase(0, 1);
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (name.empty() || name.size() > host.size()) continue;
        const size_t tail = host.size() - name.size();
        if (SameText(host.substr(tail), name) && (tail == 0 || host[tail - 1] == '.')) return true;
    }
    return false;
}

// The proxy a request goes through: the session's, or for the system settings the one the
// environment names for its scheme (http_proxy; https_proxy or HTTPS_PROXY), else all_proxy or
// ALL_PROXY, unless no_proxy exempts the host; "" for none. Decided here, so that a request
// whose reply the layer reads knows its route as libcurl takes it.
std::string ProxyOf(const Request& r) {
    switch (r.settings.accessType) {
        case INTERNET_OPEN_TYPE_PROXY:
            return TrimBlanks(r.settings.proxyName).empty() ? "" : r.settings.proxyName;
        case INTERNET_OPEN_TYPE_PRECONFIG: {
            std::string proxy = r.secure ? Environment("https_proxy") : Environment("http_proxy");
            if (proxy.empty() && r.secure) proxy = Environment("HTTPS_PROXY");
            if (proxy.empty()) proxy = Environment("all_proxy");
            if (proxy.empty()) proxy = Environment("ALL_PROXY");
            return proxy.empty() || Exempt(r.server) ? "" : proxy;
        }
        default:
            return "";
    }
}

// Text decoded as URLs encode it ("%2D" for "-").
std::string UrlDecode(const std::string& text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (!decoded) return "";
    std::string value(decoded, static_cast<size_t>(length));
    std::fill(decoded, decoded + length, '\0');
    curl_free(decoded);
    return value;
}

// The credentials a proxy's URL carries ("http://user:password@host:port") as "user:password",
// decoded as libcurl takes them for its own requests; "" when it names no user.
std::string UrlCredentials(const std::string& proxy) {
    const TURI uri(proxy);
    const std::string user = UrlDecode(uri.Username);
    if (user.empty()) return "";
    return user + ":" + UrlDecode(uri.Password);
}

std::string BuildUrl(const Request& r) {
    std::string host = r.server;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string target = r.target.empty() ? "/" : r.target;
    if (target.front() != '/') target = "/" + target;
    return std::string(r.secure ? "https://" : "http://") + host + ":" + std::to_string(r.port) + target;
}

bool Configure(Request* r) {
    CURL* e = r->easy;
    std::string url = BuildUrl(*r);
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, r->httpVersion);
    if (!r->settings.agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r->settings.agent.c_str());
    // Only Host, User-Agent and Content-Length of libcurl's own headers go out.
    for (const char* h : {"Accept:", "Expect:", "Content-Type:", "Proxy-Connection:"})
        r->headerList = curl_slist_append(r->headerList, h);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headerList);

    if (r->verb == "GET" && r->total == 0) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->total));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(e, CURLOPT_READDATA, r);
        if (r->verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
    }

    r->proxy = ProxyOf(*r);
    curl_easy_setopt(e, CURLOPT_PROXY, r->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (!r->proxyUser.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, r->proxyUser.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, r->proxyPassword.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }

    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string caFile = TrustStore();
    if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());

    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, r);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, r);

    curl_easy_setopt(e, CURLOPT_SHARE, State().share);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, r);
    return ok;
}

// --- a reply read by the layer ----------------------------------------------------------------

DWORD ExchangeError(TCurlExchange::TResult r) {
    switch (r) {
        case TCurlExchange::TResult::TooLarge:
            return ERROR_HTTP_HEADER_SIZE_OVERFLOW;
        case TCurlExchange::TResult::Stalled:
            return ERROR_INTERNET_TOO_SLOW;
        case TCurlExchange::TResult::TimedOut:
            return ERROR_INTERNET_TIMEOUT;
        case TCurlExchange::TResult::Invalid:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        default:
            return ERROR_INTERNET_CONNECTION_RESET;
    }
}

// Connects through libcurl and sends the request's head; the body follows piece by piece.
bool SendOwnRequest(Request* r) {
    r->exchange = std::make_unique<TCurlExchange>(r->easy, r->maxHeaderSize, r->rule,
                                                  TStallWatch(State().receiveTimeoutMs.load(), 1));
    // A plain request goes to an HTTP proxy like every other one it forwards; https, through its
    // tunnel; through a SOCKS proxy, as to the server.
    TCurlExchange::TRoute route;
    route.Forwarded = !r->secure && !r->proxy.empty() && LowerCase(r->proxy).rfind("socks", 0) != 0;
    // The credentials set on the request, else those of the proxy's URL, as libcurl chooses.
    if (route.Forwarded)
        route.ProxyCredentials =
            r->proxyUser.empty() ? UrlCredentials(r->proxy) : r->proxyUser + ":" + r->proxyPassword;
    if (CURLcode rc = static_cast<CURLcode>(r->exchange->Connect(route)); rc != CURLE_OK) {
        r->done = true;
        r->result = rc;
        // A proxy that refused the tunnel has answered: its reply is the response.
        return r->headersDone ? true : Fail(MapCurlError(*r));
    }
    r->ready = true;
    std::vector<std::string> lines;
    if (!(r->verb == "GET" && r->total == 0)) lines.push_back("Content-Length: " + std::to_string(r->total));
    const std::string version = r->httpVersion == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0" : "HTTP/1.1";
    const std::string head = r->exchange->RequestHead(r->verb, version, r->settings.agent, lines);
    if (r->exchange->Send(head.data(), head.size()) != TCurlExchange::TResult::Ok) {
        r->done = true;
        r->result = CURLE_SEND_ERROR;
        return Fail(ERROR_INTERNET_CONNECTION_ABORTED);
    }
    return true;
}

bool WriteOwnRequest(Request* r, const void* buffer, DWORD length) {
    const auto res = r->done ? TCurlExchange::TResult::Ok
                             : r->exchange->Send(static_cast<const char*>(buffer), length);
    if (res != TCurlExchange::TResult::Ok) {
        r->done = true;
        r->result = CURLE_SEND_ERROR;
        return Fail(res == TCurlExchange::TResult::Broken ? ERROR_INTERNET_CONNECTION_ABORTED : ExchangeError(res));
    }
    r->given += length;  // after a proxy's refusal the body is not wanted
    return true;
}

bool ReadOwnResponseHead(Request* r) {
    if (r->done) return r->headersDone ? true : Fail(MapCurlError(*r));
    TCurlExchange& x = *r->exchange;
    if (TCurlExchange::TResult res = x.ReadHead(); res != TCurlExchange::TResult::Ok) {
        r->done = true;
        r->result = CURLE_RECV_ERROR;
        return Fail(ExchangeError(res));
    }
    r->status = x.Status;
    r->statusText = x.StatusText;
    r->headers = std::move(x.Headers);
    for (size_t i = 0; i < r->headers.size(); ++i) r->headerIndex[r->headers[i].first].push_back(i);
    r->headersDone = true;
    return true;
}

bool CopyText(const std::string& text, void* buffer, DWORD* bufferLength) {
    if (!buffer || !bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    if (text.size() + 1 > *bufferLength) {
        *bufferLength = static_cast<DWORD>(text.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *bufferLength = static_cast<DWORD>(text.size());
    return true;
}

bool CopyNumber(const std::string& text, void* buffer, DWORD* bufferLength) {
    if (!buffer || !bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    if (*bufferLength < sizeof(DWORD)) {
        *bufferLength = sizeof(DWORD);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return Fail(ERROR_HTTP_INVALID_HEADER);
    uint64_t v = std::stoull(text);
    if (v > UINT32_MAX) return Fail(ERROR_HTTP_INVALID_HEADER);
    DWORD d = static_cast<DWORD>(v);
    std::memcpy(buffer, &d, sizeof d);
    *bufferLength = sizeof d;
    return true;
}

}  // namespace

DWORD GetLastError() {
    return lastError;
}
void SetLastError(DWORD code) {
    lastError = code;
}

HINTERNET InternetOpen(const std::string& agent, DWORD accessType, const std::string& proxyName,
                       DWORD flags) {
    if (flags != 0 || (accessType != INTERNET_OPEN_TYPE_PRECONFIG &&
                       accessType != INTERNET_OPEN_TYPE_DIRECT && accessType != INTERNET_OPEN_TYPE_PROXY)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* s = new Session;
    s->settings = {agent, accessType, accessType == INTERNET_OPEN_TYPE_PROXY ? proxyName : ""};
    return Register(s);
}

HINTERNET InternetConnect(HINTERNET session, const std::string& serverName, uint16_t port, DWORD service,
                          DWORD flags) {
    auto* s = Lookup<Session>(session, InternetHandle::Kind::Session);
    if (!s) return nullptr;
    if (service != INTERNET_SERVICE_HTTP || flags != 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* c = new Connection;
    c->settings = s->settings;
    c->server = serverName;
    c->port = port;
    return Register(c);
}

HINTERNET HttpOpenRequest(HINTERNET connect, const std::string& verb, const std::string& objectName,
                          const std::string& version, DWORD flags) {
    auto* c = Lookup<Connection>(connect, InternetHandle::Kind::Connection);
    if (!c) return nullptr;
    long httpVersion;
    if (version == "HTTP/1.0") {
        httpVersion = CURL_HTTP_VERSION_1_0;
    } else if (version.empty() || version == "HTTP/1.1") {
        httpVersion = CURL_HTTP_VERSION_1_1;
    } else {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* r = new Request;
    r->settings = c->settings;
    r->server = c->server;
    r->port = c->port;
    r->verb = verb.empty() ? "GET" : verb;
    r->target = objectName;
    r->httpVersion = httpVersion;
    r->secure = (flags & INTERNET_FLAG_SECURE) != 0;
    return Register(r);
}

bool InternetSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length) {
    if (!handle && option == INTERNET_OPTION_END_BROWSER_SESSION) {
        CURL* e = curl_easy_init();
        if (!e) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        curl_easy_setopt(e, CURLOPT_SHARE, State().share);
        curl_easy_setopt(e, CURLOPT_COOKIELIST, "SESS");
        curl_easy_cleanup(e);
        return true;
    }
    if (option != INTERNET_OPTION_PROXY_USERNAME && option != INTERNET_OPTION_PROXY_PASSWORD &&
        option != INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE)
        return Fail(ERROR_INTERNET_INVALID_OPTION);
    auto* r = Lookup<Request>(handle, InternetHandle::Kind::Request);
    if (!r) return false;
    if (option == INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE) {
        if (!buffer || length != sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
        std::memcpy(&r->maxHeaderSize, buffer, sizeof(DWORD));
        return true;
    }
    if (length > 0 && !buffer) return Fail(ERROR_INVALID_PARAMETER);
    std::string value(static_cast<const char*>(buffer), length);
    if (option == INTERNET_OPTION_PROXY_USERNAME) {
        r->proxyUser = std::move(value);
    } else {
        std::fill(r->proxyPassword.begin(), r->proxyPassword.end(), '\0');
        r->proxyPassword = std::move(value);
    }
    return true;
}

bool HttpSendRequestEx(HINTERNET request, const INTERNET_BUFFERS* buffersIn, DWORD flags) {
    auto* r = Lookup<Request>(request, InternetHandle::Kind::Request);
    if (!r) return false;
    if ((flags & ~HSR_INITIATE) != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (buffersIn &&
        (buffersIn->dwStructSize != sizeof(INTERNET_BUFFERS) || buffersIn->Next || buffersIn->lpcszHeader ||
         buffersIn->dwHeadersLength || buffersIn->lpvBuffer || buffersIn->dwBufferLength))
        return Fail(ERROR_INVALID_PARAMETER);
    r->Reset();
    r->total = buffersIn ? buffersIn->dwBufferTotal : 0;
    if (r->maxHeaderSize == 0) r->multi = curl_multi_init();
    r->easy = curl_easy_init();
    if ((r->maxHeaderSize == 0 && !r->multi) || !r->easy) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    r->started = true;
    if (!Configure(r)) {
        r->done = true;
        r->result = CURLE_URL_MALFORMAT;
        return Fail(ERROR_INTERNET_INVALID_URL);
    }
    if (r->maxHeaderSize > 0) return SendOwnRequest(r);
    curl_multi_add_handle(r->multi, r->easy);
    Pump(r, [r] { return r->ready || r->headersDone; });
    if (r->done && !r->headersDone) return Fail(MapCurlError(*r));
    return true;
}

bool InternetWriteFile(HINTERNET request, const void* buffer, DWORD length, DWORD* written) {
    auto* r = Lookup<Request>(request, InternetHandle::Kind::Request);
    if (!r) return false;
    if (written) *written = 0;
    if (!r->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (length > 0 && !buffer) return Fail(ERROR_INVALID_PARAMETER);
    if (r->given + length > r->total) return Fail(ERROR_INVALID_PARAMETER);
    if (r->exchange) {
        if (!WriteOwnRequest(r, buffer, length)) return false;
    } else if (r->done) {
        if (!r->headersDone) return Fail(MapCurlError(*r));
        r->given += length;  // answered already: the rest of the body is not wanted
    } else {
        r->staging.append(static_cast<const char*>(buffer), length);
        r->given += length;
        if (r->staging.size() - r->stagingPos >= kStagingLimit && !Flush(r)) return false;
    }
    if (written) *written = length;
    return true;
}

bool HttpEndRequest(HINTERNET request) {
    auto* r = Lookup<Request>(request, InternetHandle::Kind::Request);
    if (!r) return false;
    if (!r->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (r->given < r->total) {
        r->Reset();
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    }
    if (r->exchange) return ReadOwnResponseHead(r);
    if (!Flush(r)) return false;
    Resume(r);
    Pump(r, [r] { return r->headersDone; });
    if (!r->headersDone) return Fail(MapCurlError(*r));
    return true;
}

bool HttpQueryInfo(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD* index) {
    auto* r = Lookup<Request>(request, InternetHandle::Kind::Request);
    if (!r) return false;
    bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
    DWORD level = infoLevel & ~HTTP_QUERY_FLAG_NUMBER;
    std::string value;
    if (level == HTTP_QUERY_STATUS_CODE) {
        if (r->headersDone) {
            value = std::to_string(r->status);
        } else {
            if (!r->done || !Reached(*r)) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
            value = "0";  // reached, but no response came
        }
    } else if (level == HTTP_QUERY_STATUS_TEXT) {
        if (!r->headersDone) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
        value = r->statusText;
    } else if (level == HTTP_QUERY_CONTENT_LENGTH || level == HTTP_QUERY_CUSTOM) {
        std::string name = "Content-Length";
        if (level == HTTP_QUERY_CUSTOM) {
            if (!buffer || !bufferLength) return Fail(ERROR_INVALID_PARAMETER);
            name = static_cast<const char*>(buffer);
        }
        if (!r->headersDone) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
        const DWORD wanted = index ? *index : 0;
        auto lines = r->headerIndex.find(name);
        if (lines == r->headerIndex.end() || wanted >= lines->second.size())
            return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
        value = r->headers[lines->second[wanted]].second;
    } else {
        return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
    }
    bool ok = number ? CopyNumber(value, buffer, bufferLength) : CopyText(value, buffer, bufferLength);
    if (ok && index) ++*index;
    return ok;
}

bool InternetReadFile(HINTERNET request, void* buffer, DWORD length, DWORD* read) {
    auto* r = Lookup<Request>(request, InternetHandle::Kind::Request);
    if (!r) return false;
    if (read) *read = 0;
    if (!r->headersDone) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (!buffer || !read) return Fail(ERROR_INVALID_PARAMETER);
    if (length == 0) return true;
    if (r->exchange && !r->done) {
        size_t n = 0;
        if (TCurlExchange::TResult res = r->exchange->ReadBody(static_cast<char*>(buffer), length, n);
            res != TCurlExchange::TResult::Ok)
            return Fail(ExchangeError(res));
        *read = static_cast<DWORD>(n);
        return true;
    }
    Pump(r, [r] { return r->bodyPos < r->body.size(); });
    size_t avail = r->body.size() - r->bodyPos;
    if (avail > 0) {
        size_t n = std::min<size_t>(avail, length);
        std::memcpy(buffer, r->body.data() + r->bodyPos, n);
        r->bodyPos += n;
        *read = static_cast<DWORD>(n);
        return true;
    }
    // The end: a clean one, a connection closed before the announced length, or the proxy's
    // refusal of the tunnel, whose body libcurl keeps to itself.
    if (r->result == CURLE_OK || r->result == CURLE_PARTIAL_FILE || r->proxyReply) return true;
    return Fail(MapCurlError(*r));
}

bool InternetCloseHandle(HINTERNET handle) {
    Shared& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!handle || !s.handles.erase(handle)) return Fail(ERROR_INVALID_HANDLE);
    }
    delete handle;
    return true;
}

void SetTrustStore(const std::string& caFile) {
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.caFile = caFile;
}

void SetReceiveTimeout(long milliseconds) {
    State().receiveTimeoutMs = milliseconds;
}

long ReceiveTimeout() {
    return State().receiveTimeoutMs;
}

std::string TrustStore() {
    Shared& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.caFile.empty() ? DefaultTrustStore() : s.caFile;
}

}  // namespace internet
