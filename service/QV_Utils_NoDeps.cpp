#include "service/QV_Utils_NoDeps.h"

#include <optional>
#include <vector>

#include "platform/fs/ExclusiveOpen.h"
#include "platform/sysutils/SysUtils.h"

std::string URLEncode(const std::string& text, bool usePlus) {
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size() * 3);
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            result += c;
        } else if (b == ' ' && usePlus) {
            result += '+';
        } else {
            result += '%';
            result += hex[b >> 4];
            result += hex[b & 0x0F];
        }
    }
    return result;
}

std::string FormatFileSize(int32_t size) {
    if (size < 1024) return IntToStr(size) + "Bytes";
    return FormatFloat("0.00", size / 1024.0) + "Kb";
}

void MoveFileByCopy(const std::string& source, const std::string& destination) {
    std::optional<TExclusiveFile> in;
    try {
        in.emplace(TExclusiveFile::OpenRead(source));
    } catch (const Exception&) {
        throw Exception("N\xe3o foi poss\xedvel abrir o arquivo: " + source);
    }
    std::optional<TExclusiveFile> out;
    try {
        out.emplace(TExclusiveFile::Create(destination));
    } catch (const Exception&) {
        in->Close();
        throw Exception("N\xe3o foi poss\xedvel criar o arquivo: " + destination);
    }
    std::vector<char> buffer(64 * 1024);
    for (size_t n; (n = in->Read(buffer.data(), buffer.size())) > 0;) out->Write(buffer.data(), n);
    out->Close();
    in->Close();
    if (!DeleteFile(source)) throw Exception("N\xe3o foi poss\xedvel excluir: " + source);
}
