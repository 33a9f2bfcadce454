// The folder search: the names of a folder that match a Windows wildcard, in the order the
// file system returns them. Names are Windows-1252 (a character it lacks reads as "?").
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/Folder.h"

// Matching, without regard to letter case: "*" any run of characters, "?" one character;
// a pattern ending in ".*" also matches its stem alone ("a.*" matches "a", "a.txt" and
// "a.txt.bak"), so "*.*" matches every name. "." and ".." are never returned.
bool MatchesMask(const std::string& name, const std::string& mask);

enum class TSearchFilter {
    Everything,  // hidden files and folders included
    PlainFiles,  // hidden files (names beginning with ".") and folders skipped
};

// Searches folder (with or without a trailing "/") for mask. A folder that cannot be read
// gives no names, as a search that finds nothing.
std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, TSearchFilter filter);

// A folder read once, whose searches are answered from that reading in the file system's
// order: a search per file group would read the whole folder again for every group. What is
// created in the folder afterwards is not seen; what the owner removes it tells with Forget.
class TFolderSnapshot {
public:
    TFolderSnapshot() = default;  // an empty folder
    // A folder that cannot be read reads as empty.
    explicit TFolderSnapshot(const std::string& folder);
    // Read through an open folder: a folder's kind is what the entry itself is, never a link's target.
    explicit TFolderSnapshot(const TFolder& folder);

    std::vector<std::string> Find(const std::string& mask, TSearchFilter filter) const;
    // The names of a file group, every attribute included: the stem itself and every name
    // that begins with the stem and "." (letter case ignored). The stem is taken literally:
    // "*" and "?" in it match only themselves, as they can in a name on this system.
    std::vector<std::string> Group(const std::string& stem) const;
    // A name removed from the folder: no search gives it any more.
    void Forget(const std::string& name);

private:
    void Add(const std::string& name, bool plainFile);
    struct TEntry {
        std::string name;
        bool plainFile;  // neither hidden nor a folder
        bool gone = false;
    };
    std::vector<TEntry> entries_;
    // Upper-cased stem -> the entries of its group, in order: every name is filed under
    // itself and under each of its prefixes that a "." follows.
    std::unordered_map<std::string, std::vector<size_t>> groups_;
    std::unordered_map<std::string, size_t> byName_;
};
