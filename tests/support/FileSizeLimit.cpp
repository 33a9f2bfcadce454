/*
 * Lowers the soft file-size limit for the object's lifetime and ignores SIGXFSZ, so an oversized
 * write fails with EFBIG; the destructor puts back both.
 */
#include "support/FileSizeLimit.h"

#include <csignal>
#include <stdexcept>

namespace testsupport {

FileSizeLimit::FileSizeLimit(size_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    // Starts from the saved limits so only the soft limit changes and the hard limit stays.
    struct rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(bytes);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
}

}  // namespace testsupport
