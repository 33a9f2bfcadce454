/*
 * Converts between Windows-1252 bytes and UTF-8, changes the case of single bytes, and blanks
 * control bytes for terminal output. One 32-entry table for bytes 0x80 to 0x9F serves all of
 * these: CodePoint reads it to decode, AnsiOf searches it to encode, and BlankControlChars uses it
 * to tell the printable bytes of that range from the rest. Decoding always succeeds because every
 * byte has a code point. Encoding goes through Convert, which Utf8ToAnsi uses for its lossy result
 * and TryUtf8ToAnsi for its exactness and first missing code point.
 */
#include "platform/ansi/Ansi.h"

#include <cstdint>

namespace {

// Code points of bytes 0x80-0x9F; the unassigned ones keep their C1 value.
const char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint32_t CodePoint(unsigned char b) {
    // Every other byte is its own code point, so the result never exceeds 0xFFFF.
    return (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : b;
}

// For example, 0x800 gives 0xE0, then 0x80 | 0x20 = 0xA0, then 0x80; there is no four-byte branch
// because CodePoint never yields more than 0xFFFF.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The table is searched linearly; anything else, including code points above 0xFFFF, gets '?'.
char AnsiOf(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == cp) return static_cast<char>(0x80 + i);
    return '?';
}

}  // namespace

std::string AnsiToUtf8(const std::string& ansi) {
    std::string out;
    out.reserve(ansi.size());
    for (unsigned char b : ansi) PutUtf8(out, CodePoint(b));
    return out;
}

namespace {

// UTF-8 to Windows-1252, "?" for what it lacks; false with the first such code point in missing
// (U+FFFD for a malformed sequence).
bool Convert(const std::string& utf8, std::string& out, uint32_t& missing) {
    out.clear();
    out.reserve(utf8.size());
    missing = 0;
    auto lack = [&](uint32_t cp) {
        if (missing == 0) missing = cp;
        out += '?';
    };
    size_t i = 0;
    const size_t n = utf8.size();
    while (i < n) {
        unsigned char b = utf8[i];
        // The lead byte gives how many continuation bytes follow; a stray continuation byte, or a
        // lead byte of 0xF8 and above, counts as malformed.
        int extra = b < 0x80             ? 0
                    : (b & 0xE0) == 0xC0 ? 1
                    : (b & 0xF0) == 0xE0 ? 2
                    : (b & 0xF8) == 0xF0 ? 3
                                         : -1;
        if (extra < 0) {
            lack(0xFFFD);
            ++i;
            continue;
        }
        // For example, 0xC3 0xA9 keeps 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which
        // AnsiOf returns as the single byte 0xE9.
        uint32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n || (static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        // Only the lead byte is skipped; each following continuation byte then fails on its own,
        // giving one '?' apiece.
        if (!ok) {
            lack(0xFFFD);
            ++i;
            continue;
        }
        char c = AnsiOf(cp);
        // AnsiOf also returns '?' for '?' itself, which is kept and not counted as missing.
        if (c == '?' && cp != '?')
            lack(cp);
        else
            out += c;
        i += extra + 1;
    }
    return missing == 0;
}

}  // namespace

std::string Utf8ToAnsi(const std::string& utf8) {
    std::string out;
    uint32_t missing;
    Convert(utf8, out, missing);
    return out;
}

bool TryUtf8ToAnsi(const std::string& utf8, std::string& ansi, uint32_t* missing) {
    uint32_t first;
    bool exact = Convert(utf8, ansi, first);
    if (missing) *missing = first;
    return exact;
}

char AnsiUpperChar(char c) {
    unsigned char b = c;
    if (b >= 'a' && b <= 'z') return static_cast<char>(b - 32);
    if (b >= 0xE0 && b <= 0xFE && b != 0xF7) return static_cast<char>(b - 32);
    switch (b) {
        case 0x9A:
            return static_cast<char>(0x8A);  // š
        case 0x9C:
            return static_cast<char>(0x8C);  // œ
        case 0x9E:
            return static_cast<char>(0x8E);  // ž
        case 0xFF:
            return static_cast<char>(0x9F);  // ÿ
        default:
            return c;
    }
}

char AnsiLowerChar(char c) {
    unsigned char b = c;
    if (b >= 'A' && b <= 'Z') return static_cast<char>(b + 32);
    if (b >= 0xC0 && b <= 0xDE && b != 0xD7) return static_cast<char>(b + 32);
    switch (b) {
        case 0x8A:
            return static_cast<char>(0x9A);
        case 0x8C:
            return static_cast<char>(0x9C);
        case 0x8E:
            return static_cast<char>(0x9E);
        case 0x9F:
            return static_cast<char>(0xFF);
        default:
            return c;
    }
}

std::string BlankControlChars(const std::string& ansi) {
    std::string out = ansi;
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        // The assigned bytes of 0x80 to 0x9F are kept because their table entries are 0xA0 or
        // above; tab and newline are blanked too.
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0 && CodePoint(b) < 0xA0)) c = ' ';
    }
    return out;
}

std::string TerminalText(const std::string& ansi) {
    return AnsiToUtf8(BlankControlChars(ansi));
}
