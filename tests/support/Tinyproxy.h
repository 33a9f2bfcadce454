// A real tinyproxy on 127.0.0.1 and a free port, with its configuration and log in a temporary
// folder, optionally with basic authentication; stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

// The most list entries a reply forwarded by tinyproxy can carry: it refuses replies of 10,000
// header lines or more ("503 Could not retrieve all the headers"), Content-Length being one.
constexpr int kLongestProxiedList = 9998;

class Tinyproxy {
public:
    Tinyproxy();  // no authentication
    // BasicAuth user password; tinyproxy's configuration takes letters, digits, "-", "_" and "."
    // in them (std::invalid_argument otherwise).
    // connectPorts: the only ports CONNECT may reach (tinyproxy's ConnectPort, as its shipped
    // configuration has 443 and 563); empty: any. An empty user: no authentication.
    Tinyproxy(const std::string& user, const std::string& password, const std::vector<int>& connectPorts = {});
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1"; }
    std::string Address() const { return Host() + ":" + std::to_string(port_); }  // "127.0.0.1:port"
    std::string Log() const;      // what tinyproxy logged so far
    size_t RequestCount() const;  // requests it has read so far (CONNECT included)
    // The request line of each, in order ("CONNECT 127.0.0.1:443 HTTP/1.1", "POST http://...").
    std::vector<std::string> RequestLines() const;

private:
    void Start(const std::string& user, const std::string& password, const std::vector<int>& connectPorts);
    void Stop();

    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
