/*
 * Wraps one folder descriptor and does every operation on a name relative to it. A public call
 * turns a Windows-1252 name into the system's spelling, converting only names with non-ASCII
 * bytes, and its Raw twin checks the name with ValidName before calling the matching *at system
 * call. Opens go through OpenBeneath, which asks openat2 to refuse links and escapes from the
 * folder and, once the kernel answers ENOSYS, uses openat with O_NOFOLLOW for every later call.
 * Results are errno values rather than exceptions, except in the path constructor; the object owns
 * the descriptor, moves take it over and the destructor closes it.
 */
#include "platform/fs/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/ansi/Ansi.h"

namespace {

// Only a single entry of this folder passes: not empty, not "." or "..", with no "/" and no NUL.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string SystemName(const std::string& ansi) {
    return IsAscii(ansi) ? ansi : AnsiToUtf8(ansi);
}

// Kernels before 5.6 lack openat2; openat with O_NOFOLLOW gives the same for a single name.
std::atomic<bool> haveOpenat2{true};

int OpenBeneath(int dir, const std::string& name, int flags, mode_t mode) {
    // openat2 refuses O_PATH with any flag but these.
    flags |= O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
    if (haveOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<uint64_t>(flags);
        // openat2 rejects a nonzero mode unless O_CREAT is set.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
        // Any answer but ENOSYS is final, a refused link included; only ENOSYS switches every
        // later call to openat.
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        haveOpenat2.store(false, std::memory_order_relaxed);
    }
    // Callers pass only names ValidName accepted, so the name has no other component for openat to
    // follow.
    return openat(dir, name.c_str(), flags, mode);
}

}  // namespace

TFolder::TFolder(const std::string& path) {
    if (const int err = Open(path, *this)) Fail(path, err);
}

void TFolder::Fail(const std::string& path, int err) {
    throw EInOutError("Cannot open folder \"" + path + "\". " + Utf8ToAnsi(std::strerror(err)), err);
}

int TFolder::Open(const std::string& path, TFolder& folder, TLinkRule links) {
    // Example: "" becomes "./" for path_ and "." for the open; "/" stays "/", as one character is
    // never cut.
    const std::string given = IncludeTrailingPathDelimiter(path.empty() ? std::string(".") : path);
    std::string utf8 = AnsiToUtf8(given);
    if (utf8.size() > 1) utf8.pop_back();  // a trailing "/" would follow a link at the last name
    const int noFollow = links == TLinkRule::NoFollow ? O_NOFOLLOW : 0;
    const int fd = open(utf8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow);
    if (fd < 0) return errno;
    // The target is replaced only on success, and any descriptor it held is closed by the move; on
    // failure it is left as it was.
    folder = TFolder();
    folder.fd_ = fd;
    folder.path_ = given;
    return 0;
}

TFolder::TFolder(TFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

TFolder& TFolder::operator=(TFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

TFolder::~TFolder() {
    if (fd_ >= 0) close(fd_);
}

namespace {

// Hands each name (the system's spelling) and its kind to visit.
template <class Visit>
void ReadEntries(int folder, Visit visit) {
    if (folder < 0) return;
    // A duplicate keeps closedir from closing fd_, but it shares the reading position, hence the
    // rewind.
    const int fd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    rewinddir(d);  // the copy shares the reading position of every earlier listing
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unsigned char type = e->d_type;
        // When fstatat fails as well, the kind stays DT_UNKNOWN.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
        }
        visit(e->d_name, type);
    }
    closedir(d);
}

}  // namespace

std::vector<std::string> TFolder::ListRaw() const {
    std::vector<std::string> names;
    ReadEntries(fd_, [&](const char* name, unsigned char) { names.emplace_back(name); });
    return names;
}

std::vector<TFolder::TEntry> TFolder::List() const {
    std::vector<TEntry> entries;
    ReadEntries(fd_, [&](const char* name, unsigned char type) {
        std::string n = name;
        entries.push_back({IsAscii(n) ? std::move(n) : Utf8ToAnsi(n), type});
    });
    return entries;
}

