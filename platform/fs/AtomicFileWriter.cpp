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

constexpr char kTemporary[] = "qvpart";

}  // namespace

TAtomicFileWriter::TAtomicFileWriter(const std::string& path, mode_t modeIfNew, TLinkRule links,
                                     TExisting existing)
    : path_(path) {
    const std::string utf8 = AnsiToUtf8(path);
    if (utf8.empty()) Fail("Cannot create file", ENOENT);
    if (utf8.back() == '/') Fail("Cannot create file", EISDIR);

    std::string target = utf8;
    struct stat st;
    if (links == TLinkRule::Follow && lstat(utf8.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = realpath(utf8.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
    }
    // The caller's own path: its folders may be reached through links, unless the name is to be
    // the process's own file.
    const TLinkRule folderLinks = existing == TExisting::OwnFile ? TLinkRule::NoFollow : TLinkRule::Follow;
    if (const int err = TFolder::Open(Utf8ToAnsi(FolderOf(target)), own_, folderLinks))
        Fail("Cannot create file", err);
    name_ = NameOf(target);
    Create(modeIfNew, links == TLinkRule::NoFollow && existing == TExisting::AnyFile, existing);
}

TAtomicFileWriter::TAtomicFileWriter(const TFolder& folder, const std::string& name, mode_t modeIfNew,
                                     TTakenName taken)
    : path_(folder.PathOf(name)),
      folder_(&folder),
      name_(AnsiToUtf8(name)),
      keepTaken_(taken == TTakenName::Keep) {
    if (name_.empty() || name_.find('/') != std::string::npos) Fail("Cannot create file", EINVAL);
    Create(modeIfNew, true);
}

std::string TAtomicFileWriter::Name() const {
    return Utf8ToAnsi(name_);
}

// With replaceAnyKind a name holding anything but a plain file or a folder is taken as free:
// renaming over it replaces that node, never what it leads to.
void TAtomicFileWriter::Create(mode_t modeIfNew, bool replaceAnyKind, TExisting existing) {
    struct stat st;
    // A name that is kept is never looked at here: its owner and mode are not ours to copy.
    const int look = keepTaken_ ? ENOENT : folder_->StatRaw(name_, st);
    bool exists = look == 0;
    if (look != 0 && look != ENOENT) Fail("Cannot create file", look);
    if (exists && existing == TExisting::OwnFile && S_ISLNK(st.st_mode)) Fail("Cannot create file", ELOOP);
    if (exists && existing == TExisting::OwnFile && S_ISREG(st.st_mode) && st.st_uid != geteuid())
        Fail("Cannot create file", EPERM);
    if (exists && S_ISDIR(st.st_mode)) Fail("Cannot create file", EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // Renaming over a device or a pipe would replace the node itself.
        if (!replaceAnyKind) Fail("Cannot create file", EINVAL);
        exists = false;
    }
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && fd_ < 0 && err == EEXIST; ++attempt) {
        temp_ = PrivateName(name_, kTemporary);
        // An existing target's content may be secret: start private, take its mode below.
        fd_ = folder_->CreateNewRaw(temp_, exists ? 0600 : modeIfNew, err);
    }
    if (fd_ < 0) {
        temp_.clear();
        Fail("Cannot create file", err);
    }
    struct stat mine;
    if (fstat(fd_, &mine) == 0) written_ = FileIdentityOf(mine);
    if (exists) {
        // Owner first: a change of owner may clear set-id bits that the mode then restores.
        // Only root may give a file away; anyone else keeps the file as their own.
        if (fchown(fd_, st.st_uid, st.st_gid) != 0) (void)fchown(fd_, static_cast<uid_t>(-1), st.st_gid);
        if (fchmod(fd_, st.st_mode & 07777) != 0) {
            err = errno;
            CloseFile();
            folder_->RemoveRaw(temp_, false);
            temp_.clear();
            Fail("Cannot create file", err);
        }
    }
}

TAtomicFileWriter::~TAtomicFileWriter() {
    CloseFile();
    if (!committed_ && !temp_.empty()) folder_->RemoveRaw(temp_, false);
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
    if (fd_ < 0 || finished_) Fail("Error writing", EBADF);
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
    synced_ = true;
    Finish();
    Publish();
    // The new file is in place and visible; syncing the folder makes the rename survive a
    // crash. A file system that cannot sync folders leaves that to itself.
    folder_->Sync();
}

void TAtomicFileWriter::Finish() {
    CheckOpen();
    // The disk gets on with it while the caller receives the next file; Sync waits for it.
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    finished_ = true;
    if (synced_) {
        const int rc = close(fd_);
        fd_ = -1;
        if (rc != 0) Fail("Error writing", errno);
    }
}

void TAtomicFileWriter::Sync() {
    if (committed_) throw EInOutError("Cannot replace \"" + path_ + "\". Already committed", 0);
    if (!finished_) Fail("Error writing", EBADF);
    if (synced_) return;
    // Through the descriptor it was written by: the name may meanwhile lead elsewhere.
    int rc = fdatasync(fd_);
    int err = errno;
    if (close(fd_) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    fd_ = -1;
    if (rc != 0) Fail("Error writing", err);
    synced_ = true;
}

void TAtomicFileWriter::Publish() {
    if (committed_) throw EInOutError("Cannot replace \"" + path_ + "\". Already committed", 0);
    if (!finished_) Fail("Cannot replace", EBADF);
    // Another user of the folder may have put something else at the private name.
    struct stat st;
    if (const int err = folder_->StatRaw(temp_, st)) Fail("Cannot replace", err);
    if (st.st_dev != written_.Device || st.st_ino != written_.Inode) Fail("Cannot replace", ESTALE);
    if (keepTaken_) {
        PublishKeepingTaken();
    } else if (const int err = folder_->RenameRaw(temp_, *folder_, name_, false)) {
        Fail("Cannot replace", err);
    }
    committed_ = true;
    CloseFile();
}

void TAtomicFileWriter::PublishKeepingTaken() {
    const std::string given = name_;
    const size_t dot = given.rfind('.');
    std::string stem = dot == std::string::npos ? given : given.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : given.substr(dot);
    const std::string stamp = FormatDateTime("yyyymmdd-hhnnss", LocalNow());
    for (int n = 0;; ++n) {
        name_ = n == 0 ? given : stem + "." + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ext;
        const int err = folder_->RenameRaw(temp_, *folder_, name_, true);
        if (err == 0) break;
        // A name near the file system's limit has no room for the time: its stem gives way,
        // cut between characters.
        if (err == ENAMETOOLONG && n > 0 && stem.size() > 1) {
            stem.resize(stem.size() > 24 ? stem.size() - 24 : 1);
            while (stem.size() > 1 && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
            if (stem.size() > 1 && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
            --n;
            continue;
        }
        if (err != EEXIST || n == 1000) {
            name_ = given;
            Fail("Cannot replace", err);
        }
    }
    path_ = folder_->PathOf(Utf8ToAnsi(name_));
}

void WriteFileAtomically(const std::string& path, const std::string& data, mode_t modeIfNew,
                         TLinkRule links, TExisting existing) {
    TAtomicFileWriter writer(path, modeIfNew, links, existing);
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
    TFolder opened;
    if (TFolder::Open(folder, opened, TLinkRule::Follow) != 0) return {};
    return RemoveStaleTemporaryFiles(opened, maxAgeSeconds);
}

std::vector<std::string> RemoveStaleTemporaryFiles(const TFolder& folder, int64_t maxAgeSeconds) {
    std::vector<std::string> removed;
    const time_t limit = std::time(nullptr) - static_cast<time_t>(maxAgeSeconds);
    for (const std::string& name : folder.ListRaw()) {
        if (!IsPrivateName(name, kTemporary)) continue;
        struct stat st;
        if (folder.StatRaw(name, st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= limit) continue;
        if (folder.RemoveRaw(name, false) == 0) removed.push_back(Utf8ToAnsi(name));
    }
    return removed;
}
