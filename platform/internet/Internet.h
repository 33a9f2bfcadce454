// The Windows Internet API operations the WinInet transport calls, with the Windows names and the
// behaviour that transport relies on, over libcurl.
//
// Handles: InternetOpen gives a session, InternetConnect a connection of a session, HttpOpenRequest
// a request of a connection. Each handle keeps a copy of what it needs, so closing a parent first
// does no harm. The caller owns every handle it gets and closes it with InternetCloseHandle; a
// closed or unknown handle fails with ERROR_INVALID_HANDLE. A request belongs to one thread at a
// time. Failures return false (or a null handle) and leave the calling thread's last-error code
// (GetLastError), as the Windows API does; nothing here throws.
//
// One send is one HTTP exchange: HttpSendRequestEx connects (through the proxy, TLS included) and
// announces the total body length; InternetWriteFile streams the body in pieces (at most 64 KiB
// are held at a time, never the whole body); HttpEndRequest waits for the response's headers.
// Status code, status text, Content-Length and any other response header can then be queried
// with HttpQueryInfo, and the body read in pieces with InternetReadFile, until the request is
// closed. Sending again on the same request (after a 407 with proxy credentials set) drops
// the previous exchange and starts a new one; the body must then be written again.
//
// On the wire the request carries only Host, User-Agent (the session's agent, left out when
// empty), Content-Length (every verb but GET without a body) and, on a proxy that asked for it,
// Proxy-Authorization (Basic). Redirects are not followed. A response that arrives before the
// whole body was written stands: the rest of the body is dropped.
//
// Session access: INTERNET_OPEN_TYPE_DIRECT ignores the environment's proxy variables;
// INTERNET_OPEN_TYPE_PROXY uses the proxy name given ("host:port") for http and https, without a
// bypass list; INTERNET_OPEN_TYPE_PRECONFIG uses the system settings, on Linux the environment's
// http_proxy, https_proxy (also HTTPS_PROXY, all_proxy, ALL_PROXY) and no_proxy (or NO_PROXY: "*",
// or names separated by commas or blanks, each exempting itself and the names under it).
// Credentials in a proxy's URL ("http://user:password@host:port", encoded as URLs encode them)
// go with every request from its first send, unless proxy credentials are set on the request.
//
// Session cookies are kept per process: every request of the process sends the cookies earlier
// responses set for its host, until InternetSetOption(nullptr, INTERNET_OPTION_END_BROWSER_SESSION)
// drops them. Secure requests use TLS 1.2 or later and verify the server certificate and name
// against the trust store (the system's, unless SetTrustStore names a CA file).
// Platform defaults: connect time-out 60 s; receive time-out 30 s: once connected, a call that
// waits on the exchange fails with ERROR_INTERNET_TIMEOUT when no byte moves either way for that
// long (a peer that never answers, or stalls in a body); besides, the transports' stall rule
// (platform/net/StallRule.h) over the whole exchange of a send, from connected to closed: a peer
// that trickles fails the waiting call with ERROR_INTERNET_TOO_SLOW; TCP keep-alive after 60 s
// idle, probes every 15 s, 4 unanswered probes end the connection.
//
// Last-error codes:
//   6     ERROR_INVALID_HANDLE                  closed or unknown handle
//   8     ERROR_NOT_ENOUGH_MEMORY               libcurl out of memory
//   87    ERROR_INVALID_PARAMETER               body larger than the announced total; bad buffer
//   122   ERROR_INSUFFICIENT_BUFFER             HttpQueryInfo buffer too small (length needed set)
//   12002 ERROR_INTERNET_TIMEOUT                 connect time-out
//   12004 ERROR_INTERNET_INTERNAL_ERROR          any libcurl failure not listed here
//   12005 ERROR_INTERNET_INVALID_URL             malformed host or target
//   12007 ERROR_INTERNET_NAME_NOT_RESOLVED       host or proxy name not resolved
//   12009 ERROR_INTERNET_INVALID_OPTION          InternetSetOption with an option not offered
//   12017 ERROR_INTERNET_OPERATION_CANCELLED     transfer aborted
//   12018 ERROR_INTERNET_INCORRECT_HANDLE_TYPE   e.g. a session where a request is expected
//   12019 ERROR_INTERNET_INCORRECT_HANDLE_STATE  write/end/read out of order, body shorter than
//                                                announced at HttpEndRequest
//   12029 ERROR_INTERNET_CANNOT_CONNECT          connection refused or unreachable
//   12030 ERROR_INTERNET_CONNECTION_ABORTED      sending failed (peer closed, broken pipe)
//   12031 ERROR_INTERNET_CONNECTION_RESET        receiving failed (connection reset)
//   12037 ERROR_INTERNET_SEC_CERT_DATE_INVALID   server certificate expired or not yet valid
//   12038 ERROR_INTERNET_SEC_CERT_CN_INVALID     certificate does not name the host
//   12045 ERROR_INTERNET_INVALID_CA              certificate not trusted (any other check failed)
//   12150 ERROR_HTTP_HEADER_NOT_FOUND            no such header; no response to query
//   12152 ERROR_HTTP_INVALID_SERVER_RESPONSE     empty or unreadable reply
//   12153 ERROR_HTTP_INVALID_HEADER              a number was asked of a header that is none
//   12154 ERROR_HTTP_INVALID_QUERY_REQUEST       HttpQueryInfo level not offered
//   12157 ERROR_INTERNET_SECURITY_CHANNEL_ERROR  TLS handshake failed, unusable trust store
//   12183 ERROR_HTTP_HEADER_SIZE_OVERFLOW        the reply's header block exceeds the request's
//                                                INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE
//   0x20000001 ERROR_INTERNET_TOO_SLOW           this layer's own (an application's code, bit 29
//                                                set): the exchange broke the stall rule
#pragma once

