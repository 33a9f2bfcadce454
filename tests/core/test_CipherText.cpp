/*
 * Covers the Base64 coder and BlowfishStringEcb, the text form of the ECB cipher. Encoding uses
 * the standard alphabet with padding and no line breaks. Decoding works in chunks, gives fixed
 * values to some bytes outside the alphabet, and raises on characters outside '+'..'z'.
 * BlowfishStringEcb frames the text into whole blocks and a counted final block, enciphers each
 * block and returns the Base64 of the result. The fixture's mask therefore lets tests rebuild the
 * cipher bytes by XOR.
 */
#include "core/CipherText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/CipherCore.h"
#include "core/CipherStreams.h"
#include "platform/sysutils/Streams.h"

namespace {

std::string Encode(const std::string& bytes) {
    TMemoryStream in, out;
    in.WriteBuffer(bytes.data(), bytes.size());
    in.SetPosition(0);
    Base64Encode(in, out);
    return out.Bytes();
}

std::string Decode(const std::string& text) {
    TMemoryStream in, out;
    in.WriteBuffer(text.data(), text.size());
    in.SetPosition(0);
    Base64Decode(in, out);
    return out.Bytes();
}

// Returns the message of the raised Exception, or a marker when nothing is raised.
std::string DecodeError(const std::string& text) {
    try {
        Decode(text);
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no exception)";
}

TEST(Base64, EncodesAsRfc4648OnOneLine) {
    struct Case {
        std::string plain, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        // 72 bytes: two chunks of input, no separator between them.
        {"The quick brown fox jumps over the lazy dog, twice: The quick brown fox!",
         "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgdHdpY2U6IFRoZSBxdWljayBicm93biBmb3gh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.plain), c.text) << c.plain;
        EXPECT_EQ(Decode(c.text), c.plain) << c.text;
    }
}

TEST(Base64, LongTextsRoundTripAcrossChunks) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(Encode(bytes),
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNER"
              "UZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==");
    // Lengths sit around 3-byte group edges and at sizes that span several chunks; each text must
    // be 4 * ((n + 2) / 3) characters long, which is 136 for 100 bytes.
    for (size_t n : {44u, 45u, 46u, 66u, 67u, 90u, 135u, 136u, 1000u}) {
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 101 + 7);
        std::string text = Encode(data);
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(Decode(text), data) << n;
    }
}

TEST(Base64, DecodingQuirks) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"QQ==QQ==", "AA"},  // "=" ends only its own group
        {"QQ=B", "A"},       // the fourth character is not used after a "=" third
        {"QUI=", "AB"},
        {",,,,", "\xff\xff\xff"},              // value 127: the shifted bits overlap
        {"=AAA", std::string("\xfc\0\0", 3)},  // "=" counts as 127 outside the padding places
        {"@[`:", "\xff\xff\xff"},              // other codes between "+" and "z" outside the alphabet
        {"+/+/", "\xfb\xff\xbf"},
        {"QUI", "AB"},  // a short last group gives the bytes of its characters
        {"QQ", "A"},
        {"Q", ""},
    };
    // Worked values: with '=' as 127 and 'A' as 0, the first byte of '=AAA' is (127 << 2 | 0) &
    // 0xFF = 0xFC. For '+/+/' (62, 63, 62, 63), the bytes are 248 | 3, 0xF0 | 15 and 0x80 | 63.
    for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, CharactersOutsideTheRangeRaise) {
    // Line breaks, blanks, '*' below '+', '{' and '~' above 'z', a high byte and an embedded zero
    // byte all raise, including '{' in the place after '='.
    for (const char* text : {"QUJD\r\n", "QUJ D", "QUJ{", "QUJ*", "QQ={", "QUJDQUJD\n", "\xe3QUJ", "QUJ~"})
        EXPECT_EQ(DecodeError(text), "Invalid Base64 Character") << text;
    EXPECT_EQ(DecodeError(std::string("QU\0D", 4)), "Invalid Base64 Character");
}

TEST(Base64, BytesOfAFailingChunkAreNotWritten) {
    std::string good = Encode(std::string(66, 'x'));  // 88 characters: one whole chunk
    ASSERT_EQ(good.size(), 88u);
    TMemoryStream in, out;
    // The first 88 characters decode as one chunk and are written; the next chunk holds a blank,
    // so its valid 'QUJD' part produces nothing.
    std::string text = good + "QUJD" + "QU J";
    in.WriteBuffer(text.data(), text.size());
    in.SetPosition(0);
    EXPECT_THROW(Base64Decode(in, out), Exception);
    EXPECT_EQ(out.Bytes(), std::string(66, 'x'));
}

