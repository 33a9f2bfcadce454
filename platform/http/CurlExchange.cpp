/*
 * Runs one HTTP exchange by hand over a connection that libcurl opens in connect-only mode. The
 * request head is built here, cookies included, and bytes go out and come in through
 * curl_easy_send and curl_easy_recv. Connect comes first. RequestHead then builds a head for Send,
 * ReadHead parses the response head, and ReadBody hands out the body, through ReadChunked when the
 * body is chunked. Received bytes sit in pending_ from pendingPos_ on, and head and body reading
 * share them. moved_ counts every byte sent or received, and both stall watches judge progress by
 * it while Wait polls the socket.
 */
#include "platform/http/CurlExchange.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/sysutils/SysUtils.h"

namespace {

// Room added to the buffer for each receive; the buffer is then cut back to the bytes that
// arrived.
constexpr size_t kReceiveSize = 256 * 1024;
// Longest chunk size or trailer line accepted; a longer one makes the body Invalid.
constexpr size_t kMaxChunkLine = 64 * 1024;

// A chunk's size: hexadecimal digits, any extension after ";" ignored.
bool ChunkSize(const std::string& line, int64_t& size) {
    // At most 15 hex digits keep the value under 2^60, so from_chars cannot overflow an int64_t;
    // for example "1a;name=x" gives 26.
    const std::string digits = Trim(line.substr(0, line.find(';')));
    if (digits.empty() || digits.size() > 15) return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    return error == std::errc() && end == digits.data() + digits.size();
}

// A URL part as text, empty when libcurl has none or fails; libcurl's copy is freed here.
std::string UrlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return "";
    std::string value(text);
    curl_free(text);
    return value;
}

// The domain, with a leading dot dropped, matches the same host in any case; with tail match it
// also matches a host ending in "." plus the domain: "b.c" matches "a.b.c" but not "ab.c".
bool HostMatches(const std::string& host, std::string domain, bool tailMatch) {
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (SameText(host, domain)) return true;
    return tailMatch && host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
           SameText(host.substr(host.size() - domain.size()), domain);
}

// The cookie path must be a prefix that ends at a "/" or at the path's end: "/docs" matches
// "/docs" and "/docs/a" but not "/docsx".
bool PathMatches(const std::string& path, const std::string& cookiePath) {
    if (path.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return path.size() == cookiePath.size() || cookiePath.back() == '/' || path[cookiePath.size()] == '/';
}

// The cookies of libcurl's cookie engine for this request, as a Cookie header's value. Its
// lines are "domain, tail match, path, secure, expiry, name, value", tab-separated.
std::string CookiesFor(CURL* easy, const std::string& host, const std::string& path, bool secure) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return "";
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
    std::string cookies;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (curl_slist* item = list; item; item = item->next) {
        std::vector<std::string> f;
        std::string line = item->data;
        for (size_t pos = 0;;) {
            const size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) break;
            pos = tab + 1;
        }
        if (f.size() < 7) continue;
        std::string domain = f[0];
        // A cookie marked HttpOnly carries this prefix on its domain; it is dropped before
        // matching.
        if (domain.rfind("#HttpOnly_", 0) == 0) domain.erase(0, 10);
        int64_t expires = 0;
        // A cookie whose expiry is not a number is skipped; expiry 0 never expires here, and any
        // other expiry drops the cookie once that time is reached.
        if (!TryStrToInt64(f[4], expires)) continue;
        if (!HostMatches(host, domain, f[1] == "TRUE") || !PathMatches(path, f[2]) ||
            (f[3] == "TRUE" && !secure) || (expires != 0 && expires <= now))
            continue;
        if (!cookies.empty()) cookies += "; ";
        // A cookie with no name is sent as its value alone.
        cookies += f[5].empty() ? f[6] : f[5] + "=" + f[6];
    }
    return cookies;
}

// RFC 4648 Base64 with padding, for Basic credentials.
std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Each group of three bytes gives four digits; a last group of n bytes gives n + 1 digits and
    // 3 - n "=", so "ab" gives three digits and one "=".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) text += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

}  // namespace

std::string HeaderBlockTooLargeText(size_t limit) {
    // A whole number of MiB is named in MB, else the size is given in bytes: 2097152 gives "2 MB",
    // 1500 gives "1500 bytes".
    const size_t mb = size_t{1} << 20;
    const std::string size = limit % mb == 0 ? IntToStr(static_cast<int64_t>(limit / mb)) + " MB"
                                             : IntToStr(static_cast<int64_t>(limit)) + " bytes";
    return "Cabe\xe7" "alhos da resposta maiores que " + size + ": resposta recusada";
}

