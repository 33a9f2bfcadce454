/*
 * Tests TPontraCrypto, which layers passphrase-keyed string encryption, a machine-bound variant
 * and a broker key file over the Blowfish text routines. Fixed encryption uses the passphrase from
 * QVSettings. Machine encryption prefixes the text with a serial read from a machine id file and
 * appends that serial to the passphrase. The key file's first line decrypts to a user id and a
 * secret. WrapPassword, MakeMachineClientKey, RecoverClientKeyHash and UnwrapPassword then use
 * these, in that order, to store and recover the broker password.
 */
#include "core/PontraCrypto.h"

#include <gtest/gtest.h>

#include "QVSettings.h"
#include "core/CipherCore.h"
#include "core/CipherStreams.h"
#include "core/md5.h"
#include "platform/fs/VolumeInfo.h"
#include "platform/sysutils/Streams.h"
#include "support/TestSupport.h"

namespace {

const std::string Fixed = QVSettings::FixedPassphrase;
const std::string MachineMessage =
    "Erro ao descriptografar chave do cliente. Possivelmente a instala\xe7\xe3o do Pontra n\xe3o est\xe1 "
    "na m\xe1quina em que foi originalmente instalada.";

// Gives the uppercase hex of the MD5 of text, the form the password and client key hashes take.
std::string Md5Hex(const std::string& text) {
    TMd5Digest digest;
    Md5OfString(text, digest);
    return Md5DigestToHex(digest);
}

template <typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no exception)";
}

// Every test runs on a machine id of its own, never the computer's.
class PontraCryptoTest : public ::testing::Test {
protected:
    void SetUp() override { SetMachine("3a0f0c21d5e94b7c8e2a6f1b9c4d7e10\n"); }
    // Resetting the path keeps the temporary machine id from reaching other tests.
    void TearDown() override { SetMachineIdPath(""); }
    void SetMachine(const std::string& id) {
        testsupport::WriteFile(dir / "machine-id", id);
        SetMachineIdPath(dir / "machine-id");
    }
    // Points at a file that does not exist, so no serial can be read.
    void NoMachine() { SetMachineIdPath(dir / "missing"); }
    std::string KeyFile(const std::string& content) {
        testsupport::WriteFile(dir / "broker.key", content);
        return dir / "broker.key";
    }

    testsupport::TempDir dir;
    TPontraCrypto crypto;
};

TEST_F(PontraCryptoTest, NewObjectIsEmpty) {
    EXPECT_EQ(crypto.UserId, 0);
    EXPECT_TRUE(crypto.KeySecret.empty() && crypto.BrokerPassword.empty() && crypto.MachineClientKey.empty());
}

TEST_F(PontraCryptoTest, FixedEncryptionRoundTripsEveryLength) {
    std::string text;
    for (int n = 0; n <= 70; ++n) {
        std::string value = crypto.EncryptFixed(text);
        EXPECT_EQ(value, crypto.EncryptWith(text, Fixed));
        // n plain bytes become (n / 8 + 1) * 8 cipher bytes, then Base64: n = 0 gives 12
        // characters, and n = 8 gives 24.
        EXPECT_EQ(value.size(), 4 * (((n / 8 + 1) * 8 + 2) / 3)) << n;
        EXPECT_EQ(crypto.DecryptFixed(value), text) << n;
        text += static_cast<char>(n * 37);  // zero bytes and bytes above 127 included
    }
}

