/*
 * Deletes a file by first moving it into a private subfolder, so that only what was moved is
 * examined and removed. OpenSetAsideFolder finds or makes that subfolder and accepts it only when
 * the effective user owns it and it has no group or other permission bits. TSetAsideFile then
 * takes one file into it, and either deletes it while unchanged or renames it back; its destructor
 * puts back whatever is still taken. RecoverSetAsideFiles returns leftovers to the folder,
 * including files named in PrivateName's older in-folder form, and DeletionDenied predicts whether
 * a deletion would be refused.
 */
#include "platform/fs/SetAsideFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ansi/Ansi.h"
#include "platform/fs/PrivateName.h"

namespace {

// The kind that IsPrivateName matches when recovering files of the older form.
constexpr char kSetAside[] = "qvaside";
// A "\" keeps it apart from every received file's name and from what a producer is likely to use.
constexpr char kAsideFolder[] = ".\\qvaside";

// Compares by device and inode, not by name, so a different folder put under the same name between
// two looks is told apart.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

TSetAsideFolder OpenSetAsideFolder(const TFolder& folder, bool create) {
    TSetAsideFolder aside;
    aside.Path = folder.PathOf(kAsideFolder);
    // Drops any open descriptor and records the errno; aside is captured by reference, so it is
    // moved out as the result.
    auto failed = [&](int err) {
        aside.Folder = TFolder();
        aside.State = TSetAsideFolder::Failed;
        aside.Error = err;
        return std::move(aside);
    };
    // Another user may change what stands at the name between two calls: a few rounds.
    for (int round = 0; round < 4; ++round) {
        const int err = folder.OpenFolderRaw(kAsideFolder, aside.Folder);
        if (err == 0) {
            struct stat st;
            if (fstat(aside.Folder.Descriptor(), &st) != 0) return failed(errno);
            // Only the owner's bits may be set: 0700 is Ready, while 0750 or a folder of another
            // uid becomes Foreign, whose descriptor is closed at once and never used.
            if (st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
                aside.State = TSetAsideFolder::Ready;
                return aside;
            }
            aside.Folder = TFolder();
            aside.State = TSetAsideFolder::Foreign;
            aside.Owner = st.st_uid;
            aside.Mode = st.st_mode & 07777;
            return aside;
        }
        if (err == ENOENT) {
            // Without create, the default Missing state is returned.
            if (!create) return aside;
            // EEXIST means someone made it meanwhile; the next round opens and checks it like any
            // other.
            if (const int made = folder.MakeFolder(kAsideFolder, 0700); made != 0 && made != EEXIST)
                return failed(made);
            continue;
        }
        if (err != ELOOP && err != ENOTDIR) return failed(err);
        // A link, a file or anything else that is no folder: the name itself goes.
        struct stat st;
        // When the name cannot be looked at, or a folder now stands there, the round is retried
        // without removing anything.
        if (folder.StatRaw(kAsideFolder, st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (const int removed = folder.RemoveRaw(kAsideFolder, false); removed != 0 && removed != ENOENT)
            return failed(removed);
        // Only the kind removed in the latest round is kept.
        aside.Removed = st.st_mode & S_IFMT;
    }
    // Four rounds without a stable result end in EAGAIN.
    return failed(EAGAIN);
}

void RemoveSetAsideFolder(const TFolder& folder, const TSetAsideFolder& aside) {
    if (aside.State != TSetAsideFolder::Ready) return;
    struct stat held, named;
    // The held descriptor must still be what the name reaches, or someone else's folder could be
    // removed.
    if (fstat(aside.Folder.Descriptor(), &held) == 0 && folder.StatRaw(kAsideFolder, named) == 0 &&
        SameFile(held, named))
        folder.RemoveRaw(kAsideFolder, true);  // refused while anything is left in it
}

TSetAsideFile::TSetAsideFile(TSetAsideFile&& other) noexcept
    : folder_(other.folder_),
      aside_(other.aside_),
      name_(std::move(other.name_)),
      taken_(other.taken_),
      identity_(other.identity_),
      changed_(other.changed_) {
    // Only the new object puts the file back when destroyed.
    other.taken_ = false;
}

TSetAsideFile::~TSetAsideFile() {
    if (taken_) PutBack();
}

int TSetAsideFile::Take(const TFolder& folder, const TFolder& aside, const std::string& name) {
    if (!aside.IsOpen()) return EBADF;
    // Nothing is recorded unless the rename succeeded, so a failed Take leaves the object as it
    // was.
    if (const int err = folder.Rename(name, aside, name, true)) return err;
    folder_ = &folder;
    aside_ = &aside;
    name_ = name;
    taken_ = true;
    struct stat st;
    const bool known = aside.Stat(name, st) == 0;
    identity_ = known ? FileIdentityOf(st) : TFileIdentity{};
    changed_ = known ? st.st_ctim : timespec{};
    return 0;
}

int TSetAsideFile::Delete() {
    if (!taken_) return ENOENT;
    // Renaming it changed its change time; any write since changes it again.
    struct stat st;
    // A stat error is returned as is, and the file stays taken.
    if (const int err = aside_->Stat(name_, st)) return err;
    if (st.st_size != identity_.Size || st.st_ctim.tv_sec != changed_.tv_sec ||
        st.st_ctim.tv_nsec != changed_.tv_nsec)
        return ECANCELED;
    if (const int err = aside_->Remove(name_)) return err;
    taken_ = false;
    return 0;
}

int TSetAsideFile::PutBack() {
    if (!taken_) return 0;
    // On failure taken_ stays true, so the destructor tries again.
    if (const int err = aside_->Rename(name_, *folder_, name_, true)) return err;
    taken_ = false;
    return 0;
}

std::string TSetAsideFile::Path() const {
    // Before any Take, both paths are the bare name.
    return folder_ ? folder_->PathOf(name_) : name_;
}

std::string TSetAsideFile::PrivatePath() const {
    return aside_ ? aside_->PathOf(name_) : name_;
}

std::vector<TRecoveredFile> RecoverSetAsideFiles(const TFolder& folder, const TSetAsideFolder& aside) {
    std::vector<TRecoveredFile> recovered;
    // taken lies in from; name is its own name in folder (both in the system's spelling).
    auto handBack = [&](const TFolder& from, const std::string& taken, const std::string& name) {
        TRecoveredFile file{folder.PathOf(Utf8ToAnsi(name)), TRecoveredFile::PutBack};
        // Whatever lies under the name came after this one was taken.
        file.Error = from.RenameRaw(taken, folder, name, true);
        if (file.Error == EEXIST) {
            file.Error = from.RemoveRaw(taken, false);
            file.Outcome = TRecoveredFile::Removed;
        }
        if (file.Error != 0) file.Outcome = TRecoveredFile::Stuck;
        recovered.push_back(file);
    };
    if (aside.State == TSetAsideFolder::Ready)
        for (const std::string& name : aside.Folder.ListRaw()) handBack(aside.Folder, name, name);
    // With "qvaside" this is 7 + 2 + 8 = 17; for ".report\qvaside-0123abcd" (24 bytes), substr(1,
    // 24 - 1 - 17 = 6) gives "report".
    const size_t mark = std::strlen(kSetAside) + 2 + 8;  // "\" kind "-" and the digits
    for (const std::string& name : folder.ListRaw()) {
        struct stat st;
        // Only regular files are handed back; anything else of that form is left.
        if (IsPrivateName(name, kSetAside) && folder.StatRaw(name, st) == 0 && S_ISREG(st.st_mode))
            handBack(folder, name, name.substr(1, name.size() - 1 - mark));
    }
    return recovered;
}

int DeletionDenied(const TFolder& folder, const std::string& name) {
    // "." is the open folder itself.
    if (faccessat(folder.Descriptor(), ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
    struct stat dir, file;
    if (fstat(folder.Descriptor(), &dir) != 0) return errno;
    const uid_t me = geteuid();
    // Without the sticky bit, write and search permission suffice; with it, root and the folder's
    // owner may still delete.
    if (!(dir.st_mode & S_ISVTX) || me == 0 || dir.st_uid == me) return 0;
    if (const int err = folder.Stat(name, file)) return err;
    return file.st_uid == me ? 0 : EPERM;
}