int TFolder::StatRaw(const std::string& name, struct stat& st) const {
    if (!ValidName(name)) return EINVAL;
    return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int TFolder::Stat(const std::string& name, struct stat& st) const {
    return StatRaw(SystemName(name), st);
}

int TFolder::OpenFolderRaw(const std::string& name, TFolder& sub) const {
    if (!ValidName(name)) return EINVAL;
    const int fd = OpenBeneath(fd_, name, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return errno;
    sub = TFolder();
    sub.fd_ = fd;
    // The path is rebuilt from the system spelling; OpenFolder then puts back the name as the
    // caller gave it.
    sub.path_ = path_ + Utf8ToAnsi(name) + "/";
    return 0;
}

int TFolder::OpenFolder(const std::string& name, TFolder& sub, bool create, mode_t mode) const {
    const std::string raw = SystemName(name);
    int err = OpenFolderRaw(raw, sub);
    // EEXIST from mkdirat means another maker got there first; the second open still refuses a
    // link or a non-folder standing there.
    if (err == ENOENT && create) {
        if (mkdirat(fd_, raw.c_str(), mode) != 0 && errno != EEXIST) return errno;
        err = OpenFolderRaw(raw, sub);
    }
    if (err == 0) sub.path_ = path_ + name + "/";
    return err;
}

int TFolder::MakeFolder(const std::string& name, mode_t mode) const {
    const std::string raw = SystemName(name);
    if (!ValidName(raw)) return EINVAL;
    return mkdirat(fd_, raw.c_str(), mode) == 0 ? 0 : errno;
}

int TFolder::OpenRead(const std::string& name, int lock, int& err) const {
    const std::string raw = SystemName(name);
    err = EINVAL;
    if (!ValidName(raw)) return -1;
    // Without blocking, so that a pipe at the name cannot hold the caller.
    int fd = OpenBeneath(fd_, raw, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st {};
    // The kind is checked on the open descriptor, so it is the file that will be read; then the
    // lock, then blocking is restored, each step only if the one before succeeded.
    err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    // LOCK_NB makes a held lock fail at once, with EWOULDBLOCK.
    if (err == 0 && lock != 0 && flock(fd, lock | LOCK_NB) != 0) err = errno;
    if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int TFolder::OpenPath(const std::string& name, int& err) const {
    const std::string raw = SystemName(name);
    err = EINVAL;
    if (!ValidName(raw)) return -1;
    const int fd = OpenBeneath(fd_, raw, O_PATH, 0);
    err = fd < 0 ? errno : 0;
    return fd;
}

int TFolder::OpenAppend(const std::string& name, mode_t mode, int& err) const {
    const std::string raw = SystemName(name);
    err = EINVAL;
    if (!ValidName(raw)) return -1;
    // O_NONBLOCK keeps the open from waiting on a pipe; O_CREAT with O_NOFOLLOW still refuses an
    // existing link.
    const int fd = OpenBeneath(fd_, raw, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, mode);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st {};
    err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int TFolder::CreateNewRaw(const std::string& name, mode_t mode, int& err) const {
    err = EINVAL;
    if (!ValidName(name)) return -1;
    // O_EXCL fails with EEXIST on any existing entry, a link included.
    const int fd = OpenBeneath(fd_, name, O_WRONLY | O_CREAT | O_EXCL, mode);
    err = fd < 0 ? errno : 0;
    return fd;
}

int TFolder::CreateNew(const std::string& name, mode_t mode, int& err) const {
    return CreateNewRaw(SystemName(name), mode, err);
}

int TFolder::RenameRaw(const std::string& from, const TFolder& to, const std::string& toName,
                       bool noReplace) const {
    if (!ValidName(from) || !ValidName(toName)) return EINVAL;
    if (!noReplace) return renameat(fd_, from.c_str(), to.fd_, toName.c_str()) == 0 ? 0 : errno;
    // RENAME_NOREPLACE refuses a taken name in the same step as the rename; EINVAL or ENOSYS means
    // the flag is not supported, so the next way is tried.
    if (renameat2(fd_, from.c_str(), to.fd_, toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that flag: a new link fails on an existing name as well.
    if (linkat(fd_, from.c_str(), to.fd_, toName.c_str(), 0) == 0) {
        unlinkat(fd_, from.c_str(), 0);
        return 0;
    }
    // Only a file system without links, or a folder as from (EPERM), reaches the last way.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    // Nor links (or a folder): what is left is to look first.
    struct stat st;
    // Any entry there, a link included, counts as taken.
    if (fstatat(to.fd_, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(fd_, from.c_str(), to.fd_, toName.c_str()) == 0 ? 0 : errno;
}

int TFolder::Rename(const std::string& from, const TFolder& to, const std::string& toName, bool noReplace) const {
    return RenameRaw(SystemName(from), to, SystemName(toName), noReplace);
}

int TFolder::RemoveRaw(const std::string& name, bool folder) const {
    if (!ValidName(name)) return EINVAL;
    // Without AT_REMOVEDIR a link at the name is removed itself; with it only an empty folder is
    // removed.
    return unlinkat(fd_, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int TFolder::Remove(const std::string& name) const {
    return RemoveRaw(SystemName(name), false);
}

int TFolder::RemoveFolder(const std::string& name) const {
    return RemoveRaw(SystemName(name), true);
}

void TFolder::Sync() const {
    if (fd_ >= 0) (void)fsync(fd_);
}
