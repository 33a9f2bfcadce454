/*
 * Implements TPontraCrypto on a fresh ECB-mode TBlowfishCipher per call. Fixed values use
 * QVSettings::FixedPassphrase; machine values append the volume serial text to it and also prefix
 * it, with a "|", to the plain text for checking on return. Password wrapping nests the MD5 hex of
 * the password under the key secret inside an encryption under the MD5 hex of the client key. The
 * fields carry results between calls, so LoadBrokerKeyFile must precede ParseBrokerKey and
 * RecoverClientKeyHash must precede UnwrapPassword.
 */
#include "core/PontraCrypto.h"

#include <cstdio>
#include <memory>

#include "QVSettings.h"
#include "core/CipherClasses.h"
#include "core/md5.h"
#include "platform/fs/VolumeInfo.h"
#include "platform/sysutils/Streams.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// Whitespace alone counts as blank.
bool IsBlank(const std::string& text) {
    return Trim(text).empty();
}

// Decimal digits with an optional sign, in the 32-bit range.
bool ReadUserId(const std::string& text, int32_t& value) {
    // A lone sign or empty text fails at the next check.
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Stops past 2147483648, the magnitude of INT32_MIN, so v never overflows: "-2147483648"
        // passes, "2147483648" fails below.
        if (v > int64_t(INT32_MAX) + 1) return false;
    }
    if (text[0] == '-') v = -v;
    if (v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The first line of a text file, as the class library's string list reads it: lines end at CR,
// LF or CR LF, and the text ends at its first zero byte.
std::string FirstLineOf(const std::string& fileName) {
    TFileStream file(fileName, TFileOpen::ReadDenyWrite);
    std::string text(static_cast<size_t>(file.Size()), '\0');
    text.resize(file.Read(text.data(), text.size()));
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    // An empty file, or one starting with a zero byte, raises the list's out-of-bounds message.
    if (text.empty()) throw Exception("List index out of bounds (0)");
    // With no line break the whole text is the line.
    return text.substr(0, text.find_first_of("\r\n"));
}

}  // namespace

std::string TPontraCrypto::EncryptWith(const std::string& plain, const std::string& passphrase) {
    auto cipher = std::make_unique<TBlowfishCipher>();
    cipher->CipherMode = cmECB;
    cipher->SetPassphrase(passphrase);
    return cipher->EncryptText(plain);
}

std::string TPontraCrypto::DecryptWith(const std::string& cipher, const std::string& passphrase) {
    auto blowfish = std::make_unique<TBlowfishCipher>();
    blowfish->CipherMode = cmECB;
    blowfish->SetPassphrase(passphrase);
    return blowfish->DecryptText(cipher);
}

std::string TPontraCrypto::EncryptFixed(const std::string& value) {
    return EncryptWith(value, QVSettings::FixedPassphrase);
}

std::string TPontraCrypto::DecryptFixed(const std::string& value) {
    return DecryptWith(value, QVSettings::FixedPassphrase);
}

std::string TPontraCrypto::MachineSerialText() {
    uint32_t serial = 0;
    if (!GetSystemVolumeSerial(serial)) return "";
    char text[16];
    // Serial 0x1A2B3C4D gives "1A2B:3C4D".
    std::snprintf(text, sizeof text, "%.4X:%.4X", serial >> 16, serial & 0xFFFF);
    return text;
}

std::string TPontraCrypto::MachineEncrypt(const std::string& value) {
    // Each MachineSerialText call queries the serial again, once for the pass phrase and once for
    // the prefix.
    std::string passphrase = QVSettings::FixedPassphrase + MachineSerialText();
    return EncryptWith(MachineSerialText() + "|" + value, passphrase);
}

std::string TPontraCrypto::MachineDecrypt(const std::string& value) {
    std::string passphrase = QVSettings::FixedPassphrase + MachineSerialText();
    std::string text = DecryptWith(value, passphrase);
    size_t bar = text.find('|');
    // Text without "|" has an empty prefix, which passes only when the serial text is also empty;
    // the whole text is then returned.
    std::string prefix = bar == std::string::npos ? std::string() : text.substr(0, bar);
    // A wrong serial raises nothing in DecryptWith, so this comparison is what detects another
    // machine.
    if (prefix != MachineSerialText())
        throw Exception(
            "Erro ao descriptografar chave do cliente. Possivelmente a instala\xe7\xe3o do Pontra n\xe3o "
            "est\xe1 na m\xe1quina em que foi originalmente instalada.");
    return bar == std::string::npos ? text : text.substr(bar + 1);
}

void TPontraCrypto::LoadBrokerKeyFile() {
    KeyFileLine = FirstLineOf(KeyFileName);
}

void TPontraCrypto::ParseBrokerKey() {
    std::string text = DecryptFixed(KeyFileLine);
    size_t bar = text.find('|');
    int32_t id = 0;
    // The secret is everything after the first "|" and may itself hold more.
    if (bar == std::string::npos || !ReadUserId(text.substr(0, bar), id))
        throw Exception("Chave QV inv\xe1lida.");
    UserId = id;
    KeySecret = text.substr(bar + 1);
}

void TPontraCrypto::WrapPassword() {
    if (IsBlank(UserPassword)) throw Exception("Senha do pontra n\xe3o informada.");
    if (IsBlank(KeySecret)) throw Exception("Chave do cliente n\xe3o informada.");
    if (IsBlank(ClientKey)) throw Exception("Chave do cliente n\xe3o informada.");
    // Password and client key are trimmed before hashing; the key secret is trimmed as pass
    // phrase.
    std::string p = Md5HexText(Trim(UserPassword));
    std::string k = Md5HexText(Trim(ClientKey));
    BrokerPassword = EncryptWith(p, Trim(KeySecret));
    StoredPassword = EncryptWith(BrokerPassword, k);
}

void TPontraCrypto::MakeMachineClientKey() {
    if (IsBlank(ClientKey)) throw Exception("Chave do cliente inv\xe1lida.");
    // ClientKey is hashed as typed here, untrimmed, unlike in WrapPassword.
    MachineClientKey = MachineEncrypt(Md5HexText(ClientKey));
}

void TPontraCrypto::RecoverClientKeyHash() {
    if (IsBlank(MachineClientKey)) throw Exception("Chave do cliente inv\xe1lida.");
    ClientKeyHash = MachineDecrypt(MachineClientKey);
}

void TPontraCrypto::UnwrapPassword() {
    // Removes the outer layer only; BrokerPassword stays encrypted under the key secret, as
    // WrapPassword made it.
    BrokerPassword = DecryptWith(StoredPassword, ClientKeyHash);
}
