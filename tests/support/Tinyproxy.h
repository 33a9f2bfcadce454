// A real tinyproxy on 127.0.0.1 and a free port, with its configuration and log in a temporary
// folder, optionally with basic authentication; stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/TestSupport.h"

namespace testsupport {

class Tinyproxy {
public:
    Tinyproxy();  // no authentication
    // BasicAuth user password; tinyproxy's configuration takes letters, digits, "-", "_" and "."
    // in them (std::invalid_argument otherwise).
    Tinyproxy(const std::string& user, const std::string& password);
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1"; }
    std::string Address() const { return Host() + ":" + std::to_string(port_); }  // "127.0.0.1:port"
    std::string Log() const;      // what tinyproxy logged so far
    size_t RequestCount() const;  // requests it has read so far (CONNECT included)

private:
    void Start(const std::string& user, const std::string& password);
    void Stop();

    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
