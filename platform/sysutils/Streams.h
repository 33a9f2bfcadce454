// The class library's byte streams: an abstract stream, a stream in memory and a file stream.
// Positions and sizes are in bytes from the start; a stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sysutils/SysUtils.h"

class EStreamError : public Exception {
public:
    using Exception::Exception;
};
class EFOpenError : public EStreamError {  // "Cannot open file "%s". %s"
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {  // "Cannot create file "%s". %s"
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {  // "Stream read error"
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {  // "Stream write error"
public:
    using EStreamError::EStreamError;
};

class TStream {
public:
    virtual ~TStream() = default;
    // Reads up to count bytes at the position and advances it; fewer only at the end.
    virtual size_t Read(void* buffer, size_t count) = 0;
    // Writes count bytes at the position (growing the stream) and advances it; returns the
    // number written, fewer only when the medium fails.
    virtual size_t Write(const void* buffer, size_t count) = 0;
    virtual int64_t Size() const = 0;
    virtual int64_t Position() const = 0;
    virtual void SetPosition(int64_t position) = 0;  // 0 to Size()
    // Write that raises EWriteError unless every byte was written.
    void WriteBuffer(const void* buffer, size_t count);
};

// Owns its bytes; an empty stream at position 0 when created.
class TMemoryStream : public TStream {
public:
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    int64_t Position() const override { return position_; }
    void SetPosition(int64_t position) override;
    const std::string& Bytes() const { return data_; }
    // Room for that many bytes: a stream filled piece by piece is then not copied as it grows.
    void Reserve(size_t bytes);

private:
    std::string data_;
    int64_t position_ = 0;
};

enum class TFileOpen {
    Read,           // existing file, read only
    ReadDenyWrite,  // the same, refused while another program holds the file locked
    ReadExclusive,  // without sharing: refused while another opener holds it, and holding it alone
    Create,         // created for writing, or emptied when it exists
};

// A file opened by a Windows-1252 name (converted to UTF-8 for the system), closed when freed;
// the read modes open plain files only (not a folder, a pipe or a device), with NoFollow not
// through a symbolic link either.
// The constructor raises EFOpenError or EFCreateError with the system's reason; a failing read
// raises EReadError.
class TFileStream : public TStream {
public:
    TFileStream(const std::string& fileName, TFileOpen mode, TLinkRule links = TLinkRule::Follow);
    // Takes over an open descriptor (closed with the stream), for a file opened through a folder.
    explicit TFileStream(int fd) : fd_(fd) {}
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    size_t Read(void* buffer, size_t count) override;
    size_t Write(const void* buffer, size_t count) override;
    int64_t Size() const override;
    int64_t Position() const override;
    void SetPosition(int64_t position) override;
    TFileIdentity Identity() const;  // of the file opened

private:
    int fd_ = -1;
};
