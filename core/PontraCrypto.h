// Keeps an installation's secrets out of its INI file in the clear: values encrypted under the
// fixed pass phrase, values bound to this machine's volume serial, the broker key file, and the
// dual-custody wrapping of the login password. One object per read, write or save; each
// encryption uses a cipher object of its own. Failures raise Exception with the system's message.
#pragma once

#include <cstdint>
#include <string>

class TPontraCrypto {
public:
    int32_t UserId = 0;            // user ID of the broker key file
    std::string KeyFileName;       // path of the broker key file
    std::string KeySecret;         // what follows the first "|" of the broker key line
    std::string KeyFileLine;       // first line of the broker key file, as read
    std::string UserPassword;      // the user's password, as typed
    std::string ClientKey;         // the client encryption key, as typed
    std::string ClientKeyHash;     // MD5 hex text of the client key, recovered
    std::string BrokerPassword;    // the password value sent at login (dual custody)
    std::string StoredPassword;    // Config/Senha in dual custody
    std::string MachineClientKey;  // Config/Chave

    // The Base64 stored value of the text under the pass phrase; never empty.
    std::string EncryptWith(const std::string& plain, const std::string& passphrase);
    // Raises the decoding and framing failures ("Invalid Base64 Character", "Invalid file
    // format"); a wrong pass phrase yields some other text.
    std::string DecryptWith(const std::string& cipher, const std::string& passphrase);
    std::string EncryptFixed(const std::string& value);
    std::string DecryptFixed(const std::string& value);
    // The volume serial as "XXXX:XXXX" (upper-case hex), empty when it cannot be queried.
    std::string MachineSerialText();
    // Bound to this machine: the serial text travels inside the value and is checked on return.
    std::string MachineEncrypt(const std::string& value);
    std::string MachineDecrypt(const std::string& value);

    void LoadBrokerKeyFile();     // KeyFileLine := first line of KeyFileName
    void ParseBrokerKey();        // UserId, KeySecret from KeyFileLine
    void WrapPassword();          // BrokerPassword, StoredPassword from the typed values
    void MakeMachineClientKey();  // MachineClientKey from ClientKey
    void RecoverClientKeyHash();  // ClientKeyHash from MachineClientKey
    void UnwrapPassword();        // BrokerPassword from StoredPassword and ClientKeyHash
};
