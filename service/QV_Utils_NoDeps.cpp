/*
 * Helpers for the worker. URLEncode maps each byte to itself, to "+" or to a percent pair, and
 * FormatFileSize picks the unit from the size. MoveFileByCopy reads a locked source into an atomic
 * writer in the target folder, commits the copy, and removes the source only when its name still
 * holds the file that was read.
 */
#include "service/QV_Utils_NoDeps.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "platform/fs/AtomicFileWriter.h"
#include "platform/fs/Folder.h"
#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"

std::string URLEncode(const std::string& text, bool usePlus) {
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        // Only ASCII letters and digits pass unchanged, so "-", "." and "_" are encoded too: "a.b"
        // gives "a%2Eb".
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            result += c;
        } else if (b == ' ' && usePlus) {
            result += '+';
        } else {
            result += '%';
            // The high nibble comes first, then the low one: byte 0xE9 gives "%E9", and a blank
            // without usePlus gives "%20".
            result += hex[b >> 4];
            result += hex[b & 0x0F];
        }
    }
    return result;
}

std::string FormatFileSize(int32_t size) {
    // Negative sizes take this branch too, so -5 gives "-5Bytes".
    if (size < 1024) return IntToStr(size) + "Bytes";
    return FormatFloat("0.00", size / 1024.0) + "Kb";
}

std::string MoveFileByCopy(const TFolder& from, const std::string& name, const TFolder& to) {
    const std::string source = from.PathOf(name);
    int err = 0;
    const int fd = from.OpenRead(name, LOCK_EX, err);
    if (fd < 0) throw EOSError("N\xe3o foi poss\xedvel abrir o arquivo: " + source, err);
    TFileStream in(fd);
    // The identity of the file behind the open descriptor is kept, so the check after the commit
    // compares against the file actually read.
    const TFileIdentity read = in.Identity();
    std::optional<TAtomicFileWriter> out;
    try {
        out.emplace(to, name, 0666, TTakenName::Keep);
    } catch (const EInOutError& e) {
        throw EOSError("N\xe3o foi poss\xedvel criar o arquivo: " + to.PathOf(name), e.ErrorCode);
    }
    std::vector<char> buffer(64 * 1024);
    for (size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;) out->Write(buffer.data(), n);
    // The commit comes before any removal, so a failure up to here leaves the source in place.
    out->Commit();
    // A producer may have changed the file or put a new version at the name meanwhile: that
    // one stays.
    struct stat now;
    err = from.Stat(name, now);
    // If the name now holds another file, or the same file with a changed identity, err becomes
    // ESTALE. The source then stays and EOSError is raised, even though the copy already holds its
    // name.
    if (err == 0 && !(FileIdentityOf(now) == read)) err = ESTALE;
    if (err == 0) err = from.Remove(name);
    if (err != 0) throw EOSError("N\xe3o foi poss\xedvel excluir: " + source, err);
    // This is the writer's final name, which can differ from name when that name was already taken
    // in to.
    return out->Name();
}