class StringEcbTest : public ::testing::Test {
protected:
    void SetUp() override {
        PassphraseKey(key, 16, "some pass phrase");
        auto context = std::make_unique<TBlowfishContext>();
        BlowfishSetup(key, *context);
        std::memset(mask, 0, 8);
        BlowfishBlock(*context, mask, true);
    }
    std::string Encrypt(const std::string& text) { return BlowfishStringEcb(text, key, true); }
    std::string Decrypt(const std::string& text) { return BlowfishStringEcb(text, key, false); }
    std::string DecryptError(const std::string& text) {
        try {
            Decrypt(text);
        } catch (const ECipherException& e) {
            return e.Message();
        }
        return "(no cipher exception)";
    }
    // What the framing must give: whole blocks and a final block with its count, each XORed
    // with the key's two masks.
    std::string Framed(const std::string& plain) {
        std::string bytes = plain.substr(0, plain.size() / 8 * 8);
        std::string last = plain.substr(bytes.size());
        // Leftover bytes are zero-filled to seven, and the eighth byte is plain.size() % 8; for 19
        // bytes that byte is 3.
        last.resize(7, '\0');
        bytes += last + static_cast<char>(plain.size() % 8);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[i % 8]);
        return bytes;
    }
    uint8_t key[16];
    uint8_t mask[8];
};

TEST_F(StringEcbTest, CipherBytesAreTheFramedBlocks) {
    struct Case {
        size_t plain, cipher;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 24}, {45, 48}, {100, 104}};
    // The cipher size is (n / 8 + 1) * 8, so a multiple of eight gains a whole extra block: 16
    // gives 24.
    for (const auto& c : cases) {
        std::string plain(c.plain, '\0');
        for (size_t i = 0; i < c.plain; ++i) plain[i] = static_cast<char>(200 + i);
        std::string value = Encrypt(plain);
        std::string bytes = Decode(value);
        EXPECT_EQ(bytes.size(), c.cipher) << c.plain;
        EXPECT_EQ(value.size(), 4 * ((c.cipher + 2) / 3));
        EXPECT_EQ(bytes, Framed(plain)) << c.plain;
        EXPECT_EQ(Decrypt(value), plain) << c.plain;
    }
    std::string empty = Encrypt("");
    // Eight bytes encode as two full groups and one two-byte group, hence 12 characters with a
    // single '=' at the end.
    EXPECT_EQ(empty.size(), 12u);
    EXPECT_EQ(empty.find('='), 11u);
}

TEST_F(StringEcbTest, EqualBlocksGiveEqualCipherBlocks) {
    std::string bytes = Decode(Encrypt("12345678abcdefgh12345678"));
    // ECB has no chaining: blocks 0 and 2 hold the same plain bytes and so give the same cipher
    // bytes.
    EXPECT_EQ(bytes.substr(0, 8), bytes.substr(16, 8));
    EXPECT_NE(bytes.substr(0, 8), bytes.substr(8, 8));
}

TEST_F(StringEcbTest, ShortOrOverlongValues) {
    // Fewer than eight decoded bytes cannot hold the final block, so decryption raises.
    EXPECT_EQ(DecryptError(""), "Invalid file format");
    EXPECT_EQ(DecryptError("QUJD"), "Invalid file format");          // 3 bytes
    EXPECT_EQ(DecryptError("QUJDREVGRw=="), "Invalid file format");  // 7 bytes
    // 12 bytes: the first 8 are the final block, the last 4 are not read.
    std::string value = Encode(Decode(Encrypt("abc")) + "XYZW");
    EXPECT_EQ(Decrypt(value), "abc");
    // 20 bytes: one whole block, the final block, 4 bytes ignored.
    EXPECT_EQ(Decrypt(Encode(Decode(Encrypt("abcdefghij")) + "1234")), "abcdefghij");
}

TEST_F(StringEcbTest, WrongKeyOrLargeCountYieldsSomeBytes) {
    uint8_t other[16];
    PassphraseKey(other, 16, "another pass phrase");
    std::string value = Encrypt("a secret text");
    std::string text;
    EXPECT_NO_THROW(text = BlowfishStringEcb(value, other, false));
    EXPECT_NE(text, "a secret text");
    // 13 plain bytes make 16 cipher bytes: one whole block and a final block of at most seven, so
    // at most 15 bytes come back under any key.
    EXPECT_LE(text.size(), 15u);
    // A final block whose count byte is above 7 yields its first seven bytes.
    for (int count : {8, 9, 200, 255}) {
        std::string bytes = std::string("12345678ABCDEFG") + static_cast<char>(count);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ mask[i % 8]);
        // The count byte is capped at seven, so any count of 8 or more yields the whole block plus
        // seven bytes.
        EXPECT_EQ(Decrypt(Encode(bytes)), "12345678ABCDEFG") << count;
    }
}

TEST_F(StringEcbTest, ZeroAndHighBytesSurvive) {
    std::string text("\0\x80\xff\0a\0", 6);
    EXPECT_EQ(Decrypt(Encrypt(text)), text);
}

}  // namespace
