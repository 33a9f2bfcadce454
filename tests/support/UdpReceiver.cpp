/*
 * Binds a datagram socket to the loopback address with port 0 so the kernel chooses the port,
 * which Port reports. Receive waits with poll and then reads exactly one datagram per call. The
 * destructor closes the socket.
 */
#include "support/UdpReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace testsupport {

UdpReceiver::UdpReceiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
}

UdpReceiver::~UdpReceiver() {
    close(fd_);
}

bool UdpReceiver::Receive(std::string& datagram, int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error, and both count as "no datagram".
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    // 65536 bytes holds the largest UDP payload, so recv never truncates a datagram.
    std::vector<char> buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return false;
    datagram.assign(buf.data(), static_cast<size_t>(n));
    return true;
}

}  // namespace testsupport
