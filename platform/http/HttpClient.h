// The built-in HTTP client: HTTP/1.1 requests that keep their connection alive from one request
// to the next, over TLS for "https" URLs, optionally through an HTTP proxy, with an attached
// cookie store. One client belongs to one thread at a time; every call blocks until done.
#pragma once

#include "platform/tls/TrustStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/CookieManager.h"
#include "platform/http/HeaderList.h"
#include "platform/http/MultipartForm.h"
#include "platform/net/StallRule.h"
#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"

// A reply whose status is not 200. The message is the reply's status line as read
// ("HTTP/1.1 404 Not Found"); the reply's body (when it has a Content-Length) is kept apart and
// never written to the caller's stream.
class EHttpProtocolError : public Exception {
public:
    EHttpProtocolError(std::string statusLine, int code, std::string body)
        : Exception(std::move(statusLine)), ErrorCode(code), ErrorMessage(std::move(body)) {}
    int ErrorCode;
    std::string ErrorMessage;
};

// Any other failure of a request (name resolution, connection, TLS, transfer, proxy tunnel);
// the message says what failed, without credentials.
class EHttpSocketError : public Exception {
public:
    using Exception::Exception;
};

enum class TWorkMode { Read = 0, Write = 1 };

class THttpClient;
using TWorkBeginEvent = std::function<void(THttpClient& sender, TWorkMode mode, int64_t total)>;
using TWorkEvent = std::function<void(THttpClient& sender, TWorkMode mode, int64_t position)>;
using TWorkEndEvent = std::function<void(THttpClient& sender, TWorkMode mode)>;

class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Settings, read at the start of every request.
    std::string UserAgent;
    std::string ProxyServer;  // empty: direct connection (proxy variables of the environment ignored)
    int ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
    bool ProxyBasicAuthentication = false;  // offers ProxyUser/ProxyPassword to the proxy
    // Trusted authorities for TLS: the system's trust store when empty, else only this PEM file
    // (by default the one SSL_CERT_FILE names).
    std::string CAFile = DefaultTrustStore();
    int ConnectTimeout = 30000;  // milliseconds to establish a connection; 0 is no limit
    // Milliseconds without data before a request fails; 0: the transports' stall rule
    // (platform/net/StallRule.h) applies.
    int ReadTimeout = 0;
    // TCP keep-alive probes, so a peer that vanished ends the request instead of hanging it.
    int KeepAliveIdle = 60;                   // seconds
    int KeepAliveInterval = 15;               // seconds
    TCookieManager* CookieManager = nullptr;  // not owned; must live while attached
    // The largest header block a reply may carry; 0 keeps libcurl's own limit (300 KB). When
    // set, the request goes over a connection libcurl opens (TLS included; to the proxy as any
    // other request, a plain one in absolute form, an https one through its tunnel), carrying
    // the attached store's cookies, and this layer reads the reply: a
    // broker names its waiting files in headers. A larger block fails with EHttpSocketError;
    // cookies the reply sets are not stored, and no work events are reported.
    size_t MaxHeaderSize = 0;

    // Work events: a request body is reported in write mode (begin with its total, progress
    // with the position, end), the reply's body in read mode (begin with its Content-Length or
    // 0 when unknown). An exception from a handler ends the request and is raised again.
    TWorkBeginEvent OnWorkBegin;
    TWorkEvent OnWork;
    TWorkEndEvent OnWorkEnd;

    // POST of "application/x-www-form-urlencoded": the lines ("name=value", values already
    // encoded by the caller) joined by "&", no line break at the end; a line whose value is
    // empty is left out. The reply's body is written to response.
    void Post(const std::string& url, const std::vector<std::string>& lines, TStream& response);
    // POST of a multipart form with its content type, the form read while it is sent.
    void Post(const std::string& url, const TMultipartForm& form, TStream& response);
    void Get(const std::string& url, TStream& response);

    // The last reply: a body cut short of its Content-Length is no failure here (the caller
    // compares the bytes received with ContentLength()). A reply without Content-Length is not
    // read beyond its headers, since its body has no declared end (or a chunked one, which may
    // never come): nothing is written to the stream, ContentLength() is -1, the connection is
    // dropped.
    int ResponseCode() const { return responseCode_; }
    const std::string& ResponseText() const { return statusLine_; }  // the status line
    const THeaderList& RawHeaders() const { return rawHeaders_; }
    int64_t ContentLength() const { return contentLength_; }  // -1 when the reply had none

private:
    struct Transfer;
    void Perform(const std::string& url, const std::string& method, const std::string& contentType,
                 const std::string* textBody, const TMultipartForm* form, TStream& response);
    std::string StallFailureText() const;
    void PerformOwnRead(Transfer& t, const std::string& method, const std::string& contentType,
                        const char* error, TStream& response);

    void* curl_;
    TSocketBytes socketBytes_;  // of the handle's connections, which live from request to request
    int responseCode_ = 0;
    std::string statusLine_;
    THeaderList rawHeaders_;
    int64_t contentLength_ = -1;
};
