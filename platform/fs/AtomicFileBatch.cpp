#include "platform/fs/AtomicFileBatch.h"

#include <cerrno>
#include <set>

#include "platform/sysutils/SysUtils.h"

void TAtomicFileBatch::Begin(const TFolder& folder, const std::string& name, mode_t modeIfNew) {
    current_.reset();
    current_ = std::make_unique<TAtomicFileWriter>(folder, name, modeIfNew);
}

void TAtomicFileBatch::Write(const void* data, size_t n) {
    if (!current_) throw EInOutError("Error writing: no file begun", EBADF);
    current_->Write(data, n);
}

void TAtomicFileBatch::End() {
    if (!current_) throw EInOutError("Error writing: no file begun", EBADF);
    current_->Finish();
    ended_.push_back(std::move(current_));
    // Each ended file holds its descriptor until it is synced: a batch of thousands would run
    // out of them. The oldest has had the longest to reach the disk.
    constexpr size_t kHeldOpen = 64;
    if (ended_.size() - synced_ > kHeldOpen) ended_[synced_++]->Sync();
}

void TAtomicFileBatch::Commit() {
    current_.reset();
    leftOut_.clear();
    if (ended_.empty()) return;
    std::vector<std::unique_ptr<TAtomicFileWriter>> ended = std::move(ended_);
    ended_.clear();
    synced_ = 0;
    size_t placed = 0;
    try {
        // Their content has been going to disk since each one ended: most of it is there by now.
        for (auto& writer : ended) writer->Sync();
        struct SyncFolders {
            std::set<const TFolder*> folders;
            // The renames survive a crash once the folders are synced; some cannot be (not reported).
            ~SyncFolders() {
                for (const TFolder* folder : folders) folder->Sync();
            }
        } syncFolders;
        for (auto& writer : ended) {
            syncFolders.folders.insert(&writer->Folder());
            writer->Publish();
            ++placed;
        }
    } catch (...) {
        for (size_t i = placed; i < ended.size(); ++i) leftOut_.push_back(ended[i]->Path());
        throw;
    }
}
