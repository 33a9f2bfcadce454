// Many files put in place together, each as TAtomicFileWriter would write it, with one sync of
// their content for all of them instead of one per file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/AtomicFileWriter.h"

// One batch of files, used by one thread; they usually share one folder.
//
// - Begin starts the next file: its temporary file is created as TAtomicFileWriter creates it
//   (and raises as it does); Write appends to it; End closes it, without a sync, and keeps it
//   for Commit. Only the file being written is open.
// - Commit makes the content of every ended file durable at once (a sync of the file system
//   they lie on), renames each over its final name in the order they were ended, then syncs
//   the folder. Until Commit, nothing under a final name has changed; a file begun and not
//   ended is dropped (Begin and Commit drop it too). The batch may take new files afterwards.
// - The destructor removes every temporary file not yet renamed.
//
// A failed sync raises EInOutError "Error writing \"<folder>\". <system message>" and renames
// nothing; a failed rename raises "Cannot replace \"<path>\". <system message>" after the
// earlier renames, which stay. Paths are Windows-1252 texts. Write or End without a file begun
// raises EInOutError too.
class TAtomicFileBatch {
public:
    TAtomicFileBatch() = default;
    ~TAtomicFileBatch();
    TAtomicFileBatch(const TAtomicFileBatch&) = delete;
    TAtomicFileBatch& operator=(const TAtomicFileBatch&) = delete;

    void Begin(const std::string& path, mode_t modeIfNew = 0644);
    void Write(const void* data, size_t n);
    void End();
    void Commit();
    size_t Ended() const { return ended_.size(); }

private:
    // The folders of the temporary files (UTF-8), each opened before its first file is written:
    // a sync through that descriptor reports every write error on its file system since.
    std::vector<std::pair<std::string, int>> folders_;
    std::unique_ptr<TAtomicFileWriter> current_;
    std::vector<std::unique_ptr<TAtomicFileWriter>> ended_;
};
