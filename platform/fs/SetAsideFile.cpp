#include "platform/fs/SetAsideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ansi/Ansi.h"
#include "platform/fs/PrivateName.h"

namespace {

constexpr char kSetAside[] = "qvaside";

// rename(2) that never replaces an existing target; 0 or the errno (EEXIST when it is taken).
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that flag: a new link fails on an existing name as well.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    // Nor links (or a folder): what is left is to look first.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string FolderOf(const std::string& utf8) {
    const std::string folder = ExtractFilePath(utf8);
    return folder.empty() ? std::string("./") : folder;
}

}  // namespace

TSetAsideFile::TSetAsideFile(TSetAsideFile&& other) noexcept
    : path_(std::move(other.path_)), private_(std::move(other.private_)), identity_(other.identity_) {
    other.private_.clear();
}

TSetAsideFile::~TSetAsideFile() {
    if (!private_.empty()) PutBack();
}

int TSetAsideFile::Take(const std::string& path) {
    const std::string utf8 = AnsiToUtf8(path);
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        private_ = ExtractFilePath(utf8) + PrivateName(ExtractFileName(utf8), kSetAside);
        err = RenameNoReplace(utf8, private_);
    }
    if (err != 0) {
        private_.clear();
        return err;
    }
    path_ = path;
    struct stat st;
    identity_ = stat(private_.c_str(), &st) == 0 ? FileIdentityOf(st) : TFileIdentity{};
    return 0;
}

int TSetAsideFile::Delete() {
    if (private_.empty()) return ENOENT;
    if (unlink(private_.c_str()) != 0) return errno;
    private_.clear();
    return 0;
}

bool TSetAsideFile::PutBack() {
    if (private_.empty()) return true;
    if (RenameNoReplace(private_, AnsiToUtf8(path_)) != 0) return false;
    private_.clear();
    return true;
}

std::string TSetAsideFile::PrivatePath() const {
    return Utf8ToAnsi(private_);
}

int DeletionDenied(const std::string& path) {
    const std::string utf8 = AnsiToUtf8(path);
    const std::string folder = FolderOf(utf8);
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    struct stat dir, file;
    if (stat(folder.c_str(), &dir) != 0) return errno;
    const uid_t me = geteuid();
    if (!(dir.st_mode & S_ISVTX) || me == 0 || dir.st_uid == me) return 0;
    if (lstat(utf8.c_str(), &file) != 0) return errno;
    return file.st_uid == me ? 0 : EPERM;
}
