// Syslog over UDP: the sending side only. The caller builds the datagram; this layer delivers it.
#pragma once

#include <string>

#include "platform/sysutils/SysUtils.h"

// Name resolution or socket failure of the syslog client.
class ESysLogError : public Exception {
public:
    using Exception::Exception;
};

// One client per notification. Send resolves Host (IPv4, as the client it stands in for), opens a
// new UDP socket, sends the bytes as one datagram and closes the socket. The datagram is sent as
// given: no terminator, no length limit of its own. A resolved address serves every client of the
// process for the same host and port for 30 seconds (the log sends one datagram per line); a
// failed resolution is not kept.
class TSysLogClient {
public:
    std::string Host;
    int Port = 514;  // the standard syslog port

    // Raises ESysLogError when the host does not resolve, the port is out of range or the
    // socket cannot send. Nothing stays open afterwards.
    void Send(const std::string& datagram) const;
};

// The local computer's host name as the socket layer reports it (gethostname); empty on failure.
std::string LocalHostName();
