/*
 * Delivers one syslog datagram per Send call. The target address comes from Resolve, which keeps
 * the last host, port and address in a single process-wide record guarded by a mutex. A new UDP
 * socket is opened for each call, used once and closed by SocketGuard. LocalHostName stands apart
 * and only reports the machine's name.
 */
#include "platform/syslog/SysLogClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/ansi/Ansi.h"

namespace {

// Closes the socket on every way out.
struct SocketGuard {
    int fd;
    ~SocketGuard() {
        if (fd >= 0) close(fd);
    }
};

// The last address resolved, shared by the process's clients.
struct TResolved {
    std::mutex lock;
    std::string host;
    int port = 0;
    struct sockaddr_storage address;
    socklen_t length = 0;
    std::chrono::steady_clock::time_point at;
};

constexpr std::chrono::seconds kKeepResolved{30};

void Resolve(const std::string& host, int port, struct sockaddr_storage& to, socklen_t& toLen) {
    // The record is allocated and never freed, so no destructor runs at exit while a late log call
    // could still reach it.
    static TResolved& last = *new TResolved;  // lives as long as the process: logging may run late
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(last.lock);
        // A cached address is reused only when all of these hold: a stored length (0 until the
        // first success), the same host and port, and an age under 30 seconds. For example, if the
        // address was resolved at t=0, a call at t=29.9s reuses it, but a call at t=30s resolves
        // again.
        if (last.length > 0 && last.host == host && last.port == port && now - last.at < kKeepResolved) {
            to = last.address;
            toLen = last.length;
            return;
        }
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    // The lock is not held during the lookup, so two threads can both resolve at once; the one
    // that finishes later overwrites the record.
    int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // Nothing is stored on failure, so the next call tries the lookup again.
    if (rc != 0 || !found) throw ESysLogError(host + ": " + Utf8ToAnsi(gai_strerror(rc)));
    // Only the first address getaddrinfo returns is used.
    toLen = found->ai_addrlen;
    std::memcpy(&to, found->ai_addr, toLen);
    freeaddrinfo(found);
    std::lock_guard<std::mutex> guard(last.lock);
    last.host = host;
    last.port = port;
    last.address = to;
    last.length = toLen;
    last.at = now;
}

}  // namespace

void TSysLogClient::Send(const std::string& datagram) const {
    // The port is checked before resolving, so an out-of-range port never reaches getaddrinfo or
    // the shared record.
    if (Port <= 0 || Port > 65535) throw ESysLogError("Invalid syslog port " + std::to_string(Port));
    struct sockaddr_storage to;
    socklen_t toLen = 0;
    Resolve(Host, Port, to, toLen);

    // The guard closes the descriptor when either throw below leaves the method.
    SocketGuard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) throw ESysLogError(Utf8ToAnsi(std::strerror(errno)));
    ssize_t sent = sendto(sock.fd, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const struct sockaddr*>(&to), toLen);
    if (sent < 0) throw ESysLogError(Utf8ToAnsi(std::strerror(errno)));
}

std::string LocalHostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return std::string();
    // A truncated name may lack a terminator, so one is forced and at most 255 bytes come back.
    buf[sizeof buf - 1] = '\0';
    return buf;
}
