/*
 * Implements the pass-phrase hash and the ciphers beneath it. Init, Update and Final must run in
 * that order: Update XORs each byte into a 256-byte digest ring and into the first eight key
 * bytes, which KeyMixing stirs after every eighth byte. Final pads the key to one more mix, builds
 * an eight-round hash cipher from it and enciphers the digest as sixteen 16-byte blocks.
 * BlowfishSetup seeds P and S from the pi word table, XORs in the key and refills both tables with
 * chained block transforms.
 */
#include "core/CipherCore.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/CipherPiWords.h"
#include "core/CipherUtils.h"

namespace {

// The digest starts as the first 256 bytes of pi's fraction: words 0-63, high byte first.
struct DigestStartTable {
    uint8_t Bytes[256];
    // Byte i comes from word i / 4, shifted so the high byte comes first: i = 5 takes word 1
    // shifted right by 16, its second-highest byte.
    constexpr DigestStartTable() : Bytes() {
        for (int i = 0; i < 256; ++i)
            Bytes[i] = static_cast<uint8_t>(PiFractionWords[i / 4] >> (24 - 8 * (i % 4)));
    }
};
constexpr DigestStartTable DigestStart;

constexpr uint32_t ScheduleConstants[4] = {0x55555555, 0xAAAAAAAA, 0x33333333, 0xCCCCCCCC};
// Padding for PassphraseHashFinal, which feeds only its first 8 - KeyIndex bytes.
constexpr uint8_t FinalPattern[8] = {1, 0, 0, 0, 0, 0, 0, 0};

uint32_t LoadLE(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLE(uint8_t* p, uint32_t w) {
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
    p[2] = uint8_t(w >> 16);
    p[3] = uint8_t(w >> 24);
}

// Shared by the key hash and the hash cipher. Step 7 shifts d, not c: stored keys depend on it.
void MixingPass(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    // clang-format off
    a += d; d += a; a ^= a >> 7;
    b += a; a += b; b ^= b << 13;
    c += b; b += c; c ^= c >> 17;
    d += c; c += d; d ^= d << 9;
    a += d; d += a; a ^= a >> 3;
    b += a; a += b; b ^= b << 7;
    c += b; b += c; c ^= d >> 15;
    d += c; c += d; d ^= d << 11;
    // clang-format on
}

// Words are loaded from the end of the key backwards and stored from the front, so the four passes
// also reverse the word order; hash results depend on both orders.
void KeyMixing(uint8_t key[16]) {
    uint32_t a = LoadLE(key + 12), b = LoadLE(key + 8), c = LoadLE(key + 4), d = LoadLE(key);
    for (int i = 0; i < 4; ++i) MixingPass(a, b, c, d);
    StoreLE(key, a);
    StoreLE(key + 4, b);
    StoreLE(key + 8, c);
    StoreLE(key + 12, d);
}

// The eight-word mixing step of the ISAAC generator.
void EightWordMix(uint32_t x[8]) {
    // clang-format off
    x[0] ^= x[1] << 11; x[3] += x[0]; x[1] += x[2];
    x[1] ^= x[2] >> 2;  x[4] += x[1]; x[2] += x[3];
    x[2] ^= x[3] << 8;  x[5] += x[2]; x[3] += x[4];
    x[3] ^= x[4] >> 16; x[6] += x[3]; x[4] += x[5];
    x[4] ^= x[5] << 10; x[7] += x[4]; x[5] += x[6];
    x[5] ^= x[6] >> 4;  x[0] += x[5]; x[6] += x[7];
    x[6] ^= x[7] << 8;  x[1] += x[6]; x[7] += x[0];
    x[7] ^= x[0] >> 9;  x[2] += x[7]; x[0] += x[1];
    // clang-format on
}

// S[0] takes byte 3, the high byte of the half as LoadLE reads it, down to S[3] with the low byte.
uint32_t F(const TBlowfishContext& c, const uint8_t* e) {
    return ((c.S[0][e[3]] + c.S[1][e[2]]) ^ c.S[2][e[1]]) + c.S[3][e[0]];
}

}  // namespace

void PassphraseKey(uint8_t* key, int32_t keySize, const std::string& passphrase) {
    PassphraseHash(key, keySize, passphrase.data(), static_cast<int32_t>(passphrase.size()));
}

void PassphraseHash(uint8_t* digest, int32_t digestSize, const void* data, int32_t length) {
    TPassphraseHashContext context;
    PassphraseHashInit(context);
    PassphraseHashUpdate(context, data, length);
    PassphraseHashFinal(context, digest, digestSize);
}

void PassphraseHashInit(TPassphraseHashContext& context) {
    context.DigestIndex = 0;
    std::memcpy(context.Digest, DigestStart.Bytes, sizeof context.Digest);
    context.KeyIndex = 0;
    std::memset(context.Key, 0x55, sizeof context.Key);
}

void PassphraseHashUpdate(TPassphraseHashContext& context, const void* data, int32_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (int32_t i = 0; i < count; ++i) {
        context.Digest[context.DigestIndex] ^= p[i];
        // The digest is a ring: input past 256 bytes XORs over earlier bytes, so bytes 0 and 256
        // both land in Digest[0].
        context.DigestIndex = (context.DigestIndex + 1) % 256;
        // Only Key[0] to Key[7] take input; bytes 8 to 15 change only through KeyMixing.
        context.Key[context.KeyIndex] ^= p[i];
        if (++context.KeyIndex == 8) {
            KeyMixing(context.Key);
            context.KeyIndex = 0;
        }
    }
}

void PassphraseHashFinal(TPassphraseHashContext& context, uint8_t* digest, int32_t digestSize) {
    // Brings KeyIndex to 8 so the key is mixed once more: at index 3 five pattern bytes go in, at
    // index 0 all eight. The padding also enters the digest.
    PassphraseHashUpdate(context, FinalPattern, 8 - context.KeyIndex);
    THashCipherContext cipher;
    HashCipherSetup(context.Key, cipher, 8, true);
    uint8_t enciphered[256];
    std::memcpy(enciphered, context.Digest, sizeof enciphered);
    for (int block = 0; block < 16; ++block) HashCipherBlock(cipher, enciphered + 16 * block);
    // A zero or negative size writes nothing; beyond 256 the rest of the caller's buffer is left
    // alone.
    int32_t n = IntMin(digestSize, 256);
    if (n > 0) std::memcpy(digest, enciphered, static_cast<size_t>(n));
}

void HashCipherSetup(const uint8_t key[16], THashCipherContext& context, int32_t rounds, bool encipher) {
    context.Encipher = encipher ? 1 : 0;
    // Clamped to 4..16: a request of 2 runs 4 rounds, one of 20 runs 16.
    context.Rounds = IntMax(4, IntMin(16, rounds));
    for (int g = 0; g < 4; ++g) {
        uint32_t c = ScheduleConstants[g];
        uint32_t x[8] = {LoadLE(key), c, LoadLE(key + 4), c, LoadLE(key + 8), c, LoadLE(key + 12), c};
        for (int i = 0; i < 8; ++i) EightWordMix(x);
        for (int k = 0; k < 4; ++k) {
            // Each group yields four pairs, so all 16 pairs are filled whatever Rounds is.
            context.Subkeys[4 * g + k][0] = x[2 * k];
            context.Subkeys[4 * g + k][1] = x[2 * k + 1];
        }
    }
    if (!encipher) {
        // Only the first Rounds pairs are reversed: with 8 rounds pair 0 trades with pair 7, and
        // pairs 8 to 15 stay unused.
        for (int i = 0, j = context.Rounds - 1; i < j; ++i, --j) {
            std::swap(context.Subkeys[i][0], context.Subkeys[j][0]);
            std::swap(context.Subkeys[i][1], context.Subkeys[j][1]);
        }
    }
}

void HashCipherBlock(const THashCipherContext& context, uint8_t block[16]) {
    uint32_t x0 = LoadLE(block), x1 = LoadLE(block + 4), y0 = LoadLE(block + 8), y1 = LoadLE(block + 12);
    for (int i = 0; i < context.Rounds; ++i) {
        uint32_t a = x0, b = context.Subkeys[i][0], c = x1, d = context.Subkeys[i][1];
        MixingPass(a, b, c, d);
        std::swap(a, c);
        std::swap(b, d);
        MixingPass(a, b, c, d);
        // A Feistel round: the x half, mixed with the round's subkeys, is XORed into y, and the
        // halves trade places.
        uint32_t nx0 = y0 ^ a ^ b, nx1 = y1 ^ c ^ d;
        y0 = x0;
        y1 = x1;
        x0 = nx0;
        x1 = nx1;
    }
    // Storing y before x undoes the last trade, so running the reversed schedule over the output
    // walks the rounds back to the input.
    StoreLE(block, y0);
    StoreLE(block + 4, y1);
    StoreLE(block + 8, x0);
    StoreLE(block + 12, x1);
}

void BlowfishSetup(const uint8_t key[16], TBlowfishContext& context) {
    std::memcpy(context.P, PiFractionWords, sizeof context.P);
    std::memcpy(context.S, PiFractionWords + 18, sizeof context.S);
    for (int i = 0; i < 18; ++i) {
        // Key words repeat every four entries: P[4], P[8], P[12] and P[16] take the same bytes as
        // P[0].
        const uint8_t* k = key + 4 * (i % 4);
        context.P[i] ^= uint32_t(k[0]) << 24 | uint32_t(k[1]) << 16 | uint32_t(k[2]) << 8 | uint32_t(k[3]);
    }
    // The block is never reset, so each call enciphers the previous result with the tables as
    // changed so far: 9 calls refill P and 512 refill S.
    uint8_t block[8] = {};
    for (int i = 0; i < 18; i += 2) {
        BlowfishBlock(context, block, true);
        context.P[i] = LoadLE(block);
        context.P[i + 1] = LoadLE(block + 4);
    }
    for (auto& table : context.S) {
        for (int j = 0; j < 256; j += 2) {
            BlowfishBlock(context, block, true);
            table[j] = LoadLE(block);
            table[j + 1] = LoadLE(block + 4);
        }
    }
}

void BlowfishBlock(const TBlowfishContext& context, uint8_t block[8], bool encipher) {
    const uint32_t* p = context.P;
    uint32_t l = LoadLE(block), r = LoadLE(block + 4);
    // Every round takes its F value from the block as it came in.
    uint32_t fl = F(context, block), fr = F(context, block + 4);
    if (encipher) {
        l ^= p[0];
        for (int i = 1; i <= 15; i += 2) {
            r ^= p[i] ^ fl;
            l ^= p[i + 1] ^ fr;
        }
        r ^= p[17];
    } else {
        r ^= p[17];
        for (int i = 16; i >= 2; i -= 2) {
            l ^= p[i] ^ fr;
            r ^= p[i - 1] ^ fl;
        }
        l ^= p[0];
    }
    StoreLE(block, l);
    StoreLE(block + 4, r);
}

// Enciphering XORs the chain in before the transform, deciphering after it; the chain itself is
// not changed here.
void BlowfishBlockCbc(const TBlowfishContext& context, const uint8_t chain[8], uint8_t block[8],
                      bool encipher) {
    if (encipher) XorBytes(block, chain, 8);
    BlowfishBlock(context, block, encipher);
    if (!encipher) XorBytes(block, chain, 8);
}

void XorBytes(void* destination, const void* source, size_t count) {
    uint8_t* d = static_cast<uint8_t*>(destination);
    const uint8_t* s = static_cast<const uint8_t*>(source);
    for (size_t i = 0; i < count; ++i) d[i] ^= s[i];
}

void RandomKeyBytes(uint8_t* buffer, size_t count) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Reseeds the shared generator on every call from the microsecond count, truncated to
    // unsigned, so the bytes follow from that count alone.
    std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(std::rand() % 256);
}

std::string TCipherComponent::Version() const {
    return "QVPontra2 cipher 1.0";
}
