// One HTTP exchange over a connection that libcurl opens for it (through the proxy's tunnel and
// with TLS and its checks, as for libcurl's own transfers), the request written and the reply
// read here. libcurl refuses replies with more than 300 KB of headers; a broker lists its
// waiting files in headers, so that one request goes this way, with a limit of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/StallRule.h"

// The failure of a reply whose header block exceeds the limit, in the system's words.
std::string HeaderBlockTooLargeText(size_t limit);

class TCurlExchange {
public:
    enum class TResult {
        Ok,
        Broken,    // the connection failed or closed before the step was done
        Stalled,   // the stall rule holds
        TimedOut,  // nothing moved for the time-out
        Invalid,   // the reply is no HTTP reply
        TooLarge,  // the header block exceeds the limit
    };

    // easy: a libcurl handle with every option of the request set (URL, proxy, TLS, cookie
    // engine and share, callbacks); not owned, it must outlive the exchange and serves no other
    // transfer meanwhile. maxHeaderSize: the largest header block read. stall: the transport's
    // stall rule, applied to every byte sent and received once connected (a step that waits
    // fails with Stalled when it holds); timeout: a no-byte time-out the transport has besides
    // (TimedOut), none by default.
    TCurlExchange(void* easy, size_t maxHeaderSize, const TStallWatch& stall,
                  const TStallWatch& timeout = TStallWatch(0, 0));
    TCurlExchange(const TCurlExchange&) = delete;
    TCurlExchange& operator=(const TCurlExchange&) = delete;

    // How the request reaches the server when the handle has an HTTP proxy set.
    struct TRoute {
        // Handed to the proxy itself, in absolute form, as a proxy forwards any plain HTTP
        // request (a proxy may refuse tunnels to other ports than 443); else, with a proxy,
        // through its tunnel (https).
        bool Forwarded = false;
        std::string ProxyCredentials;  // "user:password" offered to a forwarding proxy (Basic); "": none
    };

    // Connects as libcurl would for the handle's URL, to the proxy or through its tunnel as the
    // route says; libcurl's result code.
    int Connect(const TRoute& route);
    // The head of a request to the handle's URL: request line (path and query as given, after
    // the scheme, host and port when forwarded), Host (the port unless it is the scheme's own),
    // User-Agent when not empty, the cookies the handle's cookie engine holds for the URL, each
    // of extraLines, Proxy-Authorization when forwarded with credentials, and the empty line.
    std::string RequestHead(const std::string& verb, const std::string& version, const std::string& agent,
                            const std::vector<std::string>& extraLines) const;

    TResult Send(const char* data, size_t size);
    // Reads the reply's status line and headers (interim 1xx replies skipped).
    TResult ReadHead();
    // The next body bytes into buffer; read 0 at the body's end, which a connection closed
    // before the announced length also is (the caller compares lengths).
    TResult ReadBody(char* buffer, size_t size, size_t& read);

    // The reply, once ReadHead succeeded.
    int Status = 0;
    std::string StatusLine;  // as read, without its line end
    std::string StatusText;  // the reason phrase
    std::vector<std::pair<std::string, std::string>> Headers;  // trimmed; folded lines joined
    int64_t ContentLength = -1;                                // -1 when the reply has none

private:
    TResult Receive();  // more bytes into pending_
    TResult Wait(bool forWriting);
    TResult ReadChunked(char* buffer, size_t size, size_t& read);

    void* easy_;
    TRoute route_;
    size_t maxHeaderSize_;
    TStallWatch stall_;
    TStallWatch timeout_;
    uint64_t moved_ = 0;  // bytes sent and received
    std::string pending_;  // received and not yet used
    size_t pendingPos_ = 0;
    bool closed_ = false;  // the peer closed the connection
    bool bodyless_ = false;
    bool chunked_ = false;
    int64_t left_ = -1;  // body bytes still to come by Content-Length, or of the current chunk
    bool lastChunk_ = false;
};
