// Makes the file system refuse writes beyond a size, for tests of failing writes: it works
// also for root, whom permission bits do not stop.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace testsupport {

// While it lives, writing a file past `bytes` fails with EFBIG (SIGXFSZ is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_;
    void (*oldHandler_)(int);
};

}  // namespace testsupport
