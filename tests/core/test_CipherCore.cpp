/*
 * Exercises the low-level cipher pieces: the passphrase hash that turns a passphrase into key
 * bytes, the small hash cipher that finishes it, the Blowfish key schedule and block step, and the
 * byte helpers. The hash runs in order: Init, then Update any number of times, then a padded
 * finish that enciphers the 256-byte digest. PassphraseKey keeps the first bytes of that result.
 * Several tests rebuild an expected value from the public steps and compare it with the one-call
 * routine, so a change to any step shows as a mismatch.
 */
#include "core/CipherCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/CipherPiWords.h"
#include "core/CipherUtils.h"

namespace {

// Reads four bytes least significant first; the top byte is widened to uint32_t before shifting,
// so bit 31 never lands in a signed int.
uint32_t LE(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

std::vector<uint8_t> Key16(const std::string& passphrase) {
    std::vector<uint8_t> key(16);
    PassphraseKey(key.data(), 16, passphrase);
    return key;
}

TEST(CipherTables, PiWordsMatchTheirPublishedEnds) {
    EXPECT_EQ(PiFractionWords[0], 0x243F6A88u);     // first P word
    EXPECT_EQ(PiFractionWords[17], 0x8979FB1Bu);    // last P word
    EXPECT_EQ(PiFractionWords[18], 0xD1310BA6u);    // first S word
    EXPECT_EQ(PiFractionWords[1041], 0x3AC372E6u);  // last S word
    // A fresh context holds a 256-byte digest laid out from the first table words, most
    // significant byte first (bytes 0-3 are word 0), a key buffer of 0x55 bytes, and both indices
    // at zero.
    TPassphraseHashContext context;
    PassphraseHashInit(context);
    const uint8_t start[12] = {0x24, 0x3F, 0x6A, 0x88, 0x85, 0xA3, 0x08, 0xD3, 0x13, 0x19, 0x8A, 0x2E};
    EXPECT_EQ(std::memcmp(context.Digest, start, 12), 0);
    // Byte 255 is the low byte of the 46th word of the first S table.
    EXPECT_EQ(context.Digest[255], PiFractionWords[63] & 0xFF);
    EXPECT_EQ(context.DigestIndex, 0);
    EXPECT_EQ(context.KeyIndex, 0);
    for (uint8_t b : context.Key) EXPECT_EQ(b, 0x55);
}

TEST(PassphraseHash, UpdateFeedsDigestAndFirstHalfOfKeyBuffer) {
    TPassphraseHashContext start, context;
    PassphraseHashInit(start);
    PassphraseHashInit(context);
    const char seven[] = "ABCDEFG";
    PassphraseHashUpdate(context, seven, 7);
    // Zero and negative lengths add nothing, so both indices stay at 7.
    PassphraseHashUpdate(context, seven, 0);
    PassphraseHashUpdate(context, seven, -3);
    EXPECT_EQ(context.KeyIndex, 7);
    EXPECT_EQ(context.DigestIndex, 7);
    // Each input byte is XORed both into the digest at DigestIndex and into the key buffer at
    // KeyIndex.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(context.Key[i], 0x55 ^ seven[i]);
        EXPECT_EQ(context.Digest[i], start.Digest[i] ^ seven[i]);
    }
    // Only the first eight key-buffer bytes take input; the rest keep 0x55 until mixing.
    for (int i = 7; i < 16; ++i) EXPECT_EQ(context.Key[i], 0x55);
    PassphraseHashUpdate(context, "H", 1);
    EXPECT_EQ(context.KeyIndex, 0);  // mixed after the eighth byte
    // Mixing rewrites the second half of the key buffer, which no input byte touched.
    EXPECT_NE(std::memcmp(context.Key + 8, start.Key + 8, 8), 0);
}

TEST(PassphraseHash, DigestIndexWrapsAfter256Bytes) {
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    TPassphraseHashContext start, context;
    PassphraseHashInit(start);
    PassphraseHashInit(context);
    // 300 bytes wrap the digest index once: 300 - 256 = 44.
    PassphraseHashUpdate(context, data.data(), 300);
    EXPECT_EQ(context.DigestIndex, 44);
    for (int i = 0; i < 256; ++i) {
        uint8_t expected = start.Digest[i] ^ uint8_t(data[i]);
        // Digest bytes 0-43 are hit twice, by data[i] and by data[i + 256]; the others are hit
        // once.
        if (i < 44) expected ^= uint8_t(data[i + 256]);
        EXPECT_EQ(context.Digest[i], expected) << i;
    }
}

// The finish pads with 01 00 .. up to a multiple of 8 bytes and enciphers the digest under the
// key buffer; computed here from the public steps for lengths around the padding boundaries.
TEST(PassphraseHash, FinishPadsToEightAndEnciphersTheDigest) {
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 30u, 39u, 300u}) {
        std::string phrase(n, '\0');
        for (size_t i = 0; i < n; ++i) phrase[i] = static_cast<char>(0xA0 + i * 13);
        TPassphraseHashContext context;
        PassphraseHashInit(context);
        PassphraseHashUpdate(context, phrase.data(), static_cast<int32_t>(n));
        const uint8_t pattern[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        // The padding length is 8 - n % 8. So n = 7 adds only the 01 byte, and n = 0, 8 or 16 add
        // a whole eight-byte pattern; either way KeyIndex returns to 0.
        PassphraseHashUpdate(context, pattern, 8 - static_cast<int32_t>(n % 8));
        ASSERT_EQ(context.KeyIndex, 0);
        THashCipherContext cipher;
        // Eight rounds, enciphering; the 256-byte digest is then processed in place as sixteen
        // 16-byte blocks.
        HashCipherSetup(context.Key, cipher, 8, true);
        uint8_t expected[256];
        std::memcpy(expected, context.Digest, 256);
        for (int b = 0; b < 16; ++b) HashCipherBlock(cipher, expected + 16 * b);

        uint8_t digest[300];
        std::memset(digest, 0xEE, sizeof digest);
        PassphraseHash(digest, 300, phrase.data(), static_cast<int32_t>(n));
        EXPECT_EQ(std::memcmp(digest, expected, 256), 0) << n;
        EXPECT_EQ(digest[256], 0xEE);  // beyond 256 bytes nothing is written
        EXPECT_EQ(digest[299], 0xEE);
        // PassphraseKey gives the first 16 bytes of that same enciphered digest.
        EXPECT_EQ(Key16(phrase), std::vector<uint8_t>(expected, expected + 16)) << n;
    }
}

