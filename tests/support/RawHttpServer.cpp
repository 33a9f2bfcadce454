/*
 * Runs a loopback HTTP server on its own thread, accepting one connection at a time. For each
 * connection it reads only the request head, lets the handler pick a RawReply, optionally reads
 * the body, records the request under mutex_, then sends the scripted bytes and closes or resets.
 * A pipe wakes every blocking wait: once the destructor writes to it, WaitReadable returns false
 * and Stopping returns true. That ends Serve and any connection in progress, so the thread can be
 * joined. Requests() hands out a copy of what was recorded.
 */
#include "support/RawHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// Caps the body bytes that are kept at 1 MiB. bodySize still counts every byte received.
constexpr size_t kKeep = 1 << 20;

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Each char is cast to unsigned char before tolower, because a negative value
               // passed to tolower is undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string RawRequest::Header(const std::string& name) const {
    // The search starts at the first CR LF, so the request line is skipped. For "GET /
    // HTTP/1.1\r\nHost: a\r\n" (25 bytes), pos=14 yields the line "Host: a" and the value "a".
    // Then pos=23, and since 23+2 reaches the size, the loop stops.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos && SameName(line.substr(0, colon), name)) {
            // Only leading spaces are stripped; trailing whitespace stays in the value.
            size_t b = line.find_first_not_of(' ', colon + 1);
            return b == std::string::npos ? "" : line.substr(b);
        }
        pos = end;
    }
    return "";
}

bool RawRequest::HasHeader(const std::string& name) const {
    // Both sides are lowercased and the search is for "\r\n<name>:". A match must therefore start
    // a header line and be followed at once by a colon, so the request line never matches.
    std::string lower = "\r\n" + name + ":";
    std::string h = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::transform(h.begin(), h.end(), h.begin(), ::tolower);
    return h.find(lower) != std::string::npos;
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Backlog 16 lets clients queue while the single thread serves one connection. The wake pipe
    // exists before the thread starts polling it.
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 16) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(wakePipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("raw server: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
    (void)!write(wakePipe_[1], "x", 1);
    thread_.join();
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

std::vector<RawRequest> RawHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// False when the server is being stopped.
bool RawHttpServer::WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // With no timeout the call waits indefinitely, and a failed poll such as EINTR is retried. A
    // stop wins even when fd is also readable.
    while (poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
}

bool RawHttpServer::Stopping() {
    pollfd p{wakePipe_[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void RawHttpServer::Serve() {
    while (WaitReadable(listenFd_)) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept just goes back to waiting.
        if (fd >= 0) ServeConnection(fd);
    }
}

void RawHttpServer::ServeConnection(int fd) {
    RawRequest request;
    std::string data;
    char buffer[65536];
    size_t headEnd;
    // Bytes keep being appended until the blank line appears. Whatever arrived after it in the
    // same reads becomes rest, the start of the body. A close or a stop before the head is
    // complete ends the connection without recording anything.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd)) return (void)close(fd);
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return (void)close(fd);
        data.append(buffer, static_cast<size_t>(n));
    }
    // The head keeps the CR LF that ends the last header line but not the blank line.
    request.head = data.substr(0, headEnd + 2);
    std::string rest = data.substr(headEnd + 4);
    RawReply reply = handler_(request);
    if (reply.readBody) {
        // A missing header parses as 0, so only bytes already read with the head are kept. With
        // Content-Length 5000 and bodyLimit 100, reading stops once bodySize reaches 100. It can
        // overshoot, since one recv takes up to 64 KiB.
        long long length = std::atoll(request.Header("Content-Length").c_str());
        if (reply.bodyLimit >= 0) length = std::min(length, reply.bodyLimit);
        request.bodySize = static_cast<long long>(rest.size());
        request.body = rest.substr(0, kKeep);
        while (request.bodySize < length && WaitReadable(fd)) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (request.body.size() < kKeep)
                request.body.append(buffer, std::min(static_cast<size_t>(n), kKeep - request.body.size()));
            request.bodySize += n;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before any reply is sent, so a test can inspect it even while an
        // endless reply is still running.
        requests_.push_back(request);
    }
    auto sendAll = [fd](const std::string& bytes) {
        for (size_t off = 0; off < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    };
    // more is called only after the previous send fully succeeded. The loop ends on an empty
    // chunk, on a failed send (MSG_NOSIGNAL turns a gone client into an error instead of SIGPIPE),
    // or on a stop.
    for (bool sent = sendAll(reply.bytes); sent && reply.more && !Stopping();) {
        const std::string next = reply.more();
        sent = !next.empty() && sendAll(next);
    }
    // beforeClose runs on the server thread after the bytes went out and before the close or
    // reset.
    if (reply.beforeClose) reply.beforeClose();
    if (reply.reset) {
        // Linger turned on with a zero timeout makes close send a reset and drop any unsent data.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        // Sends the end of the stream while still accepting the client's remaining bytes.
        shutdown(fd, SHUT_WR);
        // Wait for the client to close, so unread request bytes cause no reset.
        while (WaitReadable(fd) && recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }
    close(fd);
}

std::function<std::string()> Trickle(std::string text, int intervalMs) {
    // The shared_ptr lets every copy of the std::function consume the same remaining text. For
    // ("ab", 50), the first call sleeps 50 ms and returns "a", the second returns "b", and the
    // third returns "" at once.
    auto left = std::make_shared<std::string>(std::move(text));
    return [left, intervalMs] {
        if (left->empty()) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        std::string next = left->substr(0, 1);
        left->erase(0, 1);
        return next;
    };
}

std::string ListHeaderLines(int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        // The number is zero-padded to 12 digits, so i=7 gives a name ending
        // "12_pedido_000000000007.txt".
        lines += "QVPontra2-Arquivo" + n + ": 12_pedido_" + std::string(12 - n.size(), '0') + n + ".txt\r\n";
    }
    return lines;
}

}  // namespace testsupport
