// Wire helpers of the stand-in broker: form and multipart parsing, raw Deflate, JSON text.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace broker {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Part {
    Pairs headers;  // as sent, in order
    std::string name;
    std::string filename;
    bool hasFilename = false;
    std::string contentType;
    std::string data;
};

// "a=1&b=2" with %XX and "+" decoded; a trailing CR LF (the Internet-API transport's) is ignored.
Pairs ParseForm(const std::string& body);
std::string PercentDecode(const std::string& s);

// The boundary of a "multipart/form-data; boundary=..." content type, or "" when there is none.
std::string BoundaryFromContentType(const std::string& contentType);
// The boundary of a body that starts with its first boundary line ("--" + boundary + CR LF).
std::string BoundaryFromBody(const std::string& body);
// Parts in order; false when the body is not a well-formed multipart body with that boundary.
bool ParseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts,
                    std::string& error);

// Raw Deflate (no zlib or gzip framing).
std::string RawDeflate(const std::string& data);
bool RawInflate(const std::string& data, std::string& out);

// A JSON string literal; bytes outside printable ASCII are written as \u00XX, so each byte
// comes back as the code point of the same value.
std::string JsonString(const std::string& bytes);
std::string JsonPairs(const Pairs& pairs);

bool StartsWithNoCase(const std::string& s, const std::string& prefix);
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace broker
