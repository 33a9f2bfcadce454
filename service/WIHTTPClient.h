// Synchronous HTTP/1.0 client over the Windows Internet API layer: the service's second HTTP
// transport. Every request opens its own session, connection and request and closes all three
// before it returns; the owner reads the custom response headers it needs in OnAfterRequest,
// while the request is open. Failures raise Exception with the transport's messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/internet/Internet.h"

class TWIHTTPClient;

// Called after every completed send of a request, before its status is read; the request handle
// is valid only during the call.
using TAfterRequestEvent = std::function<void(TWIHTTPClient& sender, internet::HINTERNET request)>;

class TWIHTTPClient {
public:
    TWIHTTPClient(bool useIEProxySettings, const std::string& proxy, const std::string& agent);
    virtual ~TWIHTTPClient() = default;
    TWIHTTPClient(const TWIHTTPClient&) = delete;
    TWIHTTPClient& operator=(const TWIHTTPClient&) = delete;

    std::string Agent;  // the User-Agent of every request
    bool UseIEProxySettings;
    std::string Proxy;  // "server:port"; empty or blank: direct
    std::string ProxyUser;
    std::string ProxyPassword;
    TAfterRequestEvent OnAfterRequest;
    int32_t ContentLength = 0;  // of the last accepted response; 0 at the start of every request
    // The largest header block a response may carry; 0: the platform's own limit (300 KB).
    // Set by the owner around a request whose response names many files in its headers.
    uint32_t MaxResponseHeaderSize = 0;

    // By URL: "https" (exactly so) is secure; without a port, 443 when secure, else 80.
    void Get(const std::string& url, std::string& response);
    // The URL's query is not sent; the response body is read and dropped.
    void Post(const std::string& url, const std::string& body);

    void Get(const std::string& host, uint16_t port, const std::string& target, const std::string& body,
             bool secure, std::string& response);
    void Post(const std::string& host, uint16_t port, const std::string& target, const std::string& body,
              bool secure, std::string& response);
    void DoRequest(const std::string& host, const std::string& target, uint16_t port, const std::string& verb,
                   const std::string& body, bool secure, std::string& response);

    // A response header of the open request (the first of that name, names without regard to
    // case), or the empty text when it is absent or longer than 4998 bytes.
    std::string GetHeader(internet::HINTERNET request, const std::string& name);
};
