/*
 * Each file, stream and string call goes to the Blowfish routine for CBC or ECB, whichever
 * CipherMode names at the time of the call, with the 16-byte Key and a last flag: true to encrypt,
 * false to decrypt. GenerateKey and RandomizeKey fill Key, which every later call reads.
 */
#include "core/CipherClasses.h"

#include "core/CipherStreams.h"
#include "core/CipherText.h"

void TBlowfishCipher::DecryptFile(const std::string& inputName, const std::string& outputName) {
    (CipherMode == cmCBC ? BlowfishFileCbc : BlowfishFileEcb)(inputName, outputName, Key, false);
}

void TBlowfishCipher::DecryptStream(TStream& input, TStream& output) {
    (CipherMode == cmCBC ? BlowfishStreamCbc : BlowfishStreamEcb)(input, output, Key, false);
}

std::string TBlowfishCipher::DecryptString(const std::string& text) {
    return (CipherMode == cmCBC ? BlowfishStringCbc : BlowfishStringEcb)(text, Key, false);
}

void TBlowfishCipher::EncryptFile(const std::string& inputName, const std::string& outputName) {
    (CipherMode == cmCBC ? BlowfishFileCbc : BlowfishFileEcb)(inputName, outputName, Key, true);
}

void TBlowfishCipher::EncryptStream(TStream& input, TStream& output) {
    (CipherMode == cmCBC ? BlowfishStreamCbc : BlowfishStreamEcb)(input, output, Key, true);
}

std::string TBlowfishCipher::EncryptString(const std::string& text) {
    return (CipherMode == cmCBC ? BlowfishStringCbc : BlowfishStringEcb)(text, Key, true);
}

int64_t TBlowfishCipher::CipherSize(uint32_t plainSize) {
    // The result is always one block more than the whole blocks: 8 gives (1+1)*8 = 16, 7 gives 8,
    // and 0 gives 8. int64 holds 4294967296 for the largest size.
    return (int64_t(plainSize / 8) + 1) * 8;
}

void TBlowfishCipher::GenerateKey(const std::string& passphrase) {
    PassphraseKey(Key, sizeof Key, passphrase);
}

void TBlowfishCipher::RandomizeKey() {
    RandomKeyBytes(Key, sizeof Key);
}
