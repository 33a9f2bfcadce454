#include "platform/http/HttpClient.h"
#include "platform/http/CurlExchange.h"
#include "platform/net/StallRule.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

constexpr long kReceiveBufferSize = 256 * 1024;
constexpr long kSendBufferSize = 1024 * 1024;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrimLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// The code of a status line ("HTTP/1.1 200 OK"); 0 when it has none.
int StatusOf(const std::string& statusLine) {
    const size_t sp = statusLine.find(' ');
    return sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
}

}  // namespace

// State of one request, shared with curl's callbacks.
struct THttpClient::Transfer {
    THttpClient* client = nullptr;
    CURL* curl = nullptr;
    std::string url;
    TStream* response = nullptr;
    const std::string* textBody = nullptr;
    const TMultipartForm* form = nullptr;
    int64_t total = 0;  // of the request body
    int64_t sent = 0;
    bool writeEnded = false;
    int64_t received = 0;
    bool readBegun = false;
    bool errorReply = false;
    bool unread = false;  // a reply without Content-Length, left after its headers
    TStallWatch stall{0, 0};
    bool stalled = false;
    std::string errorBody;
    std::string statusLine;
    std::vector<std::string> headerLines;
    std::exception_ptr failure;

    int64_t DeclaredLength() const {
        for (auto& l : headerLines) {
            size_t colon = l.find(':');
            int64_t v = 0;
            if (colon != std::string::npos && SameText(Trim(l.substr(0, colon)), "Content-Length") &&
                TryStrToInt64(Trim(l.substr(colon + 1)), v) && v >= 0)
                return v;
        }
        return -1;
    }

    void EndWrite() {
        if (writeEnded) return;
        writeEnded = true;
        if (client->OnWorkEnd) client->OnWorkEnd(*client, TWorkMode::Write);
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string line = TrimLineEnd(std::string(data, size * count));
        if (line.rfind("HTTP/", 0) == 0) {  // a new reply (after an interim one)
            t->statusLine = line;
            t->headerLines.clear();
        } else if (!line.empty()) {
            t->headerLines.push_back(line);
        } else if (StatusOf(t->statusLine) >= 200 && t->DeclaredLength() < 0) {
            t->unread = true;  // the body is not read: it has no declared end
            return 0;
        }
        return size * count;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t n = size * count;
        try {
            long code = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
            if (code != 200) {
                t->errorReply = true;
                t->errorBody.append(data, n);
                return n;
            }
            THttpClient& c = *t->client;
            if (!t->readBegun) {
                t->readBegun = true;
                if (c.OnWorkBegin)
                    c.OnWorkBegin(c, TWorkMode::Read, std::max<int64_t>(0, t->DeclaredLength()));
            }
            t->response->WriteBuffer(data, n);
            t->received += static_cast<int64_t>(n);
            if (c.OnWork) c.OnWork(c, TWorkMode::Read, t->received);
            return n;
        } catch (...) {
            t->failure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
    }

    static size_t OnSend(char* buffer, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        size_t n = 0;
        try {
            if (t->form) {
                n = t->form->Read(t->sent, buffer, size * count);
            } else {
                size_t left = t->textBody->size() - static_cast<size_t>(t->sent);
                n = std::min(left, size * count);
                std::memcpy(buffer, t->textBody->data() + t->sent, n);
            }
            t->sent += static_cast<int64_t>(n);
            THttpClient& c = *t->client;
            if (n > 0 && c.OnWork) c.OnWork(c, TWorkMode::Write, t->sent);
            if (t->sent >= t->total) t->EndWrite();
            return n;
        } catch (...) {
            t->failure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    // Every byte of the connection counts, a header line still coming in too.
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(self);
        t->stalled = t->stall.Stalled(t->client->socketBytes_.Moved());
        return t->stalled ? 1 : 0;
    }

    static int OnSocket(void* bytes, curl_socket_t fd, curlsocktype purpose) {
        if (purpose == CURLSOCKTYPE_IPCXN) static_cast<TSocketBytes*>(bytes)->Add(fd);
        return CURL_SOCKOPT_OK;
    }

    static int OnCloseSocket(void* bytes, curl_socket_t fd) {
        static_cast<TSocketBytes*>(bytes)->Remove(fd);
        return close(fd);
    }

    static int OnSeek(void* self, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(self);
        if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        t->sent = offset;
        return CURL_SEEKFUNC_OK;
    }
};

THttpClient::THttpClient() {
    GlobalInit();
    curl_ = curl_easy_init();
    if (!curl_) throw EHttpSocketError("N\xe3o foi poss\xedvel iniciar o cliente HTTP");
}

THttpClient::~THttpClient() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string THttpClient::StallFailureText() const {
    return ReadTimeout > 0 ? curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) : StallText(StallLimits());
}

void THttpClient::Post(const std::string& url, const std::vector<std::string>& lines, TStream& response) {
    std::string body;
    for (auto& line : lines) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && eq + 1 == line.size()) continue;  // no value: not sent
        if (!body.empty()) body += '&';
        body += line;
    }
    Perform(url, "POST", "application/x-www-form-urlencoded", &body, nullptr, response);
}

