/*
 * Parses what the broker receives and builds the text it writes. It splits URL-encoded forms into
 * ordered name/value pairs and multipart bodies into Part records with their headers, name,
 * filename and data. It does raw Deflate compression and inflation through zlib, and writes JSON
 * string and pair-list literals. The multipart boundary comes either from the Content-Type value
 * or from the body's first line. Case-insensitive comparisons serve the header matching here and
 * are exported for callers.
 */
#include "BrokerWire.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>

namespace broker {

namespace {

// Gives the value of a hex digit, or -1 for any other character, so PercentDecode leaves a
// malformed escape as it stands.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips only spaces and tabs at both ends; an all-blank string gives "".
std::string TrimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The value of a parameter such as name="x" in a header value; quotes removed.
bool HeaderParam(const std::string& value, const std::string& param, std::string& out) {
    size_t pos = 0;
    // Only text after a ';' is searched, so the leading media type is never taken as a parameter.
    // For form-data; name="a"; filename="b.txt" and param "name", out becomes "a".
    while ((pos = value.find(';', pos)) != std::string::npos) {
        ++pos;
        while (pos < value.size() && value[pos] == ' ') ++pos;
        // Matching param plus '=' as a prefix keeps a search for "name" from hitting "filename=".
        if (!StartsWithNoCase(value.substr(pos), param + "=")) continue;
        pos += param.size() + 1;
        if (pos < value.size() && value[pos] == '"') {
            size_t end = value.find('"', pos + 1);
            // An opening quote with no closing quote makes the lookup fail.
            if (end == std::string::npos) return false;
            out = value.substr(pos + 1, end - pos - 1);
        } else {
            // An unquoted value runs to the next ';' or the end and is trimmed of blanks.
            size_t end = value.find(';', pos);
            out = TrimBlanks(value.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        }
        return true;
    }
    return false;
}

}  // namespace

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Pairs ParseForm(const std::string& body) {
    std::string text = body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Pairs pairs;
    size_t pos = 0;
    // An empty body gives no pairs. Otherwise each '&' starts another item, so "a=1&" gives
    // ("a","1") and ("",""), and an item without '=' gets an empty value.
    while (pos <= text.size() && !text.empty()) {
        size_t amp = text.find('&', pos);
        std::string item = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            pairs.emplace_back(PercentDecode(item), "");
        else
            pairs.emplace_back(PercentDecode(item.substr(0, eq)), PercentDecode(item.substr(eq + 1)));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return pairs;
}

std::string BoundaryFromContentType(const std::string& contentType) {
    std::string boundary;
    // Only a multipart/form-data type yields a boundary; case is ignored and leading blanks are
    // allowed, and any other type gives "".
    if (!StartsWithNoCase(TrimBlanks(contentType), "multipart/form-data")) return "";
    if (!HeaderParam(contentType, "boundary", boundary)) return "";
    return boundary;
}

std::string BoundaryFromBody(const std::string& body) {
    // Needs "--" at the very start and a non-empty boundary before the first CR LF; "--abc\r\n..."
    // gives "abc".
    if (body.compare(0, 2, "--") != 0) return "";
    size_t eol = body.find("\r\n");
    if (eol == std::string::npos || eol <= 2) return "";
    return body.substr(2, eol - 2);
}

bool ParseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>& parts,
                    std::string& error) {
    const std::string delim = "--" + boundary;
    if (boundary.empty()) {
        error = "no boundary";
        return false;
    }
    // Any preamble before the first delimiter is skipped.
    size_t pos = body.find(delim);
    if (pos == std::string::npos) {
        error = "first boundary line missing";
        return false;
    }
    pos += delim.size();
    // Each turn starts just after a delimiter: "--" there ends the body successfully, while CR LF
    // starts another part.
    for (;;) {
        if (body.compare(pos, 2, "--") == 0) return true;  // closing boundary line
        if (body.compare(pos, 2, "\r\n") != 0) {
            error = "boundary line not ended by CR LF";
            return false;
        }
        pos += 2;
        size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) {
            error = "part headers not ended";
            return false;
        }
        Part part;
        // The head keeps the CR LF of its last header line, so every line in the loop below ends
        // with CR LF.
        std::string head = body.substr(pos, headEnd + 2 - pos);
        for (size_t l = 0; l < head.size();) {
            size_t eol = head.find("\r\n", l);
            std::string line = head.substr(l, eol - l);
            l = eol + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                error = "bad part header line: " + line;
                return false;
            }
            part.headers.emplace_back(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
        }
        // Picks out name and filename from Content-Disposition and takes the Content-Type value; a
        // filename parameter, even an empty one, sets hasFilename.
        for (auto& [n, v] : part.headers) {
            if (EqualsNoCase(n, "Content-Disposition")) {
                HeaderParam(v, "name", part.name);
                part.hasFilename = HeaderParam(v, "filename", part.filename);
            } else if (EqualsNoCase(n, "Content-Type")) {
                part.contentType = v;
            }
        }
        size_t dataStart = headEnd + 4;
        // The data ends at the CR LF before the next delimiter, so that CR LF is not part of it.
        size_t next = body.find("\r\n" + delim, dataStart);
        if (next == std::string::npos) {
            error = "part not ended by a boundary line";
            return false;
        }
        part.data = body.substr(dataStart, next - dataStart);
        parts.push_back(std::move(part));
        // Moves pos just past the delimiter, where the next turn checks for "--" or CR LF.
        pos = next + 2 + delim.size();
    }
}

std::string RawDeflate(const std::string& data) {
    z_stream z{};
    // A windowBits of -15 selects raw Deflate with no header or checksum. The buffer sized by
    // deflateBound lets one Z_FINISH call finish, and total_out trims it.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool RawInflate(const std::string& data, std::string& out) {
    z_stream z{};
    // Inflates in 64 KiB chunks until the stream ends, an error occurs, or the input is used up
    // and the last chunk was not full. It returns true only at stream end, so truncated input
    // fails.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    out.clear();
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes each pair as a two-string array, so {("a","1")} gives [["a","1"]].
std::string JsonPairs(const Pairs& pairs) {
    std::string out = "[";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ",";
        out += "[" + JsonString(pairs[i].first) + "," + JsonString(pairs[i].second) + "]";
    }
    return out + "]";
}

}  // namespace broker
