/*
 * Turns text into Base64 stored values and back. StringThroughStreams copies the text into a
 * memory stream and passes it through two stages, framing then Base64Encode, or Base64Decode then
 * framing, each into a fresh memory stream rewound before the next reads it. Encoding works in
 * 45-byte chunks, decoding in 88-character chunks.
 */
#include "core/CipherText.h"

#include "core/CipherStreams.h"
#include "platform/sysutils/SysUtils.h"

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// '+' is the lowest and 'z' the highest alphabet character, so the table spans 80 entries.
constexpr unsigned char FirstAccepted = '+', LastAccepted = 'z';
// Marks an in-range character outside the alphabet, such as '='; DecodeGroup uses it as a value
// anyway.
constexpr uint8_t OutsideAlphabet = 127;

struct DecodeTable {
    uint8_t Value[LastAccepted - FirstAccepted + 1];
    constexpr DecodeTable() : Value() {
        for (auto& v : Value) v = OutsideAlphabet;
        // Each character's alphabet index is its value: 'a' maps to 26.
        for (uint8_t i = 0; i < 64; ++i) Value[static_cast<unsigned char>(Alphabet[i]) - FirstAccepted] = i;
    }
};
constexpr DecodeTable Decode;

void EncodeChunk(const uint8_t* in, size_t n, std::string& out) {
    for (size_t i = 0; i < n; i += 3) {
        uint32_t bits = uint32_t(in[i]) << 16;
        if (i + 1 < n) bits |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < n) bits |= in[i + 2];
        out += Alphabet[bits >> 18];
        out += Alphabet[(bits >> 12) & 63];
        // A short last group pads with '=': one byte gives two characters and "==".
        out += i + 1 < n ? Alphabet[(bits >> 6) & 63] : '=';
        out += i + 2 < n ? Alphabet[bits & 63] : '=';
    }
}

void DecodeGroup(const char* group, size_t n, std::string& out) {
    uint32_t v[4] = {};
    for (size_t k = 0; k < n; ++k) {
        unsigned char c = static_cast<unsigned char>(group[k]);
        if (c < FirstAccepted || c > LastAccepted) throw Exception("Invalid Base64 Character");
        v[k] = Decode.Value[c - FirstAccepted];
    }
    // A lone character yields no byte.
    if (n < 2) return;
    out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
    // '=' in third place stops the group: "QQ==" yields one byte.
    if (n < 3 || group[2] == '=') return;
    out += static_cast<char>((v[1] << 4) | (v[2] >> 2));
    if (n < 4 || group[3] == '=') return;
    out += static_cast<char>((v[2] << 6) | v[3]);
}

std::string StringThroughStreams(const std::string& text, const uint8_t key[16], bool encrypt,
                                 void (*frame)(TStream&, TStream&, const uint8_t*, bool)) {
    TMemoryStream first, second, third;
    first.WriteBuffer(text.data(), text.size());
    first.SetPosition(0);
    if (encrypt) {
        frame(first, second, key, true);
        second.SetPosition(0);
        Base64Encode(second, third);
    } else {
        Base64Decode(first, second);
        second.SetPosition(0);
        frame(second, third, key, false);
    }
    return third.Bytes();
}

}  // namespace

void Base64Encode(TStream& input, TStream& output) {
    uint8_t chunk[45];
    std::string text;
    for (;;) {
        size_t n = input.Read(chunk, sizeof chunk);
        if (n == 0) break;
        text.clear();
        EncodeChunk(chunk, n, text);
        output.WriteBuffer(text.data(), text.size());
        // 45 is a multiple of 3, so '=' can appear only after the last chunk.
        if (n < sizeof chunk) break;
    }
}

void Base64Decode(TStream& input, TStream& output) {
    char chunk[88];
    std::string bytes;
    for (;;) {
        size_t n = input.Read(chunk, sizeof chunk);
        if (n == 0) break;
        bytes.clear();
        // 88 is a multiple of 4, so full reads never split a group.
        for (size_t i = 0; i < n; i += 4) DecodeGroup(chunk + i, n - i < 4 ? n - i : 4, bytes);
        output.WriteBuffer(bytes.data(), bytes.size());
        if (n < sizeof chunk) break;
    }
}

std::string BlowfishStringEcb(const std::string& text, const uint8_t key[16], bool encrypt) {
    return StringThroughStreams(text, key, encrypt, BlowfishStreamEcb);
}

std::string BlowfishStringCbc(const std::string& text, const uint8_t key[16], bool encrypt) {
    return StringThroughStreams(text, key, encrypt, BlowfishStreamCbc);
}
