// QVMakeIni: writes keys into an installation's INI file for scripts and installers, with the
// passwords stored encrypted as the service reads them.
//   QVMakeIni FILE [--password] [--ftp-password] [--proxy-password] [Section/Key=Value]...
// Each password option takes one line of standard input, in the order the options are given
// (on a terminal after a prompt, without echo), so no secret stands on a command line, in the
// shell's history or in the process list. --password=PLAIN stays for the demo's scripts.
#include <string.h>

#include <cstdio>
#include <string>

#include "core/PontraCrypto.h"
#include "core/md5.h"
#include "platform/ansi/Ansi.h"
#include "platform/inifile/IniFile.h"
#include "platform/sysutils/SecretInput.h"
#include "platform/sysutils/SysUtils.h"

namespace {

struct TSecretKey {
    const char* option;
    const char* section;
    const char* key;
    const char* prompt;
};

// Config/Senha holds the MD5 hex text of the broker password; the others the password itself.
const TSecretKey kSecrets[] = {
    {"--password", "Config", "Senha", "Broker password: "},
    {"--ftp-password", "Ftp", "FtpPassword", "FTP password: "},
    {"--proxy-password", "Proxy", "Password", "Proxy password: "},
};

void WriteSecret(TIniFile& ini, const TSecretKey& secret, std::string plain) {
    TPontraCrypto crypto;
    std::string value = plain;
    if (&secret == &kSecrets[0]) {
        TMd5Digest digest;
        Md5OfString(plain, digest);
        value = Md5DigestToHex(digest);
    }
    ini.WriteString(secret.section, secret.key, crypto.EncryptFixed(value));
    explicit_bzero(plain.data(), plain.size());
    explicit_bzero(value.data(), value.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s FILE [--password] [--ftp-password] [--proxy-password] [Section/Key=Value]...\n"
            "  each password option reads one line of standard input, in the order given\n",
            argv[0]);
        return 2;
    }
    try {
        TIniFile ini(Utf8ToAnsi(argv[1]));
        for (int i = 2; i < argc; ++i) {
            const std::string arg = Utf8ToAnsi(argv[i]);
            if (arg.rfind("--password=", 0) == 0) {
                WriteSecret(ini, kSecrets[0], arg.substr(11));
                continue;
            }
            const TSecretKey* secret = nullptr;
            for (const auto& s : kSecrets)
                if (arg == s.option) secret = &s;
            if (secret) {
                std::string line = ReadSecretLine(secret->prompt);
                if (line.empty()) {
                    std::fprintf(stderr, "%s: %s: no password on standard input\n", argv[0], secret->option);
                    return 2;
                }
                WriteSecret(ini, *secret, Utf8ToAnsi(line));
                explicit_bzero(line.data(), line.size());
                continue;
            }
            const size_t slash = arg.find('/'), eq = arg.find('=');
            if (slash == std::string::npos || eq == std::string::npos || slash > eq) {
                std::fprintf(stderr, "%s: not Section/Key=Value: %s\n", argv[0], argv[i]);
                return 2;
            }
            const std::string section = arg.substr(0, slash), key = arg.substr(slash + 1, eq - slash - 1);
            for (const auto& s : kSecrets)
                if (UpperCase(section) == UpperCase(s.section) && UpperCase(key) == UpperCase(s.key)) {
                    std::fprintf(stderr, "%s: %s/%s is written by %s, from standard input\n", argv[0],
                                 s.section, s.key, s.option);
                    return 2;
                }
            ini.WriteString(section, key, arg.substr(eq + 1));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], AnsiToUtf8(e.what()).c_str());
        return 1;
    }
    return 0;
}
