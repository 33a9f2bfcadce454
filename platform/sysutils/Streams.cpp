/*
 * Implements the memory and file streams. TMemoryStream keeps its bytes in a string with a
 * separate position that may point past the end. TFileStream wraps a POSIX descriptor whose
 * position and size come from lseek and fstat. WriteBuffer turns a short Write into EWriteError
 * for either kind. Read modes open the file non-blocking, take an optional flock and check the
 * file type before switching back to blocking mode.
 */
#include "platform/sysutils/Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ansi/Ansi.h"

void TStream::WriteBuffer(const void* buffer, size_t count) {
    if (Write(buffer, count) != count) throw EWriteError("Stream write error");
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
    // After SetPosition the position may lie past Size, which makes left negative; nothing is read
    // then.
    int64_t left = Size() - position_;
    if (left <= 0) return 0;
    if (static_cast<uint64_t>(left) < count) count = static_cast<size_t>(left);
    std::memcpy(buffer, data_.data() + position_, count);
    position_ += static_cast<int64_t>(count);
    return count;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
    const size_t at = static_cast<size_t>(position_);
    // For example, with size 10 and position 14, writing 3 bytes first grows the string to 14 with
    // zero bytes, then appends the 3 bytes, leaving size 17 and position 17.
    if (at > data_.size()) data_.resize(at);  // a gap reads as zeros
    // Overwrites what lies at the position, appends the rest (without zeroing it first).
    const size_t over = std::min(count, data_.size() - at);
    if (over) std::memcpy(data_.data() + at, buffer, over);
    data_.append(static_cast<const char*>(buffer) + over, count - over);
    position_ = static_cast<int64_t>(at + count);
    return count;
}

void TMemoryStream::Reserve(size_t bytes) {
    data_.reserve(bytes);
}

void TMemoryStream::SetPosition(int64_t position) {
    // Only negative values are clamped; a position beyond the end is kept, and Read and Write
    // handle it.
    if (position < 0) position = 0;
    position_ = position;
}

static std::string Reason() {
    return Utf8ToAnsi(std::strerror(errno));
}

TFileStream::TFileStream(const std::string& fileName, TFileOpen mode, TLinkRule links) {
    // With NoFollow, open fails when the last component of the path is a symbolic link.
    const int noFollow = links == TLinkRule::NoFollow ? O_NOFOLLOW : 0;
    std::string name = AnsiToUtf8(fileName);
    if (mode == TFileOpen::Create) {
        // The process umask further reduces the 0666 mode.
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | noFollow, 0666);
        if (fd_ < 0) throw EFCreateError("Cannot create file \"" + fileName + "\". " + Reason());
        return;
    }
    // Non-blocking open, so that a named pipe cannot hold the caller; only plain files are read.
    fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow);
    const int lock = mode == TFileOpen::ReadExclusive   ? LOCK_EX
                     : mode == TFileOpen::ReadDenyWrite ? LOCK_SH
                                                        : 0;
    // With LOCK_NB a lock held elsewhere fails at once instead of waiting. errno is saved across
    // close so the message reports the lock failure.
    if (fd_ >= 0 && lock != 0 && ::flock(fd_, lock | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        errno = e;
    }
    if (fd_ < 0) throw EFOpenError("Cannot open file \"" + fileName + "\". " + Reason());
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat itself failed, st stays zeroed and does not read as a directory, so the reason
        // given is EINVAL.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd_);
        fd_ = -1;
        errno = e;
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + Reason());
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

size_t TFileStream::Read(void* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EReadError("Stream read error");
        // A read of 0 is end of file: the count gathered so far is returned, even if it is less
        // than asked.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t TFileStream::Write(const void* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        // A failing or zero write stops the loop without raising; the short count it returns is
        // what makes WriteBuffer raise.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

int64_t TFileStream::Size() const {
    struct stat st {};
    // If fstat fails, the size is reported as 0.
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

TFileIdentity TFileStream::Identity() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? FileIdentityOf(st) : TFileIdentity{};
}

int64_t TFileStream::Position() const {
    // Returns -1 when lseek fails, for example on a descriptor that cannot seek.
    return ::lseek(fd_, 0, SEEK_CUR);
}

void TFileStream::SetPosition(int64_t position) {
    ::lseek(fd_, position < 0 ? 0 : position, SEEK_SET);
}
