/*
 * A synchronous HTTP client over WinInet. The URL overloads split a URL into host, port and
 * target, and every path ends in DoRequest. DoRequest opens a session, a connection and a request,
 * all held by THandles. It sends the body in pieces, resends with the proxy credentials while the
 * answer is 407, accepts only 200, and reads the body. ContentLength is the only state that
 * requests leave behind.
 */
#include "service/WIHTTPClient.h"

#include <algorithm>

#include "platform/http/CurlExchange.h"
#include "platform/http/URI.h"
#include "platform/net/StallRule.h"
#include "platform/sysutils/SysUtils.h"

using namespace internet;

namespace {

// The size of every body write and of the read buffer.
constexpr DWORD kPieceSize = 2048;
// Caps the reservation made from an announced length at 1 GiB, whatever the server announces.
constexpr size_t kReserveLimit = size_t{1} << 30;
constexpr DWORD kTextBufferSize = 5000;
constexpr DWORD kCertificateDateInvalid = 12037;

// The URL's port text, trimmed, as a number; without one, 443 when secure, else 80.
uint16_t DefaultPort(const TURI& uri, bool secure) {
    std::string port = Trim(uri.Port);
    if (port.empty()) return secure ? 443 : 80;
    return static_cast<uint16_t>(StrToInt(port));
}

// Closes the request, then the connection, then the session, whatever happened.
struct THandles {
    // Handles are closed in the reverse order of opening. A handle left null because its open step
    // did not run is skipped.
    HINTERNET Session = nullptr, Connect = nullptr, Request = nullptr;
    ~THandles() {
        if (Request) InternetCloseHandle(Request);
        if (Connect) InternetCloseHandle(Connect);
        if (Session) InternetCloseHandle(Session);
    }
};

// message, then separator and what the last failure's code says beyond it, in the other
// transport's words; message alone when it says nothing more.
std::string WithFailureText(const std::string& message, const std::string& separator,
                            uint32_t maxHeaderSize) {
    // This reads the thread's last error, so it must run right after the failing call with no
    // other API call in between. ReadResponse passes 0 as maxHeaderSize because header overflow
    // cannot arise while reading the body.
    switch (GetLastError()) {
        case ERROR_INTERNET_TOO_SLOW:
            return message + separator + StallText(StallLimits());
        case ERROR_HTTP_HEADER_SIZE_OVERFLOW:
            return message + separator + HeaderBlockTooLargeText(maxHeaderSize);
        default:
            return message;
    }
}

std::string ReadResponse(HINTERNET request, int32_t contentLength) {
    std::string response;
    // Room for the announced length at once: growing a large body piece by piece copies it over
    // and over. A length larger than the body only reserves address space.
    if (contentLength > 0)
        response.reserve(std::min<size_t>(static_cast<size_t>(contentLength), kReserveLimit));
    char buffer[kPieceSize];
    for (;;) {
        DWORD read = 0;
        if (!InternetReadFile(request, buffer, sizeof buffer, &read))
            throw Exception(WithFailureText("Erro ao obter HTTP/Response. Read error.", " ", 0));
        // A successful read of 0 bytes marks the end of the body.
        if (read == 0) break;
        response.append(buffer, read);
    }
    return response;
}

bool QueryNumber(HINTERNET request, DWORD level, DWORD& value) {
    DWORD length = sizeof value;
    DWORD index = 0;
    // HTTP_QUERY_FLAG_NUMBER makes WinInet return the header as a DWORD in value. The call fails
    // when the header is absent.
    return HttpQueryInfo(request, level | HTTP_QUERY_FLAG_NUMBER, &value, &length, &index);
}

int32_t QueryStatusCode(HINTERNET request) {
    DWORD value = 0;
    if (!QueryNumber(request, HTTP_QUERY_STATUS_CODE, value))
        throw Exception("N\xe3o foi poss\xedvel obter o HTTP Status Code (HttpQueryInfo, WinInet.dll).");
    return static_cast<int32_t>(value);
}

int32_t QueryContentLength(HINTERNET request) {
    DWORD value = 0;
    if (!QueryNumber(request, HTTP_QUERY_CONTENT_LENGTH, value))
        throw Exception("N\xe3o foi poss\xedvel obter o content-length (HttpQueryInfo, WinInet.dll) .");
    // Because this throws when the header is absent, a 200 response without Content-Length fails
    // the whole request.
    return static_cast<int32_t>(value);
}

// Queries a text into a buffer of 5000 bytes of which 4999 are declared.
std::string QueryText(HINTERNET request, DWORD level, const std::string& name) {
    char buffer[kTextBufferSize] = {};
    // For HTTP_QUERY_CUSTOM the same buffer carries the header name in and the value out, so the
    // name is copied in first. The zero fill, together with a declared length of 4999, keeps a
    // terminating zero at the end.
    std::copy_n(name.begin(), std::min<size_t>(name.size(), kTextBufferSize - 1), buffer);
    DWORD length = kTextBufferSize - 1;
    DWORD index = 0;
    // A header that is absent or too long for the buffer gives "", the same as an empty header.
    if (!HttpQueryInfo(request, level, buffer, &length, &index)) return "";
    return std::string(buffer);
}

std::string QueryStatusText(HINTERNET request) {
    return QueryText(request, HTTP_QUERY_STATUS_TEXT, "");
}

}  // namespace