// Values computed by a separate implementation of the format: every installation's stored
// passwords depend on them (built with the default pass phrase).
TEST_F(PontraCryptoTest, StoredValuesOfTheFormat) {
    uint8_t key[16];
    PassphraseKey(key, 16, Fixed);
    std::string hex;
    // Prints the key bytes as uppercase hex, high nibble first.
    for (uint8_t b : key) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    EXPECT_EQ(hex, "7C4EE7E56023F5CA35022D8727519F66");

    struct Case {
        std::string plain, passphrase, stored;
    } cases[] = {
        {"", Fixed, "mJn7Fe6cxO4="},
        {"123", Fixed, "qavIFe6cxO0="},
        {Md5Hex("senha"), Fixed, "3aG/LNvd8d/eqrpT2t33rKmqz1eoqoasrqHLVNyt96+YmfsV7pzE7g=="},
        {"The quick brown fox", "chave de teste", "2MHOzxxWE6/nicmdAlQU7OrG0+9tI3rP"},
    };
    EXPECT_EQ(Md5Hex("senha"), "E8D95A51F3AF4A3B134BF6BB680A213A");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        if (c.passphrase == Fixed) {
            EXPECT_EQ(crypto.EncryptFixed(c.plain), c.stored);
            EXPECT_EQ(crypto.DecryptFixed(c.stored), c.plain);
        }
        EXPECT_EQ(crypto.EncryptWith(c.plain, c.passphrase), c.stored);
        EXPECT_EQ(crypto.DecryptWith(c.stored, c.passphrase), c.plain);
    }
}

TEST_F(PontraCryptoTest, EmptyTextEncryptsToOneBlock) {
    std::string value = crypto.EncryptFixed("");
    EXPECT_EQ(value.size(), 12u);
    EXPECT_EQ(value.back(), '=');
    EXPECT_NE(value[10], '=');
    EXPECT_EQ(crypto.DecryptFixed(value), "");
}

TEST_F(PontraCryptoTest, DecryptionFailuresCarryTheCipherMessages) {
    EXPECT_THROW(crypto.DecryptFixed(""), ECipherException);
    EXPECT_EQ(MessageOf([&] { crypto.DecryptFixed(""); }), "Invalid file format");
    // An appended line break fails in Base64 decoding, before any block is deciphered.
    EXPECT_EQ(MessageOf([&] { crypto.DecryptFixed(crypto.EncryptFixed("x") + "\r\n"); }),
              "Invalid Base64 Character");
}

TEST_F(PontraCryptoTest, WrongPassphraseGivesOtherTextWithoutFailing) {
    std::string value = crypto.EncryptWith("segredo", "one");
    std::string other;
    // The format holds no check value, so a wrong passphrase only gives other bytes.
    EXPECT_NO_THROW(other = crypto.DecryptWith(value, "two"));
    EXPECT_NE(other, "segredo");
}

TEST_F(PontraCryptoTest, SerialTextKeepsFourUpperCaseDigitsEachSide) {
    struct Case {
        const char* id;
        const char* text;
    } cases[] = {
        {"0000000f000000000000000000000000\n", "0000:000F"},
        {"abcdef12deadbeefdeadbeefdeadbeef\n", "ABCD:EF12"},
        {"00010002", "0001:0002"},
        {"ffffffff", "FFFF:FFFF"},
        {"1234567", ""},   // too short
        {"12g45678", ""},  // not hexadecimal
        {"", ""},
    };
    // The serial text takes the first eight hex digits of the machine id, uppercased and split
    // 4:4. Anything after them, such as the newline, is ignored. Fewer than eight digits, a
    // non-hex digit or a missing file give an empty text.
    for (const auto& c : cases) {
        SetMachine(c.id);
        EXPECT_EQ(crypto.MachineSerialText(), c.text) << c.id;
    }
    NoMachine();
    EXPECT_EQ(crypto.MachineSerialText(), "");
}

TEST_F(PontraCryptoTest, MachineEncryptionCarriesTheSerialText) {
    std::string value = crypto.MachineEncrypt("a|b|c");
    // The text is stored as serial + '|' + text and encrypted under the fixed passphrase followed
    // by the serial.
    EXPECT_EQ(value, crypto.EncryptWith("3A0F:0C21|a|b|c", Fixed + "3A0F:0C21"));
    EXPECT_EQ(crypto.MachineDecrypt(value), "a|b|c");
    EXPECT_EQ(crypto.MachineDecrypt(crypto.MachineEncrypt("")), "");
}