void THttpClient::Post(const std::string& url, const TMultipartForm& form, TStream& response) {
    Perform(url, "POST", form.RequestContentType(), nullptr, &form, response);
}

void THttpClient::Get(const std::string& url, TStream& response) {
    Perform(url, "GET", "", nullptr, nullptr, response);
}

void THttpClient::Perform(const std::string& url, const std::string& method, const std::string& contentType,
                          const std::string* textBody, const TMultipartForm* form, TStream& response) {
    CURL* curl = static_cast<CURL*>(curl_);
    responseCode_ = 0;
    statusLine_.clear();
    rawHeaders_.Clear();
    contentLength_ = -1;

    // A reset clears the options of the last request but keeps its connection open for this one.
    curl_easy_reset(curl);
    Transfer t;
    t.client = this;
    t.curl = curl;
    t.url = url;
    t.response = &response;
    t.textBody = textBody;
    t.form = form;
    char error[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    if (!UserAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(0, ConnectTimeout)));
    // A peer that accepts and never answers, stalls or trickles must not hold the pass for ever.
    t.stall = ReadTimeout > 0 ? TStallWatch(ReadTimeout, 1) : TStallWatch(StallLimits());
    t.stall.Restart(socketBytes_.Moved());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &socketBytes_);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &socketBytes_);
    // Larger pieces than libcurl's own (16 KB in, 64 KB out): fewer callbacks and system calls
    // per large file.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(KeepAliveIdle));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(KeepAliveInterval));

    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!CAFile.empty()) {  // in place of the system's store, not beside it
        curl_easy_setopt(curl, CURLOPT_CAINFO, CAFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }

    if (ProxyServer.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    } else {
        curl_easy_setopt(curl, CURLOPT_PROXY, ProxyServer.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(ProxyPort));
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (ProxyBasicAuthentication) {
            curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, ProxyUser.c_str());
            curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, ProxyPassword.c_str());
        }
    }
    if (CookieManager) {
        curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(CookieManager->Handle()));
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine, on the shared store
    }

    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    bool sends = method == "POST";
    t.writeEnded = !sends;
    if (sends) {
        t.total = form ? form->Size() : static_cast<int64_t>(textBody->size());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.total));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::OnSend);
        curl_easy_setopt(curl, CURLOPT_READDATA, &t);
        curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
        curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    // The header list, the error buffer and the cookie store must not stay in the handle after
    // this call: the store may be freed before the client (its cookies stay in the store).
    struct Cleanup {
        CURL* curl;
        curl_slist* headers;
        ~Cleanup() {
            curl_easy_setopt(curl, CURLOPT_COOKIEFILE, nullptr);  // a reset would not free its list
            curl_easy_setopt(curl, CURLOPT_SHARE, nullptr);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
            curl_slist_free_all(headers);
        }
    } cleanup{curl, headers};
    if (MaxHeaderSize > 0) {
        PerformOwnRead(t, method, contentType, error, response);
        return;
    }
    if (sends && OnWorkBegin) OnWorkBegin(*this, TWorkMode::Write, t.total);
    if (sends && t.total == 0) t.EndWrite();
    CURLcode rc = curl_easy_perform(curl);
    t.EndWrite();  // when the body could not be sent whole
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.stalled) throw EHttpSocketError(StallFailureText());

    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    responseCode_ = static_cast<int>(code);
    statusLine_ = t.statusLine;
    for (auto& line : t.headerLines) {
        size_t colon = line.find(':');
        if (colon != std::string::npos) rawHeaders_.Add(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    contentLength_ = t.DeclaredLength();

    // An error status counts even when the peer then dropped the connection (a proxy that
    // refuses does so before it has read the body). A body that ends early is handed over as
    // received: the caller checks its length.
    bool replied = code != 0 && !statusLine_.empty();
    if (replied && code != 200) throw EHttpProtocolError(statusLine_, responseCode_, t.errorBody);
    if (rc != CURLE_OK && !(rc == CURLE_PARTIAL_FILE && replied) && !t.unread)
        throw EHttpSocketError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    if (!t.readBegun && OnWorkBegin)
        OnWorkBegin(*this, TWorkMode::Read, std::max<int64_t>(0, contentLength_));
    if (OnWorkEnd) OnWorkEnd(*this, TWorkMode::Read);
}

// The request written and its reply read here, over a connection libcurl opened with the
// options set for it; failures read as libcurl's would.
void THttpClient::PerformOwnRead(Transfer& t, const std::string& method, const std::string& contentType,
                                 const char* error, TStream& response) {
    // A handle of its own, freed at the end: libcurl keeps a connect-only connection with the
    // handle that made it, and leaks it when that handle goes on to other transfers.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> own(curl_easy_duphandle(t.curl), curl_easy_cleanup);
    if (!own) throw EHttpSocketError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    CURL* curl = own.get();
    if (CookieManager) {  // a duplicate shares nothing
        curl_easy_setopt(curl, CURLOPT_SHARE, static_cast<CURLSH*>(CookieManager->Handle()));
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    }
    TCurlExchange exchange(curl, MaxHeaderSize, t.stall);
    auto fail = [&](TCurlExchange::TResult r) {
        if (r == TCurlExchange::TResult::TooLarge) throw EHttpSocketError(HeaderBlockTooLargeText(MaxHeaderSize));
        if (r == TCurlExchange::TResult::Stalled) throw EHttpSocketError(StallFailureText());
        const CURLcode code = r == TCurlExchange::TResult::Stalled   ? CURLE_OPERATION_TIMEDOUT
                              : r == TCurlExchange::TResult::Invalid ? CURLE_WEIRD_SERVER_REPLY
                                                                     : CURLE_RECV_ERROR;
        throw EHttpSocketError(curl_easy_strerror(code));
    };
    // A plain request goes to the proxy like every other one it forwards; https, through its tunnel.
    TCurlExchange::TRoute route;
    route.Forwarded = !ProxyServer.empty() && !SameText(t.url.substr(0, 8), "https://");
    if (route.Forwarded && ProxyBasicAuthentication) route.ProxyCredentials = ProxyUser + ":" + ProxyPassword;
    if (CURLcode rc = static_cast<CURLcode>(exchange.Connect(route)); rc != CURLE_OK) {
        if (t.stalled) throw EHttpSocketError(StallFailureText());
        throw EHttpSocketError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }

    std::vector<std::string> lines;
    if (!contentType.empty()) lines.push_back("Content-Type: " + contentType);
    if (method == "POST") lines.push_back("Content-Length: " + IntToStr(t.total));
    lines.push_back("Connection: close");  // the connection serves this request only
    const std::string head = exchange.RequestHead(method, "HTTP/1.1", UserAgent, lines);
    if (exchange.Send(head.data(), head.size()) != TCurlExchange::TResult::Ok)
        throw EHttpSocketError(curl_easy_strerror(CURLE_SEND_ERROR));
    std::vector<char> piece(kSendBufferSize);
    for (int64_t sent = 0; sent < t.total;) {
        const size_t n = t.form ? t.form->Read(sent, piece.data(), piece.size())
                                : std::min(piece.size(), t.textBody->size() - static_cast<size_t>(sent));
        if (!t.form) std::memcpy(piece.data(), t.textBody->data() + sent, n);
        if (n == 0 || exchange.Send(piece.data(), n) != TCurlExchange::TResult::Ok)
            throw EHttpSocketError(curl_easy_strerror(CURLE_SEND_ERROR));
        sent += static_cast<int64_t>(n);
    }

    if (TCurlExchange::TResult r = exchange.ReadHead(); r != TCurlExchange::TResult::Ok) fail(r);
    responseCode_ = exchange.Status;
    statusLine_ = exchange.StatusLine;
    for (auto& [name, value] : exchange.Headers) rawHeaders_.Add(name, value);
    contentLength_ = exchange.ContentLength;
    const bool success = responseCode_ == 200;
    std::string errorBody;
    while (contentLength_ >= 0) {  // else not read: it has no declared end
        size_t n = 0;
        if (TCurlExchange::TResult r = exchange.ReadBody(piece.data(), piece.size(), n);
            r != TCurlExchange::TResult::Ok) {
            if (success) fail(r);
            break;  // the status is the failure: a proxy that refuses drops the connection
        }
        if (n == 0) break;
        if (success)
            response.WriteBuffer(piece.data(), n);
        else
            errorBody.append(piece.data(), n);
    }
    if (!success) throw EHttpProtocolError(statusLine_, responseCode_, errorBody);
}
