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

// The stem, letter case ignored, then the name's end or a ".".
bool IsGroupMember(const char* name, const std::string& stem) {
    for (size_t i = 0; i < stem.size(); ++i)
        if (!name[i] || !SameLetter(name[i], stem[i])) return false;
    const char next = name[stem.size()];
    return (next == 0 || next == '.') && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Walks the folder once; only the names kept are copied. An ASCII name reads the same in both
// encodings, so only other names are converted before they are looked at (a search walks the
// whole folder, once per group on the upload side).
template <class Keep>
std::vector<std::string> Search(const std::string& folder, TSearchFilter filter, Keep keep) {
    std::vector<std::string> names;
    const std::string dir =
        AnsiToUtf8(IncludeTrailingPathDelimiter(folder.empty() ? std::string(".") : folder));
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    std::string converted;
    while (struct dirent* e = readdir(d)) {
        const bool ascii = IsAscii(e->d_name);
        if (!ascii) converted = Utf8ToAnsi(e->d_name);
        const char* name = ascii ? e->d_name : converted.c_str();
        if (!keep(name)) continue;
        if (filter == TSearchFilter::PlainFiles) {
            if (name[0] == '.') continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st;
                isDir = stat((dir + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir) continue;
        }
        names.emplace_back(name);
    }
    closedir(d);
    return names;
}

}  // namespace

std::vector<std::string> FindGroupFiles(const std::string& folder, const std::string& stem) {
    return Search(folder, TSearchFilter::Everything,
                  [&](const char* name) { return IsGroupMember(name, stem); });
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, TSearchFilter filter) {
    const TMask match(mask);
    return Search(folder, filter, [&](const char* name) { return match.Matches(name); });
}
