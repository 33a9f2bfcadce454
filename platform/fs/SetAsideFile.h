// Deleting a file that another program may replace at any moment. The file is first moved out of
// the producer's way, into the folder ".\qvaside" beside it under its own name, and only what was
// taken there is looked at and deleted: a program that renames a new file over the name
// meanwhile puts it beside the taken one, not into it. One file at a time is taken; the folder
// stays for the next one until RemoveSetAsideFolder. A process killed meanwhile leaves that one
// file, which RecoverSetAsideFiles hands back.
#pragma once

#include <string>
#include <vector>

#include "platform/sysutils/SysUtils.h"

// One file taken out of its folder, used by one thread.
class TSetAsideFile {
public:
    TSetAsideFile() = default;
    TSetAsideFile(TSetAsideFile&& other) noexcept;
    TSetAsideFile& operator=(TSetAsideFile&&) = delete;
    TSetAsideFile(const TSetAsideFile&) = delete;
    ~TSetAsideFile();  // puts back what is still taken, silently

    // Moves path (Windows-1252) aside; 0, or the errno that kept it in place. Identity is then
    // that of what was taken, a link itself and not what it points to (empty when it cannot be
    // read).
    int Take(const std::string& path);
    const TFileIdentity& Identity() const { return identity_; }
    // Deletes what was taken; 0, or the errno (a folder cannot be), and then it stays taken.
    // ECANCELED when its size or change time moved since it was taken: a writer that still had
    // it open is at it, and it stays taken.
    int Delete();
    // Puts it back under its name; 0, or the errno, and then it stays taken. EEXIST: another file
    // has taken the name meanwhile, which is never replaced.
    int PutBack();
    const std::string& Path() const { return path_; }  // the name it was taken from
    std::string PrivatePath() const;                   // Windows-1252

private:
    std::string path_;     // Windows-1252
    std::string private_;  // UTF-8; empty when nothing is taken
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

// Hands back every file left set aside in folder (with or without a trailing "/"), also those of
// the older form ".<name>\qvaside-<8 hex digits>" beside their names, whose name is what stands
// before the mark. A folder that cannot be read gives none.
std::vector<TRecoveredFile> RecoverSetAsideFiles(const std::string& folder);

// Removes the folder that Take makes in folder, when nothing is left in it.
void RemoveSetAsideFolder(const std::string& folder);

// 0 when the running account may delete path from its folder: write and search permission on the
// folder and, in a folder with the sticky bit, the file or the folder its own. Otherwise the
// errno a deletion would meet (EACCES, EPERM, EROFS, ...).
int DeletionDenied(const std::string& path);
