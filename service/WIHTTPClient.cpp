#include "service/WIHTTPClient.h"

#include <algorithm>

#include "platform/sysutils/SysUtils.h"

using namespace internet;

namespace {

constexpr DWORD kPieceSize = 2048;
constexpr DWORD kTextBufferSize = 5000;
constexpr DWORD kCertificateDateInvalid = 12037;

// The parts of a URL the entry points use; user, password and fragment are dropped.
struct TURLParts {
    std::string Protocol, Host, Port, Path, Document, Query;
};

TURLParts SplitURL(std::string url) {
    TURLParts p;
    url = url.substr(0, url.find('#'));
    size_t q = url.find('?');
    if (q != std::string::npos) {
        p.Query = url.substr(q + 1);
        url.erase(q);
    }
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        p.Protocol = url.substr(0, scheme);
        url.erase(0, scheme + 3);
        size_t slash = url.find('/');
        std::string authority = url.substr(0, slash);
        url = slash == std::string::npos ? "" : url.substr(slash);
        size_t at = authority.rfind('@');
        if (at != std::string::npos) authority.erase(0, at + 1);
        size_t colon = std::string::npos;
        if (!authority.empty() && authority.front() == '[') {
            size_t close = authority.find(']');
            p.Host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
                colon = close + 1;
        } else {
            colon = authority.find(':');
            p.Host = authority.substr(0, colon);
        }
        if (colon != std::string::npos) p.Port = authority.substr(colon + 1);
    }
    if (url.empty() || url.front() != '/') url = "/" + url;
    size_t last = url.rfind('/');
    p.Path = url.substr(0, last + 1);
    p.Document = url.substr(last + 1);
    return p;
}

uint16_t DefaultPort(const TURLParts& parts, bool secure) {
    std::string port = Trim(parts.Port);
    if (port.empty()) return secure ? 443 : 80;
    return static_cast<uint16_t>(StrToInt(port));
}

// Closes the request, then the connection, then the session, whatever happened.
struct THandles {
    HINTERNET Session = nullptr, Connect = nullptr, Request = nullptr;
    ~THandles() {
        if (Request) InternetCloseHandle(Request);
        if (Connect) InternetCloseHandle(Connect);
        if (Session) InternetCloseHandle(Session);
    }
};

std::string ReadResponse(HINTERNET request) {
    std::string response;
    char buffer[kPieceSize];
    for (;;) {
        DWORD read = 0;
        if (!InternetReadFile(request, buffer, sizeof buffer, &read))
            throw Exception("Erro ao obter HTTP/Response. Read error.");
        if (read == 0) break;
        response.append(buffer, read);
    }
    return response;
}

bool QueryNumber(HINTERNET request, DWORD level, DWORD& value) {
    DWORD length = sizeof value;
    DWORD index = 0;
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
    return static_cast<int32_t>(value);
}

// Queries a text into a buffer of 5000 bytes of which 4999 are declared.
std::string QueryText(HINTERNET request, DWORD level, const std::string& name) {
    char buffer[kTextBufferSize] = {};
    std::copy_n(name.begin(), std::min<size_t>(name.size(), kTextBufferSize - 1), buffer);
    DWORD length = kTextBufferSize - 1;
    DWORD index = 0;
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
    TURLParts parts = SplitURL(url);
    bool secure = parts.Protocol == "https";
    std::string target = parts.Path + parts.Document;
    if (!parts.Query.empty()) target += "?" + parts.Query;
    Get(parts.Host, DefaultPort(parts, secure), target, "", secure, response);
}

void TWIHTTPClient::Post(const std::string& url, const std::string& body) {
    TURLParts parts = SplitURL(url);
    bool secure = parts.Protocol == "https";
    std::string response;
    Post(parts.Host, DefaultPort(parts, secure), parts.Path + parts.Document, body, secure, response);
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
    ContentLength = 0;
    DWORD access = INTERNET_OPEN_TYPE_DIRECT;
    std::string proxyName;
    if (UseIEProxySettings) {
        access = INTERNET_OPEN_TYPE_PRECONFIG;
    } else if (!Trim(Proxy).empty()) {
        access = INTERNET_OPEN_TYPE_PROXY;
        proxyName = Proxy;
    }
    THandles h;
    h.Session = InternetOpen(Agent, access, proxyName, 0);
    h.Connect = InternetConnect(h.Session, host, port, INTERNET_SERVICE_HTTP, 0);
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                  INTERNET_FLAG_NO_UI;
    if (secure) flags |= INTERNET_FLAG_SECURE;
    h.Request = HttpOpenRequest(h.Connect, verb, target, "HTTP/1.0", flags);

    int32_t status = 0;
    for (int attempt = 0;; ++attempt) {
        SetLastError(0);
        INTERNET_BUFFERS buffers;
        buffers.dwStructSize = sizeof buffers;
        buffers.dwBufferTotal = static_cast<DWORD>(body.size());
        if (!HttpSendRequestEx(h.Request, &buffers, HSR_INITIATE)) {
            DWORD error = GetLastError();
            std::string message = "Erro login: n\xe3o foi poss\xedvel enviar request HTTP para: " + host;
            if (error == kCertificateDateInvalid)
                message += ". Se a conex\xe3o for HTTPS, verifique se os certificados est\xe3o atualizados. ";
            message += "\r\nGetLastError=" + IntToStr(error);
            message += "\r\nHTTP Status Code=" + IntToStr(QueryStatusCode(h.Request));
            throw Exception(message);
        }
        for (size_t pos = 0; pos < body.size();) {
            DWORD piece = static_cast<DWORD>(std::min<size_t>(kPieceSize, body.size() - pos));
            DWORD written = 0;
            if (!InternetWriteFile(h.Request, body.data() + pos, piece, &written) || written == 0)
                throw Exception("Erro durante o envio do request para " + host);
            pos += written;
        }
        if (!HttpEndRequest(h.Request)) throw Exception("Erro ao finalizar envio do request para " + host);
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
    if (status != 200) throw Exception(IntToStr(status) + " " + QueryStatusText(h.Request));
    ContentLength = QueryContentLength(h.Request);
    response = ReadResponse(h.Request);
}

std::string TWIHTTPClient::GetHeader(HINTERNET request, const std::string& name) {
    return QueryText(request, HTTP_QUERY_CUSTOM, name);
}
