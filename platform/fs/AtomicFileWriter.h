// Writing a file so that a reader, also after a crash, sees the old file or the new one,
// never a part: the bytes go into a temporary file in the target folder, which is flushed,
// synced and renamed over the final name; then the folder is synced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/Folder.h"
#include "platform/sysutils/SysUtils.h"

// One replacement of one file, used by one thread.
//
// - The constructor creates the temporary file (the private name of PrivateName.h of kind
//   "qvpart", in the same folder). A target that exists keeps its mode
//   and, where the process may, its owner; a new file gets modeIfNew, less the process umask. A target that
//   is a symbolic link is replaced where the link points, so the link stays; with NoFollow the
//   link itself is replaced, as a new file, and what it points to is never touched.
// - In an open folder (the second constructor, for folders other users may write) the name is
//   reached only through the folder: whatever stands there but a folder or a plain file (a
//   link, a pipe, a socket, a device) is replaced like a missing name, never opened or followed.
// - With TExisting::OwnFile (root writing a file another user could have put at the name) the
//   path's folder is opened without following a link as its last name, and what stands at the
//   name must be the process's own plain file or nothing: a link is refused (ELOOP), as is a file
//   of another user (EPERM) or any other kind (EINVAL), so nothing a link points to is touched.
// - With TTakenName::Keep (error copies, which may be the only ones left) nothing is taken from
//   what stands at the name and nothing there is ever replaced: Commit gives the file the name
//   when it is free, else the name with the time of the commit before its extension
//   ("pedido.txt" -> "pedido.20261216-153012.txt"), numbered when that is taken too
//   ("pedido.20261216-153012-2.txt"), each taken without replacing (a name with no room for the
//   time under the file system's limit gives up the end of its stem); Name() tells which.
// - Write appends bytes to the temporary file; each call goes to the file (write in chunks,
//   the content is never held whole here).
// - Commit syncs the temporary file through the descriptor it was written by (the name is never
//   opened again), renames it over the final name and syncs the folder.
//   Until the rename, and whenever a call fails, nothing under the final name has changed.
//   The folder sync after the rename is not reported when it fails (the new file is already
//   in place; some file systems cannot sync folders).
// - The destructor removes the temporary file unless Commit succeeded.
//
// Paths are Windows-1252 texts. Every failure raises EInOutError with the errno it met and a
// message naming the final path: "Cannot create file \"%s\". <system message>",
// "Error writing \"%s\". <system message>", "Cannot replace \"%s\". <system message>".
// Write or Commit after a successful Commit raises EInOutError too.
enum class TExisting { AnyFile, OwnFile };
enum class TTakenName { Replace, Keep };

class TAtomicFileWriter {
public:
    explicit TAtomicFileWriter(const std::string& path, mode_t modeIfNew = 0644,
                               TLinkRule links = TLinkRule::Follow, TExisting existing = TExisting::AnyFile);
    // name (Windows-1252) in folder, which outlives the writer.
    TAtomicFileWriter(const TFolder& folder, const std::string& name, mode_t modeIfNew = 0644,
                      TTakenName taken = TTakenName::Replace);
    ~TAtomicFileWriter();
    TAtomicFileWriter(const TAtomicFileWriter&) = delete;
    TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;

    void Write(const void* data, size_t n);
    void Write(const std::string& data) { Write(data.data(), data.size()); }
    void Commit();
    // Commit in steps, for TAtomicFileBatch, which waits for the content of many files at once:
    // Finish starts writing the content to disk without waiting (Write fails afterwards); Sync
    // waits until the finished content is durable and closes the file; Publish renames the
    // finished file over the final name, without any sync: the caller has synced it before and
    // syncs the folder after. Each raises as Commit does.
    void Finish();
    void Sync();
    void Publish();

    const std::string& Path() const { return path_; }  // the final path (after Commit: as taken)
    std::string Name() const;                           // the final name (Windows-1252)
    const TFolder& Folder() const { return *folder_; }  // where the temporary file lies

private:
    void Create(mode_t modeIfNew, bool replaceAnyKind, TExisting existing = TExisting::AnyFile);
    void PublishKeepingTaken();
    [[noreturn]] void Fail(const char* what, int err) const;
    void CheckOpen() const;
    void CloseFile();

    std::string path_;  // Windows-1252, for messages
    TFolder own_;       // the folder of a path, opened here
    const TFolder* folder_ = &own_;
    std::string name_;  // the final name in the folder (UTF-8)
    std::string temp_;  // UTF-8, in the folder
    TFileIdentity written_;  // of the temporary file created
    int fd_ = -1;
    bool finished_ = false;
    bool synced_ = false;
    bool committed_ = false;
    bool keepTaken_ = false;
};

// The whole content in one go, through TAtomicFileWriter.
void WriteFileAtomically(const std::string& path, const std::string& data, mode_t modeIfNew = 0644,
                         TLinkRule links = TLinkRule::Follow, TExisting existing = TExisting::AnyFile);

// Rewrites the existing regular file path where it stands, for a caller that may write the file
// but not create one beside it: opened without following a link, the new content's space
// reserved first (where the file system can reserve), then written, the file cut to its length
// and synced. Owner and mode stay, as it stays the same file. A failure before the first byte is
// written leaves the file as it was; the reservation keeps a full disk from stopping the write
// half-way. Raises EInOutError "Error writing \"%s\". <system message>".
void RewriteFileInPlace(const std::string& path, const std::string& data);

// Removes from folder the temporary files a writer left behind when its process died (names as
// the constructor makes them, regular files only) whose last change is more than maxAgeSeconds
// old; nothing else. Returns the names removed (Windows-1252). A folder that cannot be read
// gives none.
std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& folder, int64_t maxAgeSeconds);
std::vector<std::string> RemoveStaleTemporaryFiles(const TFolder& folder, int64_t maxAgeSeconds);
