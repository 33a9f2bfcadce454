// Opening a file without sharing: the file is opened, then locked with flock(LOCK_EX | LOCK_NB).
// While one opener holds the lock, every other opening through this layer fails at once, in this
// program or another; the lock goes with the handle and ends when it is closed. A symbolic link
// at the path is never followed: opening it fails (ELOOP).
#pragma once

#include <cstddef>
#include <string>

class TExclusiveFile {
public:
    // An existing plain file opened for reading. Raises EOSError with the system's code when it
    // is missing, a folder (EISDIR) or another kind of file (EINVAL), not readable, or held by
    // another opener (EWOULDBLOCK).
    static TExclusiveFile OpenRead(const std::string& path);
    // The file created, or an existing one emptied, for writing. The lock is taken before an
    // existing file is emptied, so a file held by another opener keeps its content. Raises EOSError.
    static TExclusiveFile Create(const std::string& path);

    TExclusiveFile(TExclusiveFile&& other) noexcept;
    TExclusiveFile& operator=(TExclusiveFile&& other) noexcept;
    TExclusiveFile(const TExclusiveFile&) = delete;
    TExclusiveFile& operator=(const TExclusiveFile&) = delete;
    ~TExclusiveFile();  // closes, dropping any failure

    // Up to size bytes; 0 at the end of the file. Raises EInOutError.
    size_t Read(char* buffer, size_t size);
    // Every byte, or EInOutError.
    void Write(const char* buffer, size_t size);
    // Releases the lock and the handle; raises EInOutError when the system reports a failed close
    // (a write it could not complete). Closing twice does nothing.
    void Close();
    const std::string& Path() const { return path_; }

private:
    TExclusiveFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    static TExclusiveFile Open(const std::string& path, int flags, bool emptyIt);
    int fd_ = -1;
    std::string path_;
};