TWIHTTPClient::TWIHTTPClient(bool useIEProxySettings, const std::string& proxy, const std::string& agent)
    : Agent(agent), UseIEProxySettings(useIEProxySettings), Proxy(proxy) {}

void TWIHTTPClient::Get(const std::string& url, std::string& response) {
    TURI uri(url);
    bool secure = uri.Protocol == "https";
    std::string target = uri.Path + uri.Document;
    // A query of "x=1" is appended as "?x=1".
    if (!uri.Params.empty()) target += "?" + uri.Params;
    Get(uri.Host, DefaultPort(uri, secure), target, "", secure, response);
}

void TWIHTTPClient::Post(const std::string& url, const std::string& body) {
    TURI uri(url);
    bool secure = uri.Protocol == "https";
    std::string response;
    // Only Path and Document go out as the target, and the read response is discarded when this
    // returns.
    Post(uri.Host, DefaultPort(uri, secure), uri.Path + uri.Document, body, secure, response);
}

void TWIHTTPClient::Get(const std::string& host, uint16_t port, const std::string& target,
                        const std::string& body, bool secure, std::string& response) {
    DoRequest(host, target, port, "GET", body, secure, response);
}

void TWIHTTPClient::Post(const std::string& host, uint16_t port, const std::string& target,
                         const std::string& body, bool secure, std::string& response) {
    DoRequest(host, target, port, "POST", body, secure, response);
}

