// Many files put in place together, each as TAtomicFileWriter would write it, waiting once for
// the disk at the end instead of once per file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fs/AtomicFileWriter.h"

// One batch of files, used by one thread; they usually share one folder.
//
// - Begin starts the next file: its temporary file is created as TAtomicFileWriter creates it
//   (and raises as it does); Write appends to it; End starts writing it to disk and closes it,
//   without waiting, and keeps it for Commit. An ended file stays open until it is synced
//   through its own descriptor; past a few dozen, the oldest is synced and closed at once.
// - Commit waits until the content of every ended file is durable, renames each over its final
//   name in the order they were ended, then syncs their folders. Until Commit, nothing under a
//   final name has changed; a file begun and not ended is dropped (Begin and Commit drop it
//   too). The batch may take new files afterwards.
// - The destructor removes every temporary file not yet renamed.
//
// A failed sync raises EInOutError "Error writing \"<path>\". <system message>" and renames
// nothing; a failed rename raises "Cannot replace \"<path>\". <system message>" after the
// earlier renames, which stay. Either way the files of that Commit are dropped, and LeftOut
// names those not in place (the final paths as given, in order) until the next Commit. Paths are Windows-1252
// texts. Write or End without a file begun raises EInOutError too.
class TAtomicFileBatch {
public:
    TAtomicFileBatch() = default;
    TAtomicFileBatch(const TAtomicFileBatch&) = delete;
    TAtomicFileBatch& operator=(const TAtomicFileBatch&) = delete;

    // name in folder, which outlives the batch (as TAtomicFileWriter's folder form).
    void Begin(const TFolder& folder, const std::string& name, mode_t modeIfNew = 0644);
    void Write(const void* data, size_t n);
    void End();
    void Commit();
    size_t Ended() const { return ended_.size(); }
    const std::vector<std::string>& LeftOut() const { return leftOut_; }

private:
    std::unique_ptr<TAtomicFileWriter> current_;
    std::vector<std::unique_ptr<TAtomicFileWriter>> ended_;
    std::vector<std::string> leftOut_;
    size_t synced_ = 0;  // ended_[0, synced_) are synced and closed
};
