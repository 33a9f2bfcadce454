#include "platform/http/MultipartForm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/sysutils/SysUtils.h"

namespace {

constexpr size_t kReadAllChunk = 1024 * 1024;

// Quotes and line breaks would end the header value early; they travel percent-encoded.
std::string QuotedParam(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

bool StreamContains(TStream& stream, const std::string& needle) {
    // Searched in place, with the needle's length less one carried over from the piece before.
    const size_t overlap = needle.size() - 1;
    constexpr size_t kPiece = 65536;
    std::unique_ptr<char[]> buf(new char[overlap + kPiece]);
    size_t kept = 0;
    stream.SetPosition(0);
    for (;;) {
        size_t n = stream.Read(buf.get() + kept, kPiece);
        if (n == 0) return false;
        const size_t have = kept + n;
        if (std::string_view(buf.get(), have).find(needle) != std::string_view::npos) return true;
        kept = std::min(overlap, have);
        std::memmove(buf.get(), buf.get() + have - kept, kept);
    }
}

}  // namespace

TMultipartForm::TMultipartForm() {
    int ms = 0;
    struct tm now = LocalNow(&ms);
    boundary_ = "--------" + FormatDateTime("mmddyyhhnnsszzz", now, ms);
}

void TMultipartForm::AddFormField(const std::string& name, const std::string& value) {
    parts_.push_back({name, value, "", "", nullptr});
    MakeBoundaryUnique();
}

void TMultipartForm::AddFile(const std::string& name, const std::string& contentType,
                             const std::string& fileName, TStream& data) {
    parts_.push_back({name, "", fileName, contentType, &data});
    MakeBoundaryUnique();
}

bool TMultipartForm::PartContains(const Part& p, const std::string& boundary) {
    for (auto* s : {&p.name, &p.value, &p.fileName, &p.contentType})
        if (s->find(boundary) != std::string::npos) return true;
    return p.data && StreamContains(*p.data, boundary);
}

void TMultipartForm::MakeBoundaryUnique() {
    // Only the new part needs a look, unless the boundary has to change.
    if (!PartContains(parts_.back(), boundary_)) return;
    std::string base = boundary_;
    auto clash = [&] {
        return std::any_of(parts_.begin(), parts_.end(),
                           [&](const Part& p) { return PartContains(p, boundary_); });
    };
    int i = 0;
    do boundary_ = base + IntToStr(i++);
    while (clash());
}

std::vector<TMultipartForm::Piece> TMultipartForm::Pieces() const {
    std::vector<Piece> pieces;
    std::string text;
    for (auto& p : parts_) {
        text += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + QuotedParam(p.name) + "\"";
        if (p.data) {
            text += "; filename=\"" + QuotedParam(p.fileName) + "\"\r\nContent-Type: " + p.contentType +
                    "\r\nContent-Transfer-Encoding: binary\r\n\r\n";
            pieces.push_back({text, nullptr});
            pieces.push_back({"", p.data});
            text = "\r\n";
        } else {
            text += "\r\n\r\n" + p.value + "\r\n";
        }
    }
    text += "--" + boundary_ + "--\r\n";
    pieces.push_back({text, nullptr});
    return pieces;
}

int64_t TMultipartForm::Size() const {
    int64_t size = 0;
    for (auto& piece : Pieces())
        size += piece.data ? piece.data->Size() : static_cast<int64_t>(piece.text.size());
    return size;
}

size_t TMultipartForm::Read(int64_t offset, char* buffer, size_t count) const {
    size_t done = 0;
    int64_t start = 0;
    for (auto& piece : Pieces()) {
        if (done == count) break;
        int64_t size = piece.data ? piece.data->Size() : static_cast<int64_t>(piece.text.size());
        int64_t at = offset + static_cast<int64_t>(done);
        if (at < start + size) {
            int64_t from = at - start;
            size_t n =
                static_cast<size_t>(std::min<int64_t>(size - from, static_cast<int64_t>(count - done)));
            if (piece.data) {
                piece.data->SetPosition(from);
                n = piece.data->Read(buffer + done, n);
                done += n;
                if (n == 0) break;  // the stream shrank: end the body here
            } else {
                std::memcpy(buffer + done, piece.text.data() + from, n);
                done += n;
            }
        }
        start += size;
    }
    return done;
}

std::string TMultipartForm::ReadAll() const {
    // Appended piece by piece into room taken at once: a large body is neither zeroed first nor
    // copied as it grows.
    std::string body;
    body.reserve(static_cast<size_t>(Size()));
    std::unique_ptr<char[]> chunk(new char[kReadAllChunk]);
    size_t n;
    do {  // a short read ends the body, as one read of the whole would
        n = Read(static_cast<int64_t>(body.size()), chunk.get(), kReadAllChunk);
        body.append(chunk.get(), n);
    } while (n == kReadAllChunk);
    return body;
}
