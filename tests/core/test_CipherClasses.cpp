/*
 * Checks TBlowfishCipher, the object wrapper over the passphrase key and the Blowfish string and
 * stream routines. A new object starts in ECB mode with a zeroed key. SetPassphrase fills Key
 * through PassphraseKey, and EncryptText then matches BlowfishStringEcb under that key. Changing
 * CipherMode, even through a TSymmetricCipher reference, switches the text routines to the chained
 * form.
 */
#include "core/CipherClasses.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/CipherText.h"
#include "platform/sysutils/Streams.h"

namespace {

TEST(BlowfishCipher, NewObjectHasZeroKeyAndEcbMode) {
    TBlowfishCipher cipher;
    EXPECT_EQ(cipher.CipherMode, cmECB);
    for (uint8_t b : cipher.Key) EXPECT_EQ(b, 0);
    EXPECT_FALSE(cipher.Version().empty());
    cipher.SetVersion("other");
    // SetVersion leaves the reported version unchanged.
    EXPECT_NE(cipher.Version(), "other");
}

TEST(BlowfishCipher, PassphraseKeysTheStringRoutines) {
    TBlowfishCipher cipher;
    cipher.SetPassphrase("frase");
    uint8_t key[16];
    PassphraseKey(key, 16, "frase");
    EXPECT_EQ(std::memcmp(cipher.Key, key, 16), 0);
    std::string value = cipher.EncryptText("texto");
    EXPECT_EQ(value, BlowfishStringEcb("texto", key, true));
    EXPECT_EQ(cipher.DecryptText(value), "texto");

    TSymmetricCipher& base = cipher;
    base.CipherMode = cmCBC;
    std::string chained = base.EncryptText("texto");
    EXPECT_EQ(chained.size(), 24u);  // 16 bytes: one leading block more
    EXPECT_EQ(base.DecryptText(chained), "texto");
}

TEST(BlowfishCipher, StreamsAndSizes) {
    TBlowfishCipher cipher;
    cipher.SetPassphrase("s");
    TMemoryStream plain, encrypted, back;
    plain.WriteBuffer("0123456789", 10);
    plain.SetPosition(0);
    cipher.EncryptStream(plain, encrypted);
    EXPECT_EQ(encrypted.Size(), cipher.CipherSize(10));
    encrypted.SetPosition(0);
    cipher.DecryptStream(encrypted, back);
    EXPECT_EQ(back.Bytes(), "0123456789");
    struct Case {
        uint32_t plain;
        int64_t cipher;
    } cases[] = {{0, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 24}, {0xFFFFFFFFu, 0x100000000}};
    // CipherSize is (n / 8 + 1) * 8 computed in 64 bits: 7 gives 8, 8 gives 16, and 0xFFFFFFFF
    // gives 0x20000000 * 8 = 0x100000000 without wrapping.
    for (const auto& c : cases) EXPECT_EQ(cipher.CipherSize(c.plain), c.cipher) << c.plain;
}

}  // namespace
