// The folder search: the names of a folder that match a Windows wildcard, in the order the
// file system returns them. Names are Windows-1252 (a character it lacks reads as "?").
#pragma once

#include <string>
#include <vector>

// Matching, without regard to letter case: "*" any run of characters, "?" one character;
// a pattern ending in ".*" also matches its stem alone ("a.*" matches "a", "a.txt" and
// "a.txt.bak"), so "*.*" matches every name. "." and ".." are never returned.
bool MatchesMask(const std::string& name, const std::string& mask);

enum class TSearchFilter {
    Everything,  // hidden files and folders included
    PlainFiles,  // hidden files (names beginning with ".") and folders skipped
};

// The names of a file group, every attribute included: the stem itself and every name that
// begins with the stem and "." (letter case ignored). The stem is taken literally: "*" and "?"
// in it match only themselves, as they can in a name on this system.
std::vector<std::string> FindGroupFiles(const std::string& folder, const std::string& stem);

// Searches folder (with or without a trailing "/") for mask. A folder that cannot be read
// gives no names, as a search that finds nothing.
std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, TSearchFilter filter);