void TWIHTTPClient::DoRequest(const std::string& host, const std::string& target, uint16_t port,
                              const std::string& verb, const std::string& body, bool secure,
                              std::string& response) {
    // Reset first, so a request that throws leaves 0 behind and not the previous length.
    ContentLength = 0;
    DWORD access = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxyName;
    // The system proxy settings take precedence over Proxy. A Proxy that is blank after Trim means
    // a direct connection.
    if (UseIEProxySettings) {
        access = INTERNET_OPEN_TYPE_PRECONFIG;
    } else if (!Trim(Proxy).empty()) {
        access = INTERNET_OPEN_TYPE_PROXY;
        proxyName = Proxy;
    }
    THandles h;
    h.Session = InternetOpen(Agent, access, proxyName, 0);
    h.Connect = InternetConnect(h.Session, host, port, INTERNET_SERVICE_HTTP, 0);
    // RELOAD and NO_CACHE_WRITE make every request reach the server and keep the response out of
    // the cache. NO_UI stops WinInet from showing dialogs.
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                  INTERNET_FLAG_NO_UI;
    if (secure) flags |= INTERNET_FLAG_SECURE;
    h.Request = HttpOpenRequest(h.Connect, verb, target, "HTTP/1.0", flags);
    // With 0 the option is not set at all, so the platform's own limit applies.
    if (MaxResponseHeaderSize > 0)
        InternetSetOption(h.Request, INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE, &MaxResponseHeaderSize,
                          sizeof MaxResponseHeaderSize);

    int32_t status = 0;
    // Sends happen at attempts 0 to 3. Credentials are set after each 407 from attempts 0 to 2, so
    // a proxy gets at most three retries before the exception.
    for (int attempt = 0;; ++attempt) {
        // Cleared so that the GetLastError calls below reflect this attempt only.
        SetLastError(0);
        INTERNET_BUFFERS buffers;
        buffers.dwStructSize = sizeof buffers;
        // The total announced here must match the bytes written below.
        buffers.dwBufferTotal = static_cast<DWORD>(body.size());
        if (!HttpSendRequestEx(h.Request, &buffers, HSR_INITIATE)) {
            DWORD error = GetLastError();
            std::string message = "Erro login: n\xe3o foi poss\xedvel enviar request HTTP para: " + host;
            if (error == kCertificateDateInvalid)
                message += ". Se a conex\xe3o for HTTPS, verifique se os certificados est\xe3o atualizados. ";
            message += "\r\nGetLastError=" + IntToStr(error);
            // QueryStatusCode may itself throw when no status is available, and its message then
            // replaces this one.
            message += "\r\nHTTP Status Code=" + IntToStr(QueryStatusCode(h.Request));
            throw Exception(message);
        }
        for (size_t pos = 0; pos < body.size();) {
            DWORD piece = static_cast<DWORD>(std::min<size_t>(kPieceSize, body.size() - pos));
            DWORD written = 0;
            // A write that succeeds but writes 0 bytes also counts as failure, which keeps the
            // loop from spinning without progress.
            if (!InternetWriteFile(h.Request, body.data() + pos, piece, &written) || written == 0)
                throw Exception(WithFailureText("Erro durante o envio do request para " + host, ": ",
                                                MaxResponseHeaderSize));
            pos += written;
        }
        if (!HttpEndRequest(h.Request))
            throw Exception(WithFailureText("Erro ao finalizar envio do request para " + host, ": ",
                                            MaxResponseHeaderSize));
        // Runs on every attempt, including the ones answered with 407.
        if (OnAfterRequest) OnAfterRequest(*this, h.Request);
        status = QueryStatusCode(h.Request);
        if (status != 407) break;
        if (attempt == 3)
            throw Exception(IntToStr(status) + " " + QueryStatusText(h.Request) +
                            " - Verifique usu\xe1rio/senha do proxy");
        InternetSetOption(h.Request, INTERNET_OPTION_PROXY_USERNAME, ProxyUser.data(),
                          static_cast<DWORD>(ProxyUser.size()));
        InternetSetOption(h.Request, INTERNET_OPTION_PROXY_PASSWORD, ProxyPassword.data(),
                          static_cast<DWORD>(ProxyPassword.size()));
    }
    // Anything but 200 fails with the code and the server's status text, for example "404 Not
    // Found".
    if (status != 200) throw Exception(IntToStr(status) + " " + QueryStatusText(h.Request));
    // ContentLength is set only for an accepted response, before the body is read.
    ContentLength = QueryContentLength(h.Request);
    response = ReadResponse(h.Request, ContentLength);
}

std::string TWIHTTPClient::GetHeader(HINTERNET request, const std::string& name) {
    // The name travels in QueryText's buffer, so a name longer than 4999 bytes is cut.
    return QueryText(request, HTTP_QUERY_CUSTOM, name);
}
