#include "platform/fs/AtomicFileBatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

TAtomicFileBatch::~TAtomicFileBatch() {
    current_.reset();
    ended_.clear();
    for (auto& f : folders_) close(f.second);
}

void TAtomicFileBatch::Begin(const std::string& path, mode_t modeIfNew) {
    current_.reset();
    current_ = std::make_unique<TAtomicFileWriter>(path, modeIfNew);
    const std::string folder = current_->Folder();
    for (auto& f : folders_)
        if (f.first == folder) return;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        current_.reset();
        throw EInOutError("Cannot create file \"" + path + "\". " + Utf8ToAnsi(std::strerror(err)), err);
    }
    folders_.emplace_back(folder, fd);
}

void TAtomicFileBatch::Write(const void* data, size_t n) {
    if (!current_) throw EInOutError("Error writing: no file begun", EBADF);
    current_->Write(data, n);
}

void TAtomicFileBatch::End() {
    if (!current_) throw EInOutError("Error writing: no file begun", EBADF);
    current_->Finish();
    ended_.push_back(std::move(current_));
}

void TAtomicFileBatch::Commit() {
    current_.reset();
    if (ended_.empty()) return;
    for (auto& f : folders_) {
        // One write-back of the whole file system, far cheaper than a sync per file; it reports
        // a write error of any of them.
        if (syncfs(f.second) != 0) {
            int err = errno;
            throw EInOutError(
                "Error writing \"" + Utf8ToAnsi(f.first) + "\". " + Utf8ToAnsi(std::strerror(err)), err);
        }
    }
    struct SyncFolders {
        std::vector<std::pair<std::string, int>>& folders;
        // The renames survive a crash once the folders are synced; some cannot be (not reported).
        ~SyncFolders() {
            for (auto& f : folders) (void)fsync(f.second);
        }
    } syncFolders{folders_};
    std::vector<std::unique_ptr<TAtomicFileWriter>> ended = std::move(ended_);
    ended_.clear();
    for (auto& writer : ended) writer->Publish();
}
