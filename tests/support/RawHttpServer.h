// A bare HTTP server on 127.0.0.1 and an ephemeral port, for the faults a real server does not make
// on purpose: answers cut short, connections closed or reset at a chosen moment. It serves one
// connection at a time: reads the request's head, asks the handler what to do, reads the body
// (by its Content-Length) when told to, sends the reply's bytes as they are and closes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct RawRequest {
    std::string head;  // request line and headers, up to the empty line, CR LF as sent
    long long bodySize = 0;
    std::string body;  // the first MiB of the body read
    bool HasHeader(const std::string& name) const;
    std::string Header(const std::string& name) const;  // first of that name, without regard to case
};

struct RawReply {
    std::string bytes = "";                       // sent as they are, status line included
    bool readBody = true;                         // read the body before answering
    long long bodyLimit = -1;                     // but no more than this much of it (-1: all)
    bool reset = false;                           // end with a reset instead of a clean close
    std::function<void()> beforeClose = nullptr;  // runs after the bytes went out
    // After bytes, called for the next bytes to send (it may wait between them), until it gives
    // none, the client has gone or the server stops: endless or trickling replies.
    std::function<std::string()> more = nullptr;
};

// A RawReply::more that sends text one byte every intervalMs milliseconds, then nothing.
std::function<std::string()> Trickle(std::string text, int intervalMs);

// count header lines as a broker's list of waiting files carries them, "QVPontra2-Arquivo<i>:
// <name>" with CR LF, about 50 bytes each.
std::string ListHeaderLines(int count);

class RawHttpServer {
public:
    using Handler = std::function<RawReply(const RawRequest& request)>;
    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int Port() const { return port_; }
    std::vector<RawRequest> Requests() const;

private:
    void Serve();
    void ServeConnection(int fd);
    bool WaitReadable(int fd);
    bool Stopping();

    Handler handler_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::thread thread_;
};

}  // namespace testsupport
