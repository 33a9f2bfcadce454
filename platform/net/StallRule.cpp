#include "platform/net/StallRule.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace {

std::atomic<long> stallSeconds{120};
std::atomic<long> minimumRate{1};

// Samples closer than this add nothing to the rule's precision.
constexpr long kSampleStepMs = 100;
constexpr int kMaxWaitMs = 1000;

// Received and acknowledged bytes of one connection; false when the kernel cannot tell.
bool KernelCount(int fd, uint64_t& count) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    count = info.tcpi_bytes_received + info.tcpi_bytes_acked;
    return true;
}

}  // namespace

TStallLimits StallLimits() {
    return {stallSeconds.load(), minimumRate.load()};
}

void SetStallLimits(long seconds, long rate) {
    stallSeconds = seconds;
    minimumRate = rate;
}

std::string StallText(const TStallLimits& limits) {
    return "Operation too slow. Less than " + std::to_string(limits.MinimumRate) +
           " bytes/sec transferred the last " + std::to_string(limits.Seconds) + " seconds";
}

TStallWatch::TStallWatch(long windowMs, uint64_t minimumBytes) : windowMs_(windowMs), minimumBytes_(minimumBytes) {}

TStallWatch::TStallWatch(const TStallLimits& limits)
    : TStallWatch(limits.Seconds * 1000, static_cast<uint64_t>(std::max(0L, limits.Seconds * limits.MinimumRate))) {}

void TStallWatch::Restart(uint64_t moved) {
    samples_.clear();
    samples_.emplace_back(Clock::now(), moved);
}

bool TStallWatch::Stalled(uint64_t moved) {
    if (windowMs_ <= 0 || minimumBytes_ == 0) return false;
    const Clock::time_point now = Clock::now();
    if (samples_.empty()) samples_.emplace_back(now, moved);
    if (now - samples_.back().first >= std::chrono::milliseconds(kSampleStepMs)) samples_.emplace_back(now, moved);
    // The base is the last sample at least a window old; none yet: the transfer is younger.
    const Clock::time_point windowStart = now - std::chrono::milliseconds(windowMs_);
    while (samples_.size() > 1 && samples_[1].first <= windowStart) samples_.pop_front();
    if (samples_.front().first > windowStart) return false;
    return moved - samples_.front().second < minimumBytes_;
}

int TStallWatch::WaitMs() const {
    if (windowMs_ <= 0 || minimumBytes_ == 0) return -1;
    return static_cast<int>(std::min<long>(kMaxWaitMs, std::max<long>(1, windowMs_ / 10)));
}

int WaitMs(const TStallWatch& a, const TStallWatch& b) {
    const int x = a.WaitMs(), y = b.WaitMs();
    return x < 0 ? y : y < 0 ? x : std::min(x, y);
}

void TSocketBytes::Add(int fd) {
    Remove(fd);  // a number the system gave out again
    uint64_t count = 0;
    KernelCount(fd, count);
    sockets_.emplace_back(fd, count);
    closed_ -= count;  // only what moves from now on counts
}

void TSocketBytes::Remove(int fd) {
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (it->first != fd) continue;
        KernelCount(fd, it->second);
        closed_ += it->second;
        sockets_.erase(it);
        return;
    }
}

uint64_t TSocketBytes::Moved() {
    uint64_t total = closed_;
    for (auto& [fd, count] : sockets_) {
        KernelCount(fd, count);
        total += count;
    }
    return total;
}
