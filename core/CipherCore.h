// The primitives under every stored secret: the pass-phrase key hash with its own 16-byte hash
// cipher, and the 8-byte block transform. The block transform carries Blowfish's name and tables
// but not its behaviour (little-endian halves, F values taken from the entry block, no final
// swap): stored values depend on exactly this, so none of it may be "fixed".
// Plain functions over records the caller owns: no state between calls, no allocation, no throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct TPassphraseHashContext {
    int32_t DigestIndex;  // 0..255: where the next input byte goes in Digest
    uint8_t Digest[256];
    int32_t KeyIndex;  // 0..7: where the next input byte goes in Key
    uint8_t Key[16];   // also four little-endian words W0..W3
};

struct THashCipherContext {
    uint8_t Encipher;  // 1 to encipher, 0 to decipher (the block routine does not read it)
    int32_t Rounds;    // 4..16
    uint32_t Subkeys[16][2];
};

struct TBlowfishContext {
    uint32_t P[18];
    uint32_t S[4][256];
};

// key := the first min(keySize, 256) bytes of PassphraseHash over the pass phrase's bytes.
void PassphraseKey(uint8_t* key, int32_t keySize, const std::string& passphrase);
void PassphraseHash(uint8_t* digest, int32_t digestSize, const void* data, int32_t length);
void PassphraseHashInit(TPassphraseHashContext& context);
void PassphraseHashUpdate(TPassphraseHashContext& context, const void* data, int32_t count);
// Pads the context and writes min(digestSize, 256) bytes of its enciphered digest.
void PassphraseHashFinal(TPassphraseHashContext& context, uint8_t* digest, int32_t digestSize);

void HashCipherSetup(const uint8_t key[16], THashCipherContext& context, int32_t rounds, bool encipher);
void HashCipherBlock(const THashCipherContext& context, uint8_t block[16]);

void BlowfishSetup(const uint8_t key[16], TBlowfishContext& context);
// Self-inverse: both directions give the same result.
void BlowfishBlock(const TBlowfishContext& context, uint8_t block[8], bool encipher);
// One chained step; the caller keeps and advances the chain value.
void BlowfishBlockCbc(const TBlowfishContext& context, const uint8_t chain[8], uint8_t block[8],
                      bool encipher);

void XorBytes(void* destination, const void* source, size_t count);
// Pseudo-random bytes from the run time's generator, seeded from the clock.
void RandomKeyBytes(uint8_t* buffer, size_t count);

// The base classes of the cipher components.
class TCipherBase {
public:
    virtual ~TCipherBase() = default;
};

class TCipherComponent : public TCipherBase {
public:
    // The fixed version text of the cipher units; setting it does nothing.
    std::string Version() const;
    void SetVersion(const std::string&) {}
};