#include <cstdint>
#include <string>

namespace internet {

using DWORD = uint32_t;
struct InternetHandle;
using HINTERNET = InternetHandle*;

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

constexpr DWORD INTERNET_SERVICE_HTTP = 3;

// Request flags. Only INTERNET_FLAG_SECURE changes anything here: there is no cache to bypass,
// no user interface and no connection kept between requests.
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;

constexpr DWORD HSR_INITIATE = 0x00000008;

constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD HTTP_QUERY_CUSTOM = 65535;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD INTERNET_OPTION_END_BROWSER_SESSION = 42;
constexpr DWORD INTERNET_OPTION_PROXY_USERNAME = 43;
constexpr DWORD INTERNET_OPTION_PROXY_PASSWORD = 44;
// This layer's own option (WinHTTP has one of the name): the largest header block the
// request's replies may carry, a DWORD; 0 (the default) keeps libcurl's limit of 300 KB.
constexpr DWORD INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE = 0x10000;

constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr DWORD ERROR_HTTP_HEADER_SIZE_OVERFLOW = 12183;
constexpr DWORD ERROR_INTERNET_TOO_SLOW = 0x20000001;

// Only dwStructSize and dwBufferTotal (the total body length) are read; headers or data in the
// record are not offered and fail with ERROR_INVALID_PARAMETER.
struct INTERNET_BUFFERS {
    DWORD dwStructSize = sizeof(INTERNET_BUFFERS);
    INTERNET_BUFFERS* Next = nullptr;
    const char* lpcszHeader = nullptr;
    DWORD dwHeadersLength = 0;
    DWORD dwHeadersTotal = 0;
    void* lpvBuffer = nullptr;
    DWORD dwBufferLength = 0;
    DWORD dwBufferTotal = 0;
    DWORD dwOffsetLow = 0;
    DWORD dwOffsetHigh = 0;
};

// The calling thread's last-error code.
DWORD GetLastError();
void SetLastError(DWORD code);

// A session; proxyName is used with INTERNET_OPEN_TYPE_PROXY only. Flags must be 0.
HINTERNET InternetOpen(const std::string& agent, DWORD accessType, const std::string& proxyName, DWORD flags);
// A connection to server:port of the session (service INTERNET_SERVICE_HTTP, flags 0). Nothing
// goes over the network yet: a bad name shows at the send.
HINTERNET InternetConnect(HINTERNET session, const std::string& serverName, uint16_t port, DWORD service,
                          DWORD flags);
// A request: verb ("GET", "POST", ...), target (path and query, sent as given; "/" when empty),
// version "HTTP/1.0" or "HTTP/1.1" (empty: 1.1), flags as above.
HINTERNET HttpOpenRequest(HINTERNET connect, const std::string& verb, const std::string& objectName,
                          const std::string& version, DWORD flags);
// On a request: INTERNET_OPTION_PROXY_USERNAME / _PASSWORD (buffer of length bytes, length 0 for
// the empty text), used from the next send on when the user name is not empty;
// INTERNET_OPTION_MAX_RESPONSE_HEADER_SIZE (a DWORD), from the next send on: when not 0 the
// send opens its connection through libcurl (TLS included; an http request goes to an HTTP
// proxy in absolute form, with Basic credentials as every other request has them, an
// https one through its tunnel), the session cookies sent, and the layer writes the request and
// reads the reply; cookies such a reply sets are not kept.
// On nullptr: INTERNET_OPTION_END_BROWSER_SESSION drops the process's session cookies.
bool InternetSetOption(HINTERNET handle, DWORD option, const void* buffer, DWORD length);
// Starts one send (flags HSR_INITIATE or 0): connects and, for https, completes the TLS
// handshake with the certificate checks. Fails when the server (or proxy) cannot be reached or
// the certificate is refused. A proxy refusing the https tunnel (e.g. 407) is a response, and the
// send succeeds.
bool HttpSendRequestEx(HINTERNET request, const INTERNET_BUFFERS* buffersIn, DWORD flags);
// Hands the next piece of the body over; the whole piece is taken (written == length) or the
// call fails (the connection broke). More than the announced total fails.
bool InternetWriteFile(HINTERNET request, const void* buffer, DWORD length, DWORD* written);
// Ends the body (all of the announced total must have been written) and waits for the
// response's headers; fails when none arrive (connection closed or broken, empty reply).
bool HttpEndRequest(HINTERNET request);
// The response of the last send. Levels: HTTP_QUERY_STATUS_CODE, HTTP_QUERY_STATUS_TEXT,
// HTTP_QUERY_CONTENT_LENGTH and HTTP_QUERY_CUSTOM (buffer holds the header name, zero-terminated;
// names compare without regard to case); with HTTP_QUERY_FLAG_NUMBER the value is a DWORD in
// buffer (bufferLength at least 4), else the text, zero-terminated, with *bufferLength set to its
// length (without the zero) or, when it does not fit, to the size needed (ERROR_INSUFFICIENT_
// BUFFER). index: nullptr or the occurrence wanted (0 = first), advanced on success. After a send
// that failed, the status code reads 0 when the server was reached but sent no response; it
// fails (ERROR_HTTP_HEADER_NOT_FOUND) when nothing was reached or no send was made.
bool HttpQueryInfo(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength, DWORD* index);
// The next bytes of the body, up to length; *read == 0 at its end. A connection that ends
// cleanly before the announced Content-Length also ends the body (the caller compares lengths).
// Fails when the connection breaks.
bool InternetReadFile(HINTERNET request, void* buffer, DWORD length, DWORD* read);
// Closes any handle; a request's exchange is dropped.
bool InternetCloseHandle(HINTERNET handle);

// Layer setting: the CA file against which server certificates are verified, for the whole
// process; empty (the default) means the system's trust store.
void SetTrustStore(const std::string& caFile);
std::string TrustStore();

// Layer setting: the receive time-out of every request of the process, in milliseconds (30000
// by default; 0 is no limit). Tests shrink it.
void SetReceiveTimeout(long milliseconds);
long ReceiveTimeout();

}  // namespace internet
