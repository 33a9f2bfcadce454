#include "platform/fs/AtomicFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/ansi/Ansi.h"
#include "platform/fs/PrivateName.h"
#include "platform/sysutils/SysUtils.h"

namespace {

std::string FolderOf(const std::string& path) {
    size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? std::string("/") : path.substr(0, p);
}

std::string NameOf(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

void SyncFolderUtf8(const std::string& folder) {
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
}

constexpr char kTemporary[] = "qvpart";

}  // namespace

TAtomicFileWriter::TAtomicFileWriter(const std::string& path, mode_t modeIfNew, TLinkRule links)
    : path_(path) {
    const std::string utf8 = AnsiToUtf8(path);
    if (utf8.empty()) Fail("Cannot create file", ENOENT);
    if (utf8.back() == '/') Fail("Cannot create file", EISDIR);

    target_ = utf8;
    struct stat st;
    const bool link = lstat(utf8.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link && links == TLinkRule::Follow) {
        if (char* resolved = realpath(utf8.c_str(), nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    const bool exists = !(link && links == TLinkRule::NoFollow) && stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) Fail("Cannot create file", EISDIR);
    // Renaming over a device or a pipe would replace the node itself.
    if (exists && !S_ISREG(st.st_mode)) Fail("Cannot create file", EINVAL);

    const std::string folder = FolderOf(target_);
    const std::string prefix = folder == "/" ? std::string("/") : folder + "/";
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = prefix + PrivateName(NameOf(target_), kTemporary);
        // An existing target's content may be secret: start private, take its mode below.
        fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : modeIfNew);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        int err = errno;
        temp_.clear();
        Fail("Cannot create file", err);
    }
    if (exists) {
        // Owner first: a change of owner may clear set-id bits that the mode then restores.
        // Only root may give a file away; anyone else keeps the file as their own.
        if (fchown(fd_, st.st_uid, st.st_gid) != 0) (void)fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
        if (fchmod(fd_, st.st_mode & 07777) != 0) {
            int err = errno;
            CloseFile();
            unlink(temp_.c_str());
            Fail("Cannot create file", err);
        }
    }
}

TAtomicFileWriter::~TAtomicFileWriter() {
    CloseFile();
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

std::string TAtomicFileWriter::Folder() const {
    return FolderOf(target_);
}

void TAtomicFileWriter::CloseFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void TAtomicFileWriter::Fail(const char* what, int err) const {
    throw EInOutError(std::string(what) + " \"" + path_ + "\". " + Utf8ToAnsi(std::strerror(err)), err);
}

void TAtomicFileWriter::CheckOpen() const {
    if (committed_) throw EInOutError("Cannot replace \"" + path_ + "\". Already committed", 0);
    // A finished or a failed Commit has closed the file.
    if (fd_ < 0) Fail("Error writing", EBADF);
}

void TAtomicFileWriter::Write(const void* data, size_t n) {
    CheckOpen();
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            Fail("Error writing", errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void TAtomicFileWriter::Commit() {
    CheckOpen();
    if (fsync(fd_) != 0) {
        int err = errno;
        CloseFile();
        Fail("Error writing", err);
    }
    Finish();
    Publish();
    // The new file is in place and visible; syncing the folder makes the rename survive a
    // crash. A file system that cannot sync folders leaves that to itself.
    SyncFolderUtf8(FolderOf(target_));
}

void TAtomicFileWriter::Finish() {
    CheckOpen();
    // The disk gets on with it while the caller receives the next file; Sync waits for it.
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    int rc = close(fd_);
    fd_ = -1;
    if (rc != 0) Fail("Error writing", errno);
    finished_ = true;
}

void TAtomicFileWriter::Sync() {
    if (committed_) throw EInOutError("Cannot replace \"" + path_ + "\". Already committed", 0);
    if (!finished_) Fail("Error writing", EBADF);
    // A write error that nobody has seen yet is reported to a new descriptor too.
    int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = open(temp_.c_str(), O_WRONLY | O_CLOEXEC);  // a write-only mode
    if (fd < 0) Fail("Error writing", errno);
    int rc = fdatasync(fd);
    int err = errno;
    close(fd);
    if (rc != 0) Fail("Error writing", err);
}

void TAtomicFileWriter::Publish() {
    if (committed_) throw EInOutError("Cannot replace \"" + path_ + "\". Already committed", 0);
    if (!finished_) Fail("Cannot replace", EBADF);
    if (rename(temp_.c_str(), target_.c_str()) != 0) Fail("Cannot replace", errno);
    committed_ = true;
}

void WriteFileAtomically(const std::string& path, const std::string& data, mode_t modeIfNew,
                         TLinkRule links) {
    TAtomicFileWriter writer(path, modeIfNew, links);
    writer.Write(data);
    writer.Commit();
}

void RewriteFileInPlace(const std::string& path, const std::string& data) {
    const auto fail = [&path](int err) {
        throw EInOutError("Error writing \"" + path + "\". " + Utf8ToAnsi(std::strerror(err)), err);
    };
    int fd = open(AnsiToUtf8(path).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    int err = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (!data.empty() && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
               errno != EOPNOTSUPP) {
        // Past the end and without changing the size: cutting to the old size gives back what a
        // failed reservation took.
        err = errno;
        (void)ftruncate(fd, st.st_size);
    }
    for (size_t done = 0; err == 0 && done < data.size();) {
        ssize_t w = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
            err = errno;
        else
            done += static_cast<size_t>(w);
    }
    if (err == 0 && ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err != 0) fail(err);
}

std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& folder, int64_t maxAgeSeconds) {
    std::vector<std::string> removed;
    const std::string utf8 = AnsiToUtf8(folder);
    DIR* dir = opendir(utf8.empty() ? "." : utf8.c_str());
    if (!dir) return removed;
    const time_t limit = std::time(nullptr) - static_cast<time_t>(maxAgeSeconds);
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (!IsPrivateName(name, kTemporary)) continue;
        struct stat st;
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_mtime >= limit)
            continue;
        if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) removed.push_back(Utf8ToAnsi(name));
    }
    closedir(dir);
    return removed;
}
