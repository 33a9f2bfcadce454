/*
 * Every opening goes through Open, which adds O_NOFOLLOW and O_CLOEXEC, checks the kind on the
 * descriptor and takes an exclusive flock without waiting; OpenRead and Create differ only in
 * their flags and in whether the file is emptied. The object owns the descriptor: a move hands it
 * over and leaves -1 behind, and the destructor or Close ends it, and with it the lock.
 */
#include "platform/fs/ExclusiveOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

TExclusiveFile TExclusiveFile::Open(const std::string& path, int flags, bool emptyIt) {
    // The 0666 mode counts only when O_CREAT is given, and the process umask still reduces it.
    int fd = open(AnsiToUtf8(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) RaiseLastOSError();
    // Every check after the open goes through fail, which closes the descriptor before raising
    // with the given code.
    auto fail = [fd](int code) {
        close(fd);
        RaiseLastOSError(code);
    };
    struct stat st;
    if (fstat(fd, &st) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    // Create accepts a device or pipe here, but reading accepts only a plain file.
    if (!emptyIt && !S_ISREG(st.st_mode)) fail(EINVAL);
    // O_NONBLOCK only kept the open from waiting on a pipe; clearing it lets later reads wait for
    // data.
    if (flags & O_NONBLOCK) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The lock comes before the truncation, so a file another opener holds fails here with its
    // content intact.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) fail(errno);
    // Devices cannot be truncated; opening them for writing is all a creation means.
    if (emptyIt && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) fail(errno);
    return TExclusiveFile(fd, path);
}

TExclusiveFile TExclusiveFile::OpenRead(const std::string& path) {
    // Without blocking, so that a named pipe cannot hold the caller.
    return Open(path, O_RDONLY | O_NONBLOCK, false);
}

TExclusiveFile TExclusiveFile::Create(const std::string& path) {
    return Open(path, O_WRONLY | O_CREAT, true);
}

TExclusiveFile::TExclusiveFile(TExclusiveFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

TExclusiveFile& TExclusiveFile::operator=(TExclusiveFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

TExclusiveFile::~TExclusiveFile() {
    if (fd_ >= 0) close(fd_);
}

size_t TExclusiveFile::Read(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd_, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) RaiseInOutError(errno, path_);
    }
}

void TExclusiveFile::Write(const char* buffer, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd_, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 for a nonzero count raises EIO, so the loop cannot spin without
        // progress.
        if (n <= 0) RaiseInOutError(n < 0 ? errno : EIO, path_);
        done += static_cast<size_t>(n);
    }
}

void TExclusiveFile::Close() {
    if (fd_ < 0) return;
    int fd = fd_;
    // fd_ is cleared before close, so a raising close leaves nothing for the destructor, and a
    // second Close returns at once.
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) RaiseInOutError(errno, path_);
}
