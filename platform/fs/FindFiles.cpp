#include "platform/fs/FindFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

namespace {

bool SameLetter(char a, char b) {
    return AnsiUpperChar(a) == AnsiUpperChar(b);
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

}  // namespace

bool MatchesMask(const std::string& name, const std::string& mask) {
    if (name == "." || name == "..") return false;
    if (Glob(name.c_str(), mask.c_str())) return true;
    if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0)
        return Glob(name.c_str(), mask.substr(0, mask.size() - 2).c_str());
    return false;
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
    std::string dir = IncludeTrailingPathDelimiter(folder.empty() ? std::string(".") : folder);
    DIR* d = opendir(AnsiToUtf8(dir).c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = Utf8ToAnsi(e->d_name);
        if (!MatchesMask(name, mask)) continue;
        if (filter == TSearchFilter::PlainFiles) {
            if (name[0] == '.') continue;
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st;
                isDir = stat((AnsiToUtf8(dir) + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir) continue;
        }
        names.push_back(name);
    }
    closedir(d);
    return names;
}
