#include "platform/inifile/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/ansi/Ansi.h"
#include "platform/fs/AtomicFileWriter.h"
#include "platform/process/TrustedPath.h"

namespace {

constexpr mode_t kNewFileMode = 0600;

// The file's bytes from fd; 0 or the errno why they cannot be read (EISDIR for a folder, EINVAL
// for anything else that is no plain file, EFBIG past the limit, taken before any byte is read).
int ReadDescriptor(int fd, std::string& content) {
    content.clear();
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (static_cast<uint64_t>(st.st_size) > TIniFile::MaxFileSize) return EFBIG;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            content.clear();
            return error;
        }
        if (n == 0) return 0;
        content.append(buf, static_cast<size_t>(n));
        // A file growing while it is read.
        if (content.size() > TIniFile::MaxFileSize) {
            content.clear();
            return EFBIG;
        }
    }
}

// The file's bytes; 0, ENOENT or ENOTDIR for a missing file, else as ReadDescriptor.
int LoadFile(const std::string& fileName, std::string& content) {
    content.clear();
    int fd = OpenForReading(AnsiToUtf8(fileName));
    if (fd < 0) return errno;
    int error = ReadDescriptor(fd, content);
    close(fd);
    return error;
}

bool IsMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}

struct TLine {
    std::string text;
    std::string eol;  // "\r\n", "\n", or empty for a last line without an ending
};

std::vector<TLine> SplitLines(const std::string& content) {
    std::vector<TLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t lf = content.find('\n', start);
        size_t end = lf == std::string::npos ? content.size() : lf;
        size_t textEnd = (end > start && content[end - 1] == '\r') ? end - 1 : end;
        lines.push_back(
            {content.substr(start, textEnd - start),
             content.substr(textEnd, lf == std::string::npos ? end - textEnd : end + 1 - textEnd)});
        start = end + 1;
    }
    return lines;
}

// The last line may end without LF (or with a stray CR).
bool EndsLine(const TLine& l) {
    return !l.eol.empty() && l.eol.back() == '\n';
}

std::string JoinLines(const std::vector<TLine>& lines) {
    std::string r;
    for (const TLine& l : lines) r += l.text + l.eol;
    return r;
}

bool IsIniBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsIniBlank(s[b])) ++b;
    while (e > b && IsIniBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
    return AnsiUpperCase(a) == AnsiUpperCase(b);
}

// "[Name]" (blanks around allowed): true with the name.
bool SectionOf(const std::string& text, std::string& name) {
    std::string t = TrimBlanks(text);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    name = TrimBlanks(t.substr(1, close - 1));
    return true;
}

// "Key=Value": true with the position of the "=".
bool KeyOf(const std::string& text, std::string& key, size_t& eq) {
    eq = text.find('=');
    if (eq == std::string::npos) return false;
    key = TrimBlanks(text.substr(0, eq));
    return true;
}

struct TPlace {
    size_t section = std::string::npos;  // line of the section's header
    size_t end = 0;                      // first line after the section
    size_t key = std::string::npos;      // line of the key
    size_t eq = 0;                       // position of its "="
};

TPlace Find(const std::vector<TLine>& lines, const std::string& section, const std::string& key) {
    TPlace p;
    std::string name;
    size_t i = 0;
    for (; i < lines.size(); ++i) {
        if (SectionOf(lines[i].text, name) && SameName(name, section)) break;
    }
    if (i == lines.size()) return p;
    p.section = i;
    for (++i; i < lines.size(); ++i) {
        if (SectionOf(lines[i].text, name)) break;
        size_t eq;
        if (p.key == std::string::npos && KeyOf(lines[i].text, name, eq) && SameName(name, key)) {
            p.key = i;
            p.eq = eq;
        }
    }
    p.end = i;
    return p;
}

std::string ValueOf(const std::string& text, size_t eq) {
    std::string v = text.substr(eq + 1);
    size_t nul = v.find('\0');
    if (nul != std::string::npos) v.erase(nul);
    v = TrimBlanks(v);
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    if (v.size() > TIniFile::MaxValueLength) v.resize(TIniFile::MaxValueLength);
    return v;
}

