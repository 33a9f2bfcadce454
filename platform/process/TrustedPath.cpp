/*
 * Walks a path one name at a time from "/", checking each folder, each link and the last name with
 * lstat against the owner and mode rules of Trusted. A link is expanded in place by pushing its
 * target's names onto the stack of names still to walk. CheckTrustedPath yields the fully resolved
 * path, which OpenTrustedFile then opens without following a final link, repeating the test on the
 * descriptor. The remaining helpers give the warning for a settings file its group or others can
 * read, the effective user, a file's owner and a user's name.
 */
#include "platform/process/TrustedPath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// Links followed on one path at most, as the system allows.
constexpr int kMaxLinks = 40;

// The owner must be root or uid. A link then passes on its owner alone. Anything else passes when
// neither group nor others may write it (mode & 022 is 0), or when it is a root-owned folder with
// the sticky bit, as /tmp with mode 01777 is.
bool Trusted(const struct stat& st, uid_t uid) {
    if (st.st_uid != 0 && st.st_uid != uid) return false;
    // A link's own mode means nothing; its target is checked next.
    if (S_ISLNK(st.st_mode)) return true;
    bool stickyRoot = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
    return !(st.st_mode & 022) || stickyRoot;
}

// The names of path, last first, so that the next one to walk is at the back.
void PushNames(const std::string& path, std::vector<std::string>& pending) {
    // Empty names from repeated or trailing slashes are dropped: "a//b/" gives a and b, pushed as
    // b then a so that a is taken first.
    std::vector<std::string> names;
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) names.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

std::string WritableByOthers(const std::string& what, const std::string& account) {
    return what + " can be written by a user other than root" + (account.empty() ? "" : " and " + account);
}

// A textual parent, which matches the system's ".." because current never holds a link: "/usr/lib"
// gives "/usr", and both "/usr" and "/" give "/".
std::string Parent(const std::string& folder) {
    size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

}  // namespace

bool CheckTrustedPath(const std::string& path, uint32_t uid, const std::string& account, std::string& resolved,
                      std::string& why, std::string* refused) {
    why.clear();
    auto refuse = [&](const std::string& what) {
        if (refused) *refused = what;
        why = WritableByOthers(what, account);
        errno = EACCES;
        return false;
    };
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return false;
        start = std::string(cwd) + "/" + start;
    }
    struct stat st;
    if (lstat("/", &st) != 0) return false;
    if (!Trusted(st, uid)) return refuse("/");
    std::vector<std::string> pending;
    PushNames(start, pending);
    std::string current = "/";
    int links = 0;
    while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            current = Parent(current);
            continue;
        }
        std::string next = current == "/" ? "/" + name : current + "/" + name;
        if (lstat(next.c_str(), &st) != 0) return false;
        if (!Trusted(st, uid)) return refuse(next);
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return false;
            }
            // The extra byte lets a full read show a target longer than the st_size just taken.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = readlink(next.c_str(), target.data(), target.size());
            if (n < 0) return false;
            // A link changed since the lstat is taken again.
            if (static_cast<size_t>(n) >= target.size()) {
                // The name goes back on the stack, so the next turn looks at the link afresh and
                // counts it once more toward kMaxLinks.
                pending.push_back(name);
                continue;
            }
            target.resize(static_cast<size_t>(n));
            // An absolute target restarts at "/", which was checked before the loop. A relative
            // one is walked from the link's folder, since current was not advanced to the link.
            if (!target.empty() && target[0] == '/') current = "/";
            PushNames(target, pending);
            continue;
        }
        // Only the last name may be something other than a folder: "/etc/passwd/x" stops here with
        // ENOTDIR.
        if (!pending.empty() && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        current = next;
    }
    resolved = current;
    return true;
}

int OpenTrustedFile(const std::string& path, uint32_t uid, const std::string& account, std::string& why) {
    std::string resolved;
    if (!CheckTrustedPath(path, uid, account, resolved, why)) return -1;
    // The folders on the way are trusted: only the file itself can have changed since.
    int fd = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // e is fstat's errno, EACCES when the opened file fails Trusted, or 0. On any non-zero value
    // the descriptor is closed and errno is set afterwards, since close may change it.
    int e = fstat(fd, &st) != 0 ? errno : Trusted(st, uid) ? 0 : EACCES;
    if (e == 0) return fd;
    if (e == EACCES) why = WritableByOthers(resolved, account);
    close(fd);
    errno = e;
    return -1;
}

std::string ReadableByOthersWarning(const std::string& path, uint32_t mode) {
    // Bits 044 are read by group and by others: mode 0640 gives the warning, 0600 gives "".
    if (!(mode & 044)) return "";
    return "Aviso: o arquivo INI " + path +
           " pode ser lido por outros usu\xe1rios, e a chave que cifra as senhas nele \xe9 conhecida: chmod 600 " + path;
}

bool RunsAsRoot() {
    return geteuid() == 0;
}

bool FileOwner(const std::string& path, uint32_t& uid, bool followLinks) {
    struct stat st;
    if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
    uid = st.st_uid;
    return true;
}

std::string UserName(uint32_t uid) {
    // A fixed 16 KiB buffer for the account record. Any failure, an unknown uid or a record too
    // large for it, gives the number instead, e.g. "1001".
    std::vector<char> buf(16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}
