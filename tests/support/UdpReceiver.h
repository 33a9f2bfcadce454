// A UDP socket on 127.0.0.1 with an ephemeral port, standing in for a syslog receiver.
#pragma once

#include <string>

namespace testsupport {

class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;
    int Port() const { return port_; }
    // The next datagram, waiting up to timeoutMs for it; false when none came.
    bool Receive(std::string& datagram, int timeoutMs = 5000);

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
