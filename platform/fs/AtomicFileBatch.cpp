#include "platform/fs/AtomicFileBatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/sysutils/SysUtils.h"

void TAtomicFileBatch::Begin(const std::string& path, mode_t modeIfNew, TLinkRule links) {
    current_.reset();
    current_ = std::make_unique<TAtomicFileWriter>(path, modeIfNew, links);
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
    leftOut_.clear();
    if (ended_.empty()) return;
    std::vector<std::unique_ptr<TAtomicFileWriter>> ended = std::move(ended_);
    ended_.clear();
    size_t placed = 0;
    try {
        // Their content has been going to disk since each one ended: most of it is there by now.
        for (auto& writer : ended) writer->Sync();
        struct SyncFolders {
            std::set<std::string> folders;
            // The renames survive a crash once the folders are synced; some cannot be (not reported).
            ~SyncFolders() {
                for (auto& folder : folders) {
                    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (fd < 0) continue;
                    (void)fsync(fd);
                    close(fd);
                }
            }
        } syncFolders;
        for (auto& writer : ended) {
            syncFolders.folders.insert(writer->Folder());
            writer->Publish();
            ++placed;
        }
    } catch (...) {
        for (size_t i = placed; i < ended.size(); ++i) leftOut_.push_back(ended[i]->Path());
        throw;
    }
}
