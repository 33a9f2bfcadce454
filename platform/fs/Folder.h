// A folder that other users may write (the data folders): a name there can become a link, a
// pipe or another user's file between two calls, so nothing in it is reached by a path. The
// folder is opened once, its last name never followed, and every name in it is created, opened,
// renamed, removed, listed and looked at through that descriptor, one name at a time: a name
// holding "/", or "." or "..", is refused (EINVAL). No call follows a link at a name.
#pragma once

#include <sys/file.h>  // the lock modes OpenRead takes
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/sysutils/SysUtils.h"

struct stat;

class TFolder {
public:
    TFolder() = default;  // none open
    // Opens path (Windows-1252, with or without a trailing "/"); the folders above it are
    // trusted, a link as its last name is not (ENOTDIR). Raises EInOutError
    // "Cannot open folder \"<path>\". <system message>" with the errno.
    explicit TFolder(const std::string& path);
    // Raises the constructor's error for path and err.
    [[noreturn]] static void Fail(const std::string& path, int err);
    // The same without raising: 0, or the errno, and then folder stays closed. Follow lets a
    // caller whose path is its own (not a data folder) go through a link as the last name.
    static int Open(const std::string& path, TFolder& folder, TLinkRule links = TLinkRule::NoFollow);
    TFolder(TFolder&& other) noexcept;
    TFolder& operator=(TFolder&& other) noexcept;
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;
    ~TFolder();

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // The folder as given, with a trailing "/" (Windows-1252), and a name in it: for messages.
    const std::string& Path() const { return path_; }
    std::string PathOf(const std::string& name) const { return path_ + name; }

    // Every name in it but "." and "..", in the file system's order, Windows-1252 (a character
    // it lacks reads as "?"), with its kind as the entry tells it or, when it does not, as
    // fstatat tells it without following (DT_* values). A folder that cannot be read gives none.
    struct TEntry {
        std::string Name;
        unsigned char Type;
    };
    std::vector<TEntry> List() const;

    // Every call below takes one name of this folder (Windows-1252) and answers 0, or the errno.
    int Stat(const std::string& name, struct stat& st) const;  // the name itself, a link included
    // A subfolder, opened through this one; with create it is made with mode when missing
    // (mkdirat). Never a link (ENOTDIR).
    int OpenFolder(const std::string& name, TFolder& sub, bool create = false, mode_t mode = 0755) const;
    int MakeFolder(const std::string& name, mode_t mode) const;
    // Opens an existing plain file for reading, without blocking on a pipe: a link fails
    // (ELOOP), a folder (EISDIR) and any other kind (EINVAL) too. lock is 0 or a flock() mode,
    // taken without waiting. The descriptor is the caller's, or -1 with the errno in err.
    int OpenRead(const std::string& name, int lock, int& err) const;
    // A descriptor of whatever stands at the name (a link itself), only to be looked at and to
    // hold its inode while it is open (O_PATH); the caller's, or -1 with the errno in err.
    int OpenPath(const std::string& name, int& err) const;
    // Opens a plain file for appending, created with mode when missing, without following a link
    // or blocking on a pipe (any kind but a plain file fails, EINVAL); the descriptor is the
    // caller's, or -1 with the errno in err.
    int OpenAppend(const std::string& name, mode_t mode, int& err) const;
    // Creates a new file for writing (O_EXCL); the descriptor is the caller's, or -1, err set.
    int CreateNew(const std::string& name, mode_t mode, int& err) const;
    // Renames from, in this folder, to toName in folder to (which may be this one). Whatever
    // stands at toName is replaced (a link itself, never what it points to), unless noReplace:
    // then EEXIST when the name is taken.
    int Rename(const std::string& from, const TFolder& to, const std::string& toName, bool noReplace) const;
    int Remove(const std::string& name) const;        // not a folder
    int RemoveFolder(const std::string& name) const;  // an empty folder
    // Makes the folder's changes durable; a file system that cannot sync folders is not reported.
    void Sync() const;

    // The same calls for a name in the system's spelling (UTF-8), for names the layer makes.
    int StatRaw(const std::string& name, struct stat& st) const;
    int OpenFolderRaw(const std::string& name, TFolder& sub) const;
    int CreateNewRaw(const std::string& name, mode_t mode, int& err) const;
    int RenameRaw(const std::string& from, const TFolder& to, const std::string& toName, bool noReplace) const;
    int RemoveRaw(const std::string& name, bool folder) const;
    std::vector<std::string> ListRaw() const;

private:
    int fd_ = -1;
    std::string path_;
};