TCurlExchange::TCurlExchange(void* easy, size_t maxHeaderSize, const TStallWatch& stall,
                             const TStallWatch& timeout)
    : easy_(easy), maxHeaderSize_(maxHeaderSize), stall_(stall), timeout_(timeout) {}

int TCurlExchange::Connect(const TRoute& route) {
    CURL* e = static_cast<CURL*>(easy_);
    route_ = route;
    // Connect-only: perform just opens the connection (and any proxy tunnel) and sends nothing, so
    // that curl_easy_send and curl_easy_recv can drive the exchange.
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    // A forwarded route sends the request itself to the proxy, so no CONNECT tunnel is made.
    curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, route.Forwarded ? 0L : 1L);
    const int rc = curl_easy_perform(e);
    stall_.Restart(moved_);
    timeout_.Restart(moved_);
    return rc;
}

std::string TCurlExchange::RequestHead(const std::string& verb, const std::string& version,
                                       const std::string& agent,
                                       const std::vector<std::string>& extraLines) const {
    CURL* e = static_cast<CURL*>(easy_);
    char* effective = nullptr;
    // The head is rebuilt from the URL libcurl settled on; CURLU_PATH_AS_IS keeps the path's dot
    // segments as given.
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    std::string scheme, host, port, path, query;
    if (url && effective && curl_url_set(url.get(), CURLUPART_URL, effective, CURLU_PATH_AS_IS) == CURLUE_OK) {
        scheme = UrlPart(url.get(), CURLUPART_SCHEME);
        host = UrlPart(url.get(), CURLUPART_HOST);
        port = UrlPart(url.get(), CURLUPART_PORT);
        path = UrlPart(url.get(), CURLUPART_PATH);
        query = UrlPart(url.get(), CURLUPART_QUERY);
    }
    if (path.empty()) path = "/";
    const bool secure = SameText(scheme, "https");
    // The scheme's default port is left out of Host: https on 443 gives the host alone, while on
    // 8443 it gives "host:8443".
    const bool ownPort = port.empty() || port == (secure ? "443" : "80");
    const std::string authority = host + (ownPort ? "" : ":" + port);
    // A forwarded request names the full URL as its target, because the proxy must learn where it
    // goes; any other request names only the path and query.
    const std::string target = (route_.Forwarded ? LowerCase(scheme) + "://" + authority : "") + path +
                               (query.empty() ? "" : "?" + query);
    std::string head = verb + " " + target + " " + version + "\r\n";
    head += "Host: " + authority + "\r\n";
    if (!agent.empty()) head += "User-Agent: " + agent + "\r\n";
    // A bracketed IPv6 literal is no cookie domain; the name alone is.
    const std::string cookieHost = host.size() > 1 && host[0] == '[' ? host.substr(1, host.size() - 2) : host;
    // The request is written by hand, so the cookies that apply are taken from libcurl's engine
    // here.
    const std::string cookies = CookiesFor(e, cookieHost, path, secure);
    if (!cookies.empty()) head += "Cookie: " + cookies + "\r\n";
    for (const std::string& line : extraLines) head += line + "\r\n";
    // Only a forwarded request reaches the proxy as a request, so only it carries the proxy
    // credentials.
    if (route_.Forwarded && !route_.ProxyCredentials.empty())
        head += "Proxy-Authorization: Basic " + Base64(route_.ProxyCredentials) + "\r\n";
    return head + "\r\n";
}

// Waits until the active socket is ready in the asked direction; it returns Broken when libcurl
// has no socket and Stalled or TimedOut when a watch fires first.
TCurlExchange::TResult TCurlExchange::Wait(bool forWriting) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
        fd == CURL_SOCKET_BAD)
        return TResult::Broken;
    pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    for (;;) {
        // A trickle comes through here byte by byte: the rule is checked whether or not one came.
        if (stall_.Stalled(moved_)) return TResult::Stalled;
        if (timeout_.Stalled(moved_)) return TResult::TimedOut;
        const int n = poll(&p, 1, WaitMs(stall_, timeout_));
        if (n > 0) return TResult::Ok;  // readable, writable, or failed: the next call tells
        // EINTR goes round the loop again, so both watches are checked once more.
        if (n < 0 && errno != EINTR) return TResult::Broken;
    }
}

