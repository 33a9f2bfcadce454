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

static bool IsGroupMember(const std::string& name, const std::string& stem) {
    if (name.size() < stem.size() || (name.size() > stem.size() && name[stem.size()] != '.')) return false;
    for (size_t i = 0; i < stem.size(); ++i)
        if (!SameLetter(name[i], stem[i])) return false;
    return name != "." && name != "..";
}

std::vector<std::string> FindGroupFiles(const std::string& folder, const std::string& stem) {
    std::vector<std::string> names;
    for (std::string& name : FindFiles(folder, "*", TSearchFilter::Everything))
        if (IsGroupMember(name, stem)) names.push_back(std::move(name));
    return names;
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& mask, TSearchFilter filter) {
    std::vector<std::string> names;
    const std::string dir =
        AnsiToUtf8(IncludeTrailingPathDelimiter(folder.empty() ? std::string(".") : folder));
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    const TMask match(mask);
    std::string converted;
    while (struct dirent* e = readdir(d)) {
        // An ASCII name reads the same in both encodings: only other names are converted to be
        // matched (a search walks the whole folder, once per group on the upload side).
        const bool ascii = IsAscii(e->d_name);
        if (!ascii) converted = Utf8ToAnsi(e->d_name);
        const char* name = ascii ? e->d_name : converted.c_str();
        if (!match.Matches(name)) continue;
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
