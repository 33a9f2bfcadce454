/*
 * Matches names against Windows wildcards, with letter case compared through AnsiUpperChar, and
 * lists a folder's matches either by one reading per search (FindFiles) or from a TFolderSnapshot
 * read once and asked many times. ReadFolder converts only non-ASCII names and asks an entry's
 * kind lazily, so a search for Everything stats nothing. The snapshot keeps entries in reading
 * order, an index by exact name for Forget and an index by upper-cased stem for Group. Forget only
 * marks an entry, so the stored indexes stay valid.
 */
#include "platform/fs/FindFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

namespace {

bool SameLetter(char a, char b) {
    return a == b || AnsiUpperChar(a) == AnsiUpperChar(b);
}

// On a mismatch after a "*", the star swallows one more name character and matching resumes; only
// the latest star is retried. Example "abxc" against "a*c": "a" matches, the star is taken, then
// "c" fails on "b" and on "x" and matches the final "c", so both ends meet and the result is true.
bool Glob(const char* n, const char* m) {
    // Iterative wildcard match with one backtrack point per "*".
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n) {
        if (*m == '*') {
            star = m++;
            resume = n;
        } else if (*m == '?' || (*m && SameLetter(*m, *n))) {
            ++m;
            ++n;
        } else if (star) {
            m = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*m == '*') ++m;
    return *m == 0;
}

// A mask and, for one ending in ".*", its stem, prepared once for a whole search.
struct TMask {
    explicit TMask(const std::string& mask) : full(mask) {
        // For "*.*" the stem is "*", which is why every name matches, dotted or not.
        hasStem = mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0;
        if (hasStem) stem = mask.substr(0, mask.size() - 2);
    }
    bool Matches(const char* name) const {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
        return Glob(name, full.c_str()) || (hasStem && Glob(name, stem.c_str()));
    }
    std::string full, stem;
    bool hasStem = false;
};

bool IsAscii(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80) return false;
    return true;
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
    return TMask(mask).Matches(name.c_str());
}

namespace {

// Walks the folder once, handing each name (Windows-1252) and whether it is a plain file to
// visit. An ASCII name reads the same in both encodings, so only other names are converted.
template <class Visit>
void ReadFolder(const std::string& folder, Visit visit) {
    // An empty folder means the current one.
    const std::string dir =
        AnsiToUtf8(IncludeTrailingPathDelimiter(folder.empty() ? std::string(".") : folder));
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::string converted;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const bool ascii = IsAscii(e->d_name);
        // The converted buffer is reused, so name is valid only until the next entry.
        if (!ascii) converted = Utf8ToAnsi(e->d_name);
        const char* name = ascii ? e->d_name : converted.c_str();
        // The kind is asked of the file system only when the entry does not tell it.
        auto plainFile = [&] {
            // A hidden name counts as not plain without asking the file system.
            if (name[0] == '.') return false;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st;
                // The stat uses the system spelling and follows a link, so a link to a folder
                // counts as a folder, and a failed stat counts as a plain file.
                isDir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            return !isDir;
        };
        visit(name, plainFile);
    }
    closedir(d);
}

std::string UpperKey(const char* s, size_t n) {
    std::string key(s, n);
    for (char& c : key) c = AnsiUpperChar(c);
    return key;
}

}  // namespace

std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, TSearchFilter filter) {
    const TMask match(mask);
    std::vector<std::string> names;
    ReadFolder(folder, [&](const char* name, auto plainFile) {
        // plainFile runs only after the mask matched and only for PlainFiles.
        if (match.Matches(name) && (filter == TSearchFilter::Everything || plainFile()))
            names.emplace_back(name);
    });
    return names;
}

TFolderSnapshot::TFolderSnapshot(const std::string& folder) {
    ReadFolder(folder, [&](const char* name, auto plainFile) { Add(name, plainFile()); });
}

TFolderSnapshot::TFolderSnapshot(const TFolder& folder) {
    // The kind here is the entry's own, never followed, so a link to a folder counts as a plain
    // file.
    for (const TFolder::TEntry& e : folder.List()) Add(e.Name, e.Name[0] != '.' && e.Type != DT_DIR);
}

void TFolderSnapshot::Add(const std::string& name, bool plainFile) {
    const size_t index = entries_.size();
    entries_.push_back({name, plainFile});
    // For a duplicate name emplace keeps the first index.
    byName_.emplace(name, index);
    // i reaches name.size() so the whole name is a key as well; "a.txt.bak" is filed under "A",
    // "A.TXT" and "A.TXT.BAK", so Group("a.txt") gives it with "a.txt".
    for (size_t i = 0; i <= name.size(); ++i)
        if (i == name.size() || name[i] == '.') groups_[UpperKey(name.data(), i)].push_back(index);
}

std::vector<std::string> TFolderSnapshot::Find(const std::string& mask, TSearchFilter filter) const {
    const TMask match(mask);
    std::vector<std::string> names;
    for (const TEntry& e : entries_)
        if (!e.gone && match.Matches(e.name.c_str()) && (filter == TSearchFilter::Everything || e.plainFile))
            names.push_back(e.name);
    return names;
}

std::vector<std::string> TFolderSnapshot::Group(const std::string& stem) const {
    std::vector<std::string> names;
    auto it = groups_.find(UpperKey(stem.data(), stem.size()));
    if (it == groups_.end()) return names;
    for (size_t index : it->second)
        if (!entries_[index].gone) names.push_back(entries_[index].name);
    return names;
}

void TFolderSnapshot::Forget(const std::string& name) {
    auto it = byName_.find(name);
    // An unknown name is ignored.
    if (it != byName_.end()) entries_[it->second].gone = true;
}
