// Deleting a file that another program may replace at any moment. The file is first moved out of
// the producer's way, into the set-aside folder ".\qvaside" of its folder under its own name, and
// only what was taken there is looked at and deleted: a program that renames a new file over the
// name meanwhile puts it beside the taken one, not into it. One file at a time is taken. A
// process killed meanwhile leaves that one file, which RecoverSetAsideFiles hands back.
//
// The folder may be one that other users write, so every name is reached through the folders'
// descriptors, and the set-aside folder is used only when it is a real folder of the running
// user that no one else may enter: whatever else stands at its name is never entered.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/fs/Folder.h"
#include "platform/sysutils/SysUtils.h"

// The set-aside folder of a folder, as a caller found it.
struct TSetAsideFolder {
    enum TState {
        Missing,  // there is none (and none was to be made)
        Ready,    // Folder is open: a folder of the running user, closed to everyone else
        Foreign,  // a folder of another user (Owner), or one others may reach (Mode): left alone
        Failed,   // it could not be made or opened (Error)
    };
    TState State = Missing;
    TFolder Folder;
    std::string Path;  // for messages, Windows-1252
    int Error = 0;
    uid_t Owner = 0;
    mode_t Mode = 0;
    // The kind (S_IFMT bits) of what stood at its name and was removed, the name itself and never
    // what a link points to; 0 when nothing was.
    mode_t Removed = 0;
};

// Opens the set-aside folder of folder; with create, makes it (0700) when missing. A link or any
// other non-folder at its name is removed first.
TSetAsideFolder OpenSetAsideFolder(const TFolder& folder, bool create);

// Removes the set-aside folder from folder when nothing is left in it and its name still holds it.
void RemoveSetAsideFolder(const TFolder& folder, const TSetAsideFolder& aside);

// One file taken out of its folder, used by one thread; both folders must outlive it.
class TSetAsideFile {
public:
    TSetAsideFile() = default;
    TSetAsideFile(TSetAsideFile&& other) noexcept;
    TSetAsideFile& operator=(TSetAsideFile&&) = delete;
    TSetAsideFile(const TSetAsideFile&) = delete;
    ~TSetAsideFile();  // puts back what is still taken, silently

    // Moves name (Windows-1252) from folder into aside (an open set-aside folder); 0, or the errno
    // that kept it in place. Identity is then that of what was taken, a link itself and not what
    // it points to (empty when it cannot be looked at).
    int Take(const TFolder& folder, const TFolder& aside, const std::string& name);
    const TFileIdentity& Identity() const { return identity_; }
    // Deletes what was taken; 0, or the errno (a folder cannot be), and then it stays taken.
    // ECANCELED when its size or change time moved since it was taken: a writer that still had
    // it open is at it, and it stays taken.
    int Delete();
    // Puts it back under its name; 0, or the errno, and then it stays taken. EEXIST: another file
    // has taken the name meanwhile, which is never replaced.
    int PutBack();
    std::string Path() const;         // the name it was taken from, in its folder
    std::string PrivatePath() const;  // where it lies, Windows-1252

private:
    const TFolder* folder_ = nullptr;
    const TFolder* aside_ = nullptr;
    std::string name_;  // Windows-1252
    bool taken_ = false;
    TFileIdentity identity_;
    struct timespec changed_ {};  // change time once taken
};

// What became of a file that a killed process left set aside.
struct TRecoveredFile {
    enum TOutcome {
        PutBack,  // its own name was free: it is back (it may have been sent: a duplicate)
        Removed,  // its name holds a file put there after it was taken: the newer one stays
        Stuck,    // neither could be done (Error); it stays aside for the next try
    };
    std::string Path;  // its own name, Windows-1252
    TOutcome Outcome;
    int Error = 0;
};

// Hands back into folder every file left in aside (when it is Ready), and every plain file of the
// older form ".<name>\qvaside-<8 hex digits>" in folder itself, whose name is what stands before
// the mark. A folder that cannot be read gives none.
std::vector<TRecoveredFile> RecoverSetAsideFiles(const TFolder& folder, const TSetAsideFolder& aside);

// 0 when the running account may delete name from folder: write and search permission on the
// folder and, in a folder with the sticky bit, the file or the folder its own. Otherwise the
// errno a deletion would meet (EACCES, EPERM, EROFS, ...).
int DeletionDenied(const TFolder& folder, const std::string& name);
