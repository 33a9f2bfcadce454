#include "platform/fs/SetAsideFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ansi/Ansi.h"
#include "platform/fs/PrivateName.h"

namespace {

constexpr char kSetAside[] = "qvaside";
// A "\" keeps it apart from every received file's name and from what a producer is likely to use.
constexpr char kAsideFolder[] = ".\\qvaside";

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

// With its trailing "/".
std::string FolderOf(const std::string& utf8) {
    const std::string folder = ExtractFilePath(utf8);
    return folder.empty() ? std::string("./") : folder;
}

}  // namespace

TSetAsideFile::TSetAsideFile(TSetAsideFile&& other) noexcept
    : path_(std::move(other.path_)),
      private_(std::move(other.private_)),
      identity_(other.identity_),
      changed_(other.changed_) {
    other.private_.clear();
}

TSetAsideFile::~TSetAsideFile() {
    if (!private_.empty()) PutBack();
}

int TSetAsideFile::Take(const std::string& path) {
    const std::string utf8 = AnsiToUtf8(path);
    const std::string folder = FolderOf(utf8) + kAsideFolder;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    const std::string taken = folder + PathDelim + ExtractFileName(utf8);
    if (const int err = RenameNoReplace(utf8, taken)) return err;
    path_ = path;
    private_ = taken;
    struct stat st;
    const bool known = lstat(private_.c_str(), &st) == 0;
    identity_ = known ? FileIdentityOf(st) : TFileIdentity{};
    changed_ = known ? st.st_ctim : timespec{};
    return 0;
}

int TSetAsideFile::Delete() {
    if (private_.empty()) return ENOENT;
    // Renaming it changed its change time; any write since changes it again.
    struct stat st;
    if (lstat(private_.c_str(), &st) != 0) return errno;
    if (st.st_size != identity_.Size || st.st_ctim.tv_sec != changed_.tv_sec ||
        st.st_ctim.tv_nsec != changed_.tv_nsec)
        return ECANCELED;
    if (unlink(private_.c_str()) != 0) return errno;
    private_.clear();
    return 0;
}

int TSetAsideFile::PutBack() {
    if (private_.empty()) return 0;
    if (const int err = RenameNoReplace(private_, AnsiToUtf8(path_))) return err;
    private_.clear();
    return 0;
}

std::string TSetAsideFile::PrivatePath() const {
    return Utf8ToAnsi(private_);
}

std::vector<TRecoveredFile> RecoverSetAsideFiles(const std::string& folder) {
    std::vector<TRecoveredFile> recovered;
    const std::string dir = IncludeTrailingPathDelimiter(AnsiToUtf8(folder.empty() ? "." : folder));
    auto handBack = [&](const std::string& taken, const std::string& name) {
        TRecoveredFile file{Utf8ToAnsi(dir + name), TRecoveredFile::PutBack};
        // Whatever lies under the name came after this one was taken.
        file.Error = RenameNoReplace(taken, dir + name);
        if (file.Error == EEXIST) {
            file.Error = unlink(taken.c_str()) == 0 ? 0 : errno;
            file.Outcome = TRecoveredFile::Removed;
        }
        if (file.Error != 0) file.Outcome = TRecoveredFile::Stuck;
        recovered.push_back(file);
    };
    auto names = [](const std::string& path) {
        std::vector<std::string> found;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    found.emplace_back(e->d_name);
            closedir(d);
        }
        return found;
    };
    const std::string aside = dir + kAsideFolder + PathDelim;
    for (const std::string& name : names(aside)) handBack(aside + name, name);
    RemoveSetAsideFolder(folder);
    const size_t mark = std::strlen(kSetAside) + 2 + 8;  // "\" kind "-" and the digits
    for (const std::string& name : names(dir))
        if (IsPrivateName(name, kSetAside)) handBack(dir + name, name.substr(1, name.size() - 1 - mark));
    return recovered;
}

void RemoveSetAsideFolder(const std::string& folder) {
    rmdir((IncludeTrailingPathDelimiter(AnsiToUtf8(folder.empty() ? "." : folder)) + kAsideFolder).c_str());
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