TEST_F(PontraCryptoTest, MachineDecryptionFailsOnAnotherMachine) {
    std::string value = crypto.MachineEncrypt("chave");
    SetMachine("3a0f0c22d5e94b7c8e2a6f1b9c4d7e10");
    // Another serial changes the passphrase, so decryption yields a prefix that does not match,
    // and the machine message is raised.
    EXPECT_EQ(MessageOf([&] { crypto.MachineDecrypt(value); }), MachineMessage);
    // A value made under the right pass phrase but with another serial inside is refused too.
    SetMachine("3a0f0c21");
    EXPECT_EQ(
        MessageOf([&] { crypto.MachineDecrypt(crypto.EncryptWith("0000:0000|x", Fixed + "3A0F:0C21")); }),
        MachineMessage);
}

TEST_F(PontraCryptoTest, WithoutSerialOnlyTheFixedPassphraseBinds) {
    NoMachine();
    std::string value = crypto.MachineEncrypt("chave");
    // With an empty serial, the prefix is just '|' and the passphrase is the fixed one alone.
    EXPECT_EQ(value, crypto.EncryptWith("|chave", Fixed));
    EXPECT_EQ(crypto.MachineDecrypt(value), "chave");
    // No "|" at all: the prefix is empty, which matches the empty serial text.
    EXPECT_EQ(crypto.MachineDecrypt(crypto.EncryptFixed("plain")), "plain");
    SetMachine("3a0f0c21");
    // Once a serial exists, both the passphrase and the expected prefix change, so the earlier
    // value is refused.
    EXPECT_EQ(MessageOf([&] { crypto.MachineDecrypt(value); }), MachineMessage);
}

TEST_F(PontraCryptoTest, BrokerKeyFileGivesUserIdAndSecret) {
    std::string line = crypto.EncryptFixed("123|se|cr et");
    // CR LF, LF and a lone CR each end the first line, which is the only line kept.
    for (const char* tail : {"", "\r\nsecond line", "\nsecond", "\rsecond"}) {
        crypto.KeyFileName = KeyFile(line + tail);
        crypto.LoadBrokerKeyFile();
        EXPECT_EQ(crypto.KeyFileLine, line);
        crypto.ParseBrokerKey();
        EXPECT_EQ(crypto.UserId, 123);
        // Only the first '|' splits; the rest, blanks and further bars included, is the secret.
        EXPECT_EQ(crypto.KeySecret, "se|cr et");
    }
    crypto.KeyFileLine = crypto.EncryptFixed("-42|");
    crypto.ParseBrokerKey();
    EXPECT_EQ(crypto.UserId, -42);
    EXPECT_EQ(crypto.KeySecret, "");
}

TEST_F(PontraCryptoTest, BrokerKeyFileFailures) {
    crypto.KeyFileName = KeyFile("");
    // An empty file has no first line and raises the list index error.
    EXPECT_EQ(MessageOf([&] { crypto.LoadBrokerKeyFile(); }), "List index out of bounds (0)");
    crypto.KeyFileName = dir / "none.key";
    EXPECT_THROW(crypto.LoadBrokerKeyFile(), EFOpenError);
    EXPECT_EQ(MessageOf([&] {
                  crypto.LoadBrokerKeyFile();
              }).rfind("Cannot open file \"" + (dir / "none.key") + "\". ", 0),
              0u);
    // A trailing blank is part of the line and breaks the decoding.
    crypto.KeyFileName = KeyFile(crypto.EncryptFixed("1|s") + " \r\n");
    crypto.LoadBrokerKeyFile();
    EXPECT_EQ(MessageOf([&] { crypto.ParseBrokerKey(); }), "Invalid Base64 Character");
    crypto.KeyFileLine = "";
    // An empty line decodes to nothing and fails as too short for a block.
    EXPECT_EQ(MessageOf([&] { crypto.ParseBrokerKey(); }), "Invalid file format");
}