TEST(PassphraseHash, KeysDifferForNearbyPassphrases) {
    // The empty phrase pads to 01 00 00 00 00 00 00 00, while a single zero byte pads to 00 01 00
    // 00 00 00 00 00, so the digests differ.
    EXPECT_NE(Key16(""), Key16(std::string(1, '\0')));
    EXPECT_NE(Key16("abcdefgh"), Key16("abcdefgi"));
    EXPECT_NE(Key16("Q#T55q#vb??[/=]{^,:hzyd7=_/GHX3A0F:0C21"),
              Key16("Q#T55q#vb??[/=]{^,:hzyd7=_/GHX3A0F:0C22"));
    uint8_t key[4] = {9, 9, 9, 9};
    // A zero or negative key length writes nothing and leaves the buffer as it was.
    PassphraseKey(key, 0, "x");
    PassphraseKey(key, -5, "x");
    EXPECT_EQ(key[0], 9);
}

TEST(HashCipher, RoundsAreClampedAndDecipherUndoesEncipher) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        int32_t asked, used;
    } cases[] = {{2, 4}, {4, 4}, {8, 8}, {16, 16}, {20, 16}, {-1, 4}};
    // Requested rounds are clamped to 4..16, and -1 falls to the floor of 4.
    for (const auto& c : cases) {
        THashCipherContext enc, dec;
        HashCipherSetup(key, enc, c.asked, true);
        HashCipherSetup(key, dec, c.asked, false);
        EXPECT_EQ(enc.Rounds, c.used);
        EXPECT_EQ(enc.Encipher, 1);
        EXPECT_EQ(dec.Encipher, 0);
        uint8_t block[16], original[16];
        for (int i = 0; i < 16; ++i) block[i] = original[i] = static_cast<uint8_t>(i * 31);
        HashCipherBlock(enc, block);
        EXPECT_NE(std::memcmp(block, original, 16), 0);
        HashCipherBlock(dec, block);
        EXPECT_EQ(std::memcmp(block, original, 16), 0) << c.asked;
        // Only the pairs in use are reversed.
        for (int i = c.used; i < 16; ++i) EXPECT_EQ(dec.Subkeys[i][0], enc.Subkeys[i][0]);
        // In the deciphering context, the first pair's second word is the second word of the last
        // pair in use, so the used pairs run in reverse order.
        EXPECT_EQ(dec.Subkeys[0][1], enc.Subkeys[c.used - 1][1]);
    }
}

class BlowfishTest : public ::testing::Test {
protected:
    void SetUp() override {
        key = Key16("Q#T55q#vb??[/=]{^,:hzyd7=_/GHX");
        BlowfishSetup(key.data(), *context);
    }
    std::vector<uint8_t> key;
    std::unique_ptr<TBlowfishContext> context = std::make_unique<TBlowfishContext>();
};