TCurlExchange::TResult TCurlExchange::Send(const char* data, size_t size) {
    CURL* e = static_cast<CURL*>(easy_);
    // curl_easy_send may take only part of the data; the loop sends the rest and waits for
    // writability on CURLE_AGAIN.
    while (size > 0) {
        size_t sent = 0;
        const CURLcode rc = curl_easy_send(e, data, size, &sent);
        if (rc == CURLE_AGAIN) {
            if (TResult r = Wait(true); r != TResult::Ok) return r;
            continue;
        }
        if (rc != CURLE_OK) return TResult::Broken;
        data += sent;
        size -= sent;
        // moved_ is the progress the stall watches measure.
        moved_ += sent;
    }
    return TResult::Ok;
}

TCurlExchange::TResult TCurlExchange::Receive() {
    // Once the peer has closed, every later receive is Broken at once.
    if (closed_) return TResult::Broken;
    // What has been used goes, so that the buffer holds no more than a header block.
    if (pendingPos_ > 0 && pendingPos_ >= pending_.size() / 2) {
        pending_.erase(0, pendingPos_);
        pendingPos_ = 0;
    }
    CURL* e = static_cast<CURL*>(easy_);
    const size_t old = pending_.size();
    // libcurl writes straight into the new tail, which is then cut back to the bytes received.
    pending_.resize(old + kReceiveSize);
    for (;;) {
        size_t n = 0;
        const CURLcode rc = curl_easy_recv(e, pending_.data() + old, kReceiveSize, &n);
        if (rc == CURLE_AGAIN) {
            if (TResult r = Wait(false); r != TResult::Ok) {
                // A failed wait leaves pending_ as it was.
                pending_.resize(old);
                return r;
            }
            continue;
        }
        pending_.resize(old + (rc == CURLE_OK ? n : 0));
        if (rc != CURLE_OK) return TResult::Broken;
        moved_ += n;
        // A read of zero bytes is the peer's close; closed_ lets body reading take it as the
        // body's end.
        if (n == 0) {
            closed_ = true;
            return TResult::Broken;
        }
        return TResult::Ok;
    }
}

TCurlExchange::TResult TCurlExchange::ReadHead() {
    for (;;) {
        // The block ends at the first empty line, whatever mix of CR LF and LF alone ends the
        // lines, as lenient readers take them. Offsets count from pendingPos_: receiving may
        // move what is pending.
        size_t scanned = 0, end = std::string::npos, skip = 0;
        for (;;) {
            // The rescan starts two bytes before the end of what was already seen, so an ending
            // whose LF and CR LF came in separate receives is still found.
            const size_t from = pendingPos_ + (scanned < 2 ? 0 : scanned - 2);
            for (size_t lf = pending_.find('\n', from); lf != std::string::npos && end == std::string::npos;
                 lf = pending_.find('\n', lf + 1)) {
                // skip is the length of the empty line. For "HTTP/1.1 200 OK\r\n\r\n" the LF at 16
                // is followed by CR LF, so end is 17, the block holds bytes 0 to 16 and
                // pendingPos_ moves to 19.
                skip = pending_.compare(lf + 1, 1, "\n") == 0 ? 1 : pending_.compare(lf + 1, 2, "\r\n") == 0 ? 2 : 0;
                if (skip > 0) end = lf + 1;
            }
            if (end != std::string::npos) break;
            scanned = pending_.size() - pendingPos_;
            // A head still unfinished past maxHeaderSize_ bytes is refused before more is read.
            if (scanned > maxHeaderSize_) return TResult::TooLarge;
            if (TResult r = Receive(); r != TResult::Ok) return r;
        }
        // A block found within a single receive can still exceed the limit.
        if (end - pendingPos_ > maxHeaderSize_) return TResult::TooLarge;
        const std::string block = pending_.substr(pendingPos_, end - pendingPos_);
        pendingPos_ = end + skip;

        Headers.clear();
        size_t pos = 0;
        bool first = true;
        while (pos < block.size()) {
            const size_t eol = block.find('\n', pos);
            std::string line = block.substr(pos, eol - pos);
            pos = eol + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (first) {
                first = false;
                // "HTTP/1.1 404 Not Found" gives Status 404 and StatusText "Not Found"; a line
                // without a space gives Status 0, which is Invalid.
                if (line.compare(0, 5, "HTTP/") != 0) return TResult::Invalid;
                StatusLine = line;
                const size_t sp = line.find(' ');
                Status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
                const size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
                StatusText = sp2 == std::string::npos ? "" : Trim(line.substr(sp2 + 1));
                if (Status < 100 || Status > 999) return TResult::Invalid;
            } else if ((line[0] == ' ' || line[0] == '\t') && !Headers.empty()) {
                Headers.back().second += " " + Trim(line);
            } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
                Headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
            }
        }
        if (Status >= 200 || Status == 101) break;  // an interim reply is followed by the real one
    }

    ContentLength = -1;
    chunked_ = false;
    for (auto& [name, value] : Headers) {
        int64_t length = 0;
        // Only the first valid Content-Length counts; -1 means there is none.
        if (SameText(name, "Content-Length") && ContentLength < 0 && TryStrToInt64(value, length) && length >= 0)
            ContentLength = length;
        // Chunked coding overrides Content-Length: left_ then starts at -1, the state before a
        // size line.
        if (SameText(name, "Transfer-Encoding") && LowerCase(value).find("chunked") != std::string::npos)
            chunked_ = true;
    }
    // 204 and 304 replies have no body, whatever their headers say.
    bodyless_ = Status == 204 || Status == 304;
    left_ = chunked_ ? -1 : ContentLength;
    lastChunk_ = false;
    return TResult::Ok;
}

