// The cipher classes through which the secret protection encrypts and decrypts one text:
// create a TBlowfishCipher, SetPassphrase, EncryptText or DecryptText, free it.
#pragma once

#include <cstdint>
#include <string>

#include "core/CipherCore.h"
#include "platform/sysutils/Streams.h"

enum TCipherMode : uint8_t {
    cmECB = 0,  // blocks enciphered one by one
    cmCBC = 1,  // chained blocks
};

class TCipher : public TCipherComponent {
public:
    TCipher() = default;
    ~TCipher() override = default;
    virtual void DecryptFile(const std::string& inputName, const std::string& outputName) = 0;
    virtual void DecryptStream(TStream& input, TStream& output) = 0;
    virtual std::string DecryptString(const std::string& text) = 0;
    virtual void EncryptFile(const std::string& inputName, const std::string& outputName) = 0;
    virtual void EncryptStream(TStream& input, TStream& output) = 0;
    virtual std::string EncryptString(const std::string& text) = 0;
    // Cipher bytes for a plain size: (n div 8 + 1) * 8.
    virtual int64_t CipherSize(uint32_t plainSize) = 0;

    std::string DecryptText(const std::string& text) { return DecryptString(text); }
    std::string EncryptText(const std::string& text) { return EncryptString(text); }
};

class TSymmetricCipher : public TCipher {
public:
    TCipherMode CipherMode = cmECB;

    virtual void GenerateKey(const std::string& passphrase) = 0;
    virtual void RandomizeKey() = 0;
    void SetPassphrase(const std::string& passphrase) { GenerateKey(passphrase); }
};

class TBlowfishCipher : public TSymmetricCipher {
public:
    uint8_t Key[16] = {};

    void DecryptFile(const std::string& inputName, const std::string& outputName) override;
    void DecryptStream(TStream& input, TStream& output) override;
    std::string DecryptString(const std::string& text) override;
    void EncryptFile(const std::string& inputName, const std::string& outputName) override;
    void EncryptStream(TStream& input, TStream& output) override;
    std::string EncryptString(const std::string& text) override;
    int64_t CipherSize(uint32_t plainSize) override;
    // Key := the 16-byte pass-phrase key hash of the pass phrase.
    void GenerateKey(const std::string& passphrase) override;
    void RandomizeKey() override;
};