// Enciphering a zero block leaves, in each half read least significant byte first, the XOR of all
// even or all odd P words. Deciphering any block XORs the same two masks, so under this key the
// step amounts to a fixed XOR.
TEST_F(BlowfishTest, ZeroBlockGivesTheMasksOfTheOddAndEvenPWords) {
    uint32_t even = 0, odd = 0;
    for (int i = 0; i < 18; i += 2) {
        even ^= context->P[i];
        odd ^= context->P[i + 1];
    }
    uint8_t block[8] = {};
    BlowfishBlock(*context, block, true);
    EXPECT_EQ(LE(block), even);
    EXPECT_EQ(LE(block + 4), odd);
    uint8_t x[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    BlowfishBlock(*context, x, false);
    EXPECT_EQ(LE(x), 0x78563412u ^ even);
    EXPECT_EQ(LE(x + 4), 0xF0DEBC9Au ^ odd);
}

// Because the step is a fixed XOR, any two applications cancel out, whatever the direction flags.
TEST_F(BlowfishTest, BlockIsItsOwnInverseInAnyDirection) {
    for (bool first : {true, false}) {
        for (bool second : {true, false}) {
            uint8_t block[8] = {1, 0x80, 0xFF, 7, 0, 0x55, 0xAA, 3}, original[8];
            std::memcpy(original, block, 8);
            BlowfishBlock(*context, block, first);
            EXPECT_NE(std::memcmp(block, original, 8), 0);
            BlowfishBlock(*context, block, second);
            EXPECT_EQ(std::memcmp(block, original, 8), 0);
        }
    }
}

TEST_F(BlowfishTest, STablesInfluenceNoResult) {
    uint8_t before[8] = {9, 8, 7, 6, 5, 4, 3, 2}, after[8];
    std::memcpy(after, before, 8);
    BlowfishBlock(*context, before, true);
    // Every S entry is rewritten, yet the output stays equal, so the result follows the P words
    // only.
    for (auto& table : context->S)
        for (auto& entry : table) entry = entry * 2654435761u + 1;
    BlowfishBlock(*context, after, true);
    EXPECT_EQ(std::memcmp(before, after, 8), 0);
}

// The schedule XORs big-endian key words into P cyclically, then replaces the P pairs with the
// chained encipherment of a zero block; with the transform a pure XOR this is computed directly.
TEST_F(BlowfishTest, KeyScheduleChainsTheZeroBlockThroughP) {
    uint32_t p[18];
    // Key word i % 4 is read most significant byte first, so the 16 key bytes cycle every four P
    // words.
    for (int i = 0; i < 18; ++i) {
        const uint8_t* k = key.data() + 4 * (i % 4);
        p[i] = PiFractionWords[i] ^ (uint32_t(k[0]) << 24 | k[1] << 16 | k[2] << 8 | k[3]);
    }
    uint32_t l = 0, r = 0;
    // Each pair is replaced with the running XOR chain over the current P, which already holds the
    // pairs replaced before it; this matches the in-place order of the schedule.
    for (int i = 0; i < 18; i += 2) {
        for (int j = 0; j < 18; j += 2) {
            l ^= p[j];
            r ^= p[j + 1];
        }
        p[i] = l;
        p[i + 1] = r;
    }
    for (int i = 0; i < 18; ++i) EXPECT_EQ(context->P[i], p[i]) << i;
    // The S tables continue the same chain.
    uint32_t even = 0, odd = 0;
    for (int j = 0; j < 18; j += 2) {
        even ^= p[j];
        odd ^= p[j + 1];
    }
    // Stepping the chain once more gives (l ^ even, r ^ odd) for the first S pair; the next step
    // XORs even again, so S[0][2] = l ^ even ^ even = l.
    EXPECT_EQ(context->S[0][0], l ^ even);
    EXPECT_EQ(context->S[0][1], r ^ odd);
    EXPECT_EQ(context->S[0][2], l);
}

TEST_F(BlowfishTest, ChainedStepXorsTheChainValue) {
    const uint8_t chain[8] = {0xFF, 1, 2, 3, 4, 5, 6, 0x80};
    uint8_t plain[8] = {'p', 'l', 'a', 'i', 'n', 't', 'x', 't'}, block[8], expected[8];
    std::memcpy(block, plain, 8);
    std::memcpy(expected, plain, 8);
    XorBytes(expected, chain, 8);
    BlowfishBlock(*context, expected, true);
    // The chain block is XORed in before the step, and deciphering with the same chain undoes
    // both; the chain buffer itself is const and stays unchanged.
    BlowfishBlockCbc(*context, chain, block, true);
    EXPECT_EQ(std::memcmp(block, expected, 8), 0);
    BlowfishBlockCbc(*context, chain, block, false);
    EXPECT_EQ(std::memcmp(block, plain, 8), 0);
}

TEST(CipherUtils, XorBytesAndIntMinMax) {
    uint8_t d[7] = {1, 2, 3, 4, 5, 6, 7};
    const uint8_t s[7] = {0xFF, 0, 0xF0, 4, 1, 1, 0x80};
    XorBytes(d, s, 7);
    // Worked bytes: 1 ^ 0xFF = 0xFE, 3 ^ 0xF0 = 0xF3, 4 ^ 4 = 0.
    const uint8_t expected[7] = {0xFE, 2, 0xF3, 0, 4, 7, 0x87};
    EXPECT_EQ(std::memcmp(d, expected, 7), 0);
    EXPECT_EQ(IntMin(-3, 2), -3);
    EXPECT_EQ(IntMax(-3, 2), 2);
    EXPECT_EQ(IntMin(INT32_MIN, INT32_MAX), INT32_MIN);
}

}  // namespace
