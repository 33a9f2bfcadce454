// Deleting a file that another program may replace at any moment. The file is first renamed to a
// private name in its folder, and only what was taken there is looked at and deleted: a program
// that renames a new file over the name meanwhile puts it beside the taken one, not into it.
#pragma once

#include <string>

#include "platform/sysutils/SysUtils.h"

// One file taken out of its folder, used by one thread.
class TSetAsideFile {
public:
    TSetAsideFile() = default;
    TSetAsideFile(TSetAsideFile&& other) noexcept;
    TSetAsideFile& operator=(TSetAsideFile&&) = delete;
    TSetAsideFile(const TSetAsideFile&) = delete;
    ~TSetAsideFile();  // puts back what is still taken, silently

    // Renames path (Windows-1252) to a private name (kind "qvaside") in its folder; 0, or the
    // errno that kept it in place. Identity is then that of what was taken, links followed (as
    // GetFileIdentity; empty when it cannot be read).
    int Take(const std::string& path);
    const TFileIdentity& Identity() const { return identity_; }
    // Deletes what was taken; 0, or the errno (a folder cannot be), and then it stays taken.
    int Delete();
    // Puts it back under its name, unless another file has taken the name meanwhile: that one is
    // never replaced, and this one then stays under PrivatePath (false).
    bool PutBack();
    const std::string& Path() const { return path_; }  // the name it was taken from
    std::string PrivatePath() const;                   // Windows-1252

private:
    std::string path_;     // Windows-1252
    std::string private_;  // UTF-8; empty when nothing is taken
    TFileIdentity identity_;
};

// 0 when the running account may delete path from its folder: write and search permission on the
// folder and, in a folder with the sticky bit, the file or the folder its own. Otherwise the
// errno a deletion would meet (EACCES, EPERM, EROFS, ...).
int DeletionDenied(const std::string& path);
