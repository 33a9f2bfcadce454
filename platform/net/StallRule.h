// The stall rule of the transports that carry files (the built-in HTTP client, the Internet-API
// layer, the FTP client): a transfer whose rate stays under MinimumRate bytes a second for
// Seconds seconds fails, one that moves no byte for that long included. Every byte that moves
// counts, either way: headers, a reply's status line and a server's command replies as well as
// bodies. The numbers are the process's, 1 byte a second over 120 s by default; tests shrink them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

struct TStallLimits {
    long Seconds = 120;
    long MinimumRate = 1;  // bytes a second
};

TStallLimits StallLimits();
void SetStallLimits(long seconds, long minimumRate);

// The failure's text, in the words libcurl uses for its own low-speed limit.
std::string StallText(const TStallLimits& limits);

// Watches one transfer: fewer than minimumBytes moved within the last windowMs fails it. The
// no-byte time-out of a receive is the window with a minimum of one byte. Fed the transfer's
// byte count (one that only grows) at least once a second.
class TStallWatch {
public:
    TStallWatch(long windowMs, uint64_t minimumBytes);
    explicit TStallWatch(const TStallLimits& limits);

    // True once the transfer has stalled; moved: the bytes moved so far.
    bool Stalled(uint64_t moved);
    // Starts the window anew (a phase that the rule does not cover, such as connecting, ended).
    void Restart(uint64_t moved);
    // Milliseconds a wait may last before the next check, at most a second; -1 when no rule.
    int WaitMs() const;

private:
    using Clock = std::chrono::steady_clock;
    long windowMs_;
    uint64_t minimumBytes_;
    std::deque<std::pair<Clock::time_point, uint64_t>> samples_;  // oldest first
};

// The wait before the next check of two watches on one transfer: the shorter; -1 when neither
// rules.
int WaitMs(const TStallWatch& a, const TStallWatch& b);

// The bytes that moved over a transfer's TCP connections as the kernel counts them, received and
// acknowledged by the peer, so that a header line still coming in counts too. A connection
// counts from Add (when it is created) to Remove (before it is closed); its bytes stay counted.
class TSocketBytes {
public:
    void Add(int fd);
    void Remove(int fd);
    uint64_t Moved();

private:
    std::deque<std::pair<int, uint64_t>> sockets_;  // each open socket and its count so far
    uint64_t closed_ = 0;                           // of the sockets removed
};