bool IsDecimal(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A file that is there and grants no one write permission (the read-only attribute of Windows,
// which binds administrators too), or that this process may not write. Renaming a new file over
// it would succeed wherever the folder is writable, so the writer asks first.
bool IsWriteProtected(const std::string& fileName) {
    const std::string utf8 = AnsiToUtf8(fileName);
    struct stat st;
    if (stat(utf8.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return (st.st_mode & 0222) == 0 || faccessat(AT_FDCWD, utf8.c_str(), W_OK, AT_EACCESS) != 0;
}

// The file is there and the caller may not create a file beside it, where TAtomicFileWriter
// would put its temporary file.
bool MustRewriteInPlace(const std::string& fileName) {
    const std::string utf8 = AnsiToUtf8(fileName);
    struct stat st;
    if (lstat(utf8.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const size_t slash = utf8.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : utf8.substr(0, slash);
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES;
}

[[noreturn]] void WriteFailure(const std::string& fileName, int error) {
    throw EIniFileException("Unable to write to " + fileName + " (" + SysErrorMessage(error) + ")");
}

// As root, a file the writer refuses is refused in the reader's words.
void RefuseForRoot(const std::string& fileName) {
    const std::string refusal = IniRootWriteRefusal(fileName);
    if (!refusal.empty()) throw EIniFileException(refusal);
}

// Puts a new content in place of the file's, as the header says.
void StoreFile(const std::string& fileName, const std::string& content) {
    try {
        if (RunsAsRoot())
            WriteFileAtomically(fileName, content, kNewFileMode, TLinkRule::NoFollow, TExisting::OwnFile);
        else if (MustRewriteInPlace(fileName))
            RewriteFileInPlace(fileName, content);
        else
            WriteFileAtomically(fileName, content, kNewFileMode);
    } catch (const EInOutError& e) {
        // A link or a file of another user put at the name since the look before.
        if (e.ErrorCode == ELOOP || e.ErrorCode == EPERM) RefuseForRoot(fileName);
        WriteFailure(fileName, e.ErrorCode);
    }
}

// The content with Key=Value written into section, as the header says.
std::string WithValue(const std::string& content, const std::string& section, const std::string& key,
                      const std::string& v) {
    std::vector<TLine> lines = SplitLines(content);
    const std::string eol = (!lines.empty() && EndsLine(lines[0])) ? lines[0].eol : "\r\n";
    TPlace p = Find(lines, section, key);
    if (p.key != std::string::npos) {
        // The key keeps its own spelling and indentation.
        TLine& l = lines[p.key];
        size_t keyEnd = p.eq;
        while (keyEnd > 0 && IsIniBlank(l.text[keyEnd - 1])) --keyEnd;
        l.text = l.text.substr(0, keyEnd) + "=" + v;
    } else if (p.section != std::string::npos) {
        size_t last = p.section;
        for (size_t i = p.section + 1; i < p.end; ++i)
            if (!Trim(lines[i].text).empty()) last = i;
        if (!EndsLine(lines[last])) lines[last].eol = eol;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), TLine{key + "=" + v, eol});
    } else {
        if (!lines.empty()) {
            if (!EndsLine(lines.back())) lines.back().eol = eol;
            if (!Trim(lines.back().text).empty()) lines.push_back({"", eol});
        }
        lines.push_back({"[" + section + "]", eol});
        lines.push_back({key + "=" + v, eol});
    }
    return JoinLines(lines);
}

}  // namespace

std::string IniOwnerRefusal(const std::string& fileName) {
    const std::string path = AnsiToUtf8(fileName);
    uint32_t owner = 0;
    // The name's own owner first: a link another user put there is that user's.
    if (!FileOwner(path, owner, false)) return "";
    if (owner == 0 && !FileOwner(path, owner)) return "";
    if (owner == 0) return "";
    const std::string user = Utf8ToAnsi(UserName(owner));
    return "O arquivo INI " + fileName + " pertence a " + user + ": execute o programa como " + user +
           ", n\xe3o como root";
}

std::string IniRootWriteRefusal(const std::string& fileName) {
    if (!RunsAsRoot()) return "";
    const std::string refusal = IniOwnerRefusal(fileName);
    if (!refusal.empty()) return refusal;
    struct stat st;
    if (lstat(AnsiToUtf8(fileName).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return "Unable to write to " + fileName + " (" + SysErrorMessage(ELOOP) + ")";
    return "";
}

int TIniFile::Load(int fd) {
    loadError_ = fd < 0 ? LoadFile(fileName_, content_) : ReadDescriptor(fd, content_);
    loaded_ = true;
    return loadError_;
}

std::string TIniFile::Reason(int error) {
    if (error == EFBIG)
        return "File too large: an INI file holds at most " + IntToStr(static_cast<int32_t>(MaxFileSize)) +
               " bytes";
    return SysErrorMessage(error);
}

std::string TIniFile::ReadFailure() const {
    std::string content;
    const int error = loaded_ ? loadError_ : LoadFile(fileName_, content);
    return error == 0 || IsMissing(error) ? "" : Reason(error);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    std::string read;
    if (!updating_ && (loaded_ ? loadError_ != 0 : LoadFile(fileName_, read) != 0)) return def;
    std::vector<TLine> lines = SplitLines(loaded_ ? content_ : read);
    TPlace p = Find(lines, section, key);
    if (p.key == std::string::npos) return def;
    return ValueOf(lines[p.key].text, p.eq);
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    std::string s = ReadString(section, key, "");
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s = "$" + s.substr(2);
    } else if (s.empty() || (s[0] != '$' && !IsDecimal(s))) {
        return def;
    }
    int32_t v;
    return TryStrToInt(s, v) ? v : def;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    const std::string v = value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));
    if (updating_) {
        if (loadError_ == 0 || IsMissing(loadError_)) content_ = WithValue(content_, section, key, v);
        return;
    }
    RefuseForRoot(fileName_);
    if (IsWriteProtected(fileName_)) WriteFailure(fileName_, EACCES);
    std::string content;
    const int error = LoadFile(fileName_, content);
    if (error != 0 && !IsMissing(error)) WriteFailure(fileName_, error);
    const std::string updated = WithValue(content, section, key, v);
    if (error == 0 && updated == content) return;
    StoreFile(fileName_, updated);
}

void TIniFile::BeginUpdate() {
    Load();
    original_ = content_;
    updating_ = true;
}

void TIniFile::UpdateFile() {
    updating_ = false;
    loaded_ = false;
    RefuseForRoot(fileName_);
    if (IsWriteProtected(fileName_)) WriteFailure(fileName_, EACCES);
    if (loadError_ != 0 && !IsMissing(loadError_)) WriteFailure(fileName_, loadError_);
    if (loadError_ == 0 && content_ == original_) return;
    StoreFile(fileName_, content_);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    WriteString(section, key, IntToStr(value));
}