// Hands out at most what is pending or one receive brings; Ok with nothing read means the body has
// ended.
TCurlExchange::TResult TCurlExchange::ReadBody(char* buffer, size_t size, size_t& read) {
    read = 0;
    if (bodyless_ || size == 0) return TResult::Ok;
    if (chunked_) return ReadChunked(buffer, size, read);
    // 0 means the Content-Length is used up; with no length left_ stays -1, and the body runs
    // until the connection closes.
    if (left_ == 0) return TResult::Ok;
    if (pendingPos_ == pending_.size()) {
        const TResult r = Receive();
        // A close before the full length also ends the body quietly here.
        if (r == TResult::Broken && closed_) return TResult::Ok;  // the end, early or by closing
        if (r != TResult::Ok) return r;
    }
    size_t n = std::min(size, pending_.size() - pendingPos_);
    if (left_ > 0) n = std::min<size_t>(n, static_cast<size_t>(left_));
    std::memcpy(buffer, pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (left_ > 0) left_ -= static_cast<int64_t>(n);
    read = n;
    return TResult::Ok;
}

// left_: -1 before a size line, 0 after a chunk's data (its CR LF follows), else the chunk's
// bytes still to come.
TCurlExchange::TResult TCurlExchange::ReadChunked(char* buffer, size_t size, size_t& read) {
    // Reads one trimmed line, receiving until its LF arrives; a line longer than kMaxChunkLine is
    // Invalid.
    auto readLine = [this](std::string& line) {
        for (;;) {
            const size_t eol = pending_.find('\n', pendingPos_);
            if (eol != std::string::npos) {
                line = Trim(pending_.substr(pendingPos_, eol - pendingPos_));
                pendingPos_ = eol + 1;
                return TResult::Ok;
            }
            if (pending_.size() - pendingPos_ > kMaxChunkLine) return TResult::Invalid;
            if (TResult r = Receive(); r != TResult::Ok) return r;
        }
    };
    std::string line;
    while (!lastChunk_ && left_ <= 0) {
        // After a chunk's data comes its CR LF, read here as an empty line before the next size
        // line.
        if (left_ == 0) {
            // A close in the middle of the body ends it as ReadBody does: Ok with nothing read.
            if (TResult r = readLine(line); r != TResult::Ok) return r == TResult::Broken && closed_ ? TResult::Ok : r;
            left_ = -1;
        }
        if (TResult r = readLine(line); r != TResult::Ok) return r == TResult::Broken && closed_ ? TResult::Ok : r;
        int64_t chunk = 0;
        if (!ChunkSize(line, chunk)) return TResult::Invalid;
        // For "5\r\nhello\r\n0\r\n\r\n", left_ becomes 5 and "hello" is handed out; the CR LF is
        // read next, then the 0 line ends the body and the empty line ends the trailers.
        if (chunk == 0) {
            lastChunk_ = true;
            do {  // trailers, up to the empty line
                if (TResult r = readLine(line); r != TResult::Ok) return r == TResult::Broken && closed_ ? TResult::Ok : r;
            } while (!line.empty());
            return TResult::Ok;
        }
        left_ = chunk;
    }
    if (lastChunk_) return TResult::Ok;
    if (pendingPos_ == pending_.size()) {
        const TResult r = Receive();
        if (r == TResult::Broken && closed_) return TResult::Ok;
        if (r != TResult::Ok) return r;
    }
    // Takes no more than is pending and left in this chunk; the next call reads on or reaches the
    // chunk's end.
    const size_t n = std::min({size, pending_.size() - pendingPos_, static_cast<size_t>(left_)});
    std::memcpy(buffer, pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    left_ -= static_cast<int64_t>(n);
    read = n;
    return TResult::Ok;
}