TEST_F(PontraCryptoTest, MalformedBrokerKeyLineKeepsThePreviousValues) {
    crypto.UserId = 9;
    crypto.KeySecret = "old";
    // Each text lacks a bar, has a non-digit or empty id, a '+' sign, a leading blank or a value
    // above INT32_MAX; parsing fails before either field is assigned.
    for (const char* text : {"123", "12a|s", "|s", "+|s", " 12|s", "2147483648|s", "x|s"}) {
        crypto.KeyFileLine = crypto.EncryptFixed(text);
        EXPECT_EQ(MessageOf([&] { crypto.ParseBrokerKey(); }), "Chave QV inv\xe1lida.") << text;
        EXPECT_EQ(crypto.UserId, 9);
        EXPECT_EQ(crypto.KeySecret, "old");
    }
    crypto.KeyFileLine = crypto.EncryptFixed("-2147483648|s");
    crypto.ParseBrokerKey();
    // The lowest int32_t value is still accepted.
    EXPECT_EQ(crypto.UserId, INT32_MIN);
}

TEST_F(PontraCryptoTest, WrapPasswordChecksInOrder) {
    // The checks run in order: the user password first, then a blank-only key secret, then a
    // blank-only client key.
    EXPECT_EQ(MessageOf([&] { crypto.WrapPassword(); }), "Senha do pontra n\xe3o informada.");
    crypto.UserPassword = "pw";
    crypto.KeySecret = " \t";
    EXPECT_EQ(MessageOf([&] { crypto.WrapPassword(); }), "Chave do cliente n\xe3o informada.");
    crypto.KeySecret = "secret";
    crypto.ClientKey = "\r\n";
    EXPECT_EQ(MessageOf([&] { crypto.WrapPassword(); }), "Chave do cliente n\xe3o informada.");
    // A failed wrap assigns neither password.
    EXPECT_TRUE(crypto.BrokerPassword.empty() && crypto.StoredPassword.empty());
    EXPECT_EQ(MessageOf([&] { crypto.MakeMachineClientKey(); }), "Chave do cliente inv\xe1lida.");
    crypto.MachineClientKey = "   ";
    EXPECT_EQ(MessageOf([&] { crypto.RecoverClientKeyHash(); }), "Chave do cliente inv\xe1lida.");
    // With no stored password, the decryption has no block to read.
    EXPECT_EQ(MessageOf([&] { crypto.UnwrapPassword(); }), "Invalid file format");
}

TEST_F(PontraCryptoTest, DualCustodySavedValuesUnwrapOnTheSameMachine) {
    crypto.KeyFileName = KeyFile(crypto.EncryptFixed("77|k\xe9y secret") + "\r\n");
    crypto.LoadBrokerKeyFile();
    crypto.ParseBrokerKey();
    crypto.UserPassword = " senha ";
    crypto.ClientKey = "cliente";
    // The user password is trimmed before hashing, so ' senha ' is hashed as 'senha'.
    crypto.WrapPassword();
    crypto.MakeMachineClientKey();
    EXPECT_EQ(crypto.BrokerPassword, crypto.EncryptWith(Md5Hex("senha"), "k\xe9y secret"));
    // The broker password is encrypted again under the client key hash, and that hash is kept
    // machine-bound in MachineClientKey.
    EXPECT_EQ(crypto.StoredPassword, crypto.EncryptWith(crypto.BrokerPassword, Md5Hex("cliente")));
    EXPECT_EQ(crypto.MachineDecrypt(crypto.MachineClientKey), Md5Hex("cliente"));

    TPontraCrypto reader;
    reader.StoredPassword = crypto.StoredPassword;
    reader.MachineClientKey = crypto.MachineClientKey;
    // A new object needs only the two saved values: the machine decryption recovers the hash,
    // which then unwraps the broker password.
    reader.RecoverClientKeyHash();
    EXPECT_EQ(reader.ClientKeyHash, Md5Hex("cliente"));
    reader.UnwrapPassword();
    EXPECT_EQ(reader.BrokerPassword, crypto.BrokerPassword);

    SetMachine("00000000");
    TPontraCrypto moved;
    moved.MachineClientKey = crypto.MachineClientKey;
    EXPECT_EQ(MessageOf([&] { moved.RecoverClientKeyHash(); }), MachineMessage);
    // On failure, ClientKeyHash is left empty.
    EXPECT_TRUE(moved.ClientKeyHash.empty());
}

}  // namespace
