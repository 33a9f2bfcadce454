#include "platform/syslog/SysLogClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ansi/Ansi.h"

namespace {

// Closes the socket on every way out.
struct SocketGuard {
    int fd;
    ~SocketGuard() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void TSysLogClient::Send(const std::string& datagram) const {
    if (Port <= 0 || Port > 65535) throw ESysLogError("Invalid syslog port " + std::to_string(Port));
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &hints, &found);
    if (rc != 0 || !found) throw ESysLogError(Host + ": " + Utf8ToAnsi(gai_strerror(rc)));
    struct sockaddr_storage to;
    socklen_t toLen = found->ai_addrlen;
    std::memcpy(&to, found->ai_addr, toLen);
    freeaddrinfo(found);

    SocketGuard sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) throw ESysLogError(Utf8ToAnsi(std::strerror(errno)));
    ssize_t sent = sendto(sock.fd, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const struct sockaddr*>(&to), toLen);
    if (sent < 0) throw ESysLogError(Utf8ToAnsi(std::strerror(errno)));
}

std::string LocalHostName() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return std::string();
    buf[sizeof buf - 1] = '\0';
    return buf;
}
