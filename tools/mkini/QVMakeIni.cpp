// QVMakeIni: writes keys into an installation's INI file for scripts and installers, with the
// passwords stored encrypted as the service reads them.
//   QVMakeIni FILE [--password] [--ftp-password] [--proxy-password] [Section/Key=Value]...
// Each password option takes one line of standard input, in the order the options are given
// (on a terminal after a prompt, without echo), so no secret stands on a command line, in the
// shell's history or in the process list. --password=PLAIN stays for the demo's scripts.
// Every argument is checked and every password read before the file is written, once: a
// failure leaves the file as it was.
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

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

struct TValue {
    std::string section, key, value;
    const TSecretKey* secret;  // value still to be read from standard input; else null
};

// What the file stores for a password (encrypted); plain is wiped.
std::string StoredSecret(const TSecretKey& secret, std::string& plain) {
    TPontraCrypto crypto;
    std::string value = plain;
    if (&secret == &kSecrets[0]) {
        TMd5Digest digest;
        Md5OfString(plain, digest);
        value = Md5DigestToHex(digest);
    }
    std::string stored = crypto.EncryptFixed(value);
    explicit_bzero(plain.data(), plain.size());
    explicit_bzero(value.data(), value.size());
    return stored;
}

const char kNotWindows1252[] = "the password is not UTF-8 text of characters that Windows-1252 holds";

void PrintUsage(std::FILE* to, const char* program) {
    std::fprintf(to,
                 "usage: %s FILE [--password] [--ftp-password] [--proxy-password] [Section/Key=Value]...\n"
                 "  each password option reads one line of standard input, in the order given\n",
                 program);
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr, argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i])) {
            PrintUsage(stdout, argv[0]);
            return 0;
        }
    const auto refuse = [&](const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", argv[0], text.c_str());
        return 2;
    };
    // A file whose name begins with "-" is given as "./-name".
    if (argv[1][0] == '-') return refuse(std::string("unknown option: ") + argv[1]);
    std::vector<TValue> values;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--password=", 0) == 0) {
            std::string plain;
            if (!SecretToAnsi(arg.substr(11), plain))
                return refuse(std::string("--password=: ") + kNotWindows1252);
            values.push_back(
                {kSecrets[0].section, kSecrets[0].key, StoredSecret(kSecrets[0], plain), nullptr});
            continue;
        }
        const TSecretKey* secret = nullptr;
        for (const auto& s : kSecrets)
            if (arg == s.option) secret = &s;
        if (secret) {
            values.push_back({secret->section, secret->key, "", secret});
            continue;
        }
        if (arg[0] == '-') return refuse("unknown option: " + arg);
        // A value is stored as the file's Windows-1252 bytes: a character it lacks is refused, not "?".
        std::string ansi;
        if (!TryUtf8ToAnsi(arg, ansi))
            return refuse("not UTF-8 text of characters that Windows-1252 holds: " + arg);
        const size_t slash = ansi.find('/'), eq = ansi.find('=');
        if (slash == std::string::npos || eq == std::string::npos || slash > eq)
            return refuse("not Section/Key=Value: " + arg);
        const std::string section = ansi.substr(0, slash), key = ansi.substr(slash + 1, eq - slash - 1);
        for (const auto& s : kSecrets)
            if (UpperCase(section) == UpperCase(s.section) && UpperCase(key) == UpperCase(s.key))
                return refuse(std::string(s.section) + "/" + s.key + " is written by " + s.option +
                              ", from standard input");
        values.push_back({section, key, ansi.substr(eq + 1), nullptr});
    }
    // The passwords, in the order of their options, once every argument has passed.
    for (TValue& v : values) {
        if (!v.secret) continue;
        std::string line = ReadSecretLine(v.secret->prompt), plain;
        const bool exact = SecretToAnsi(line, plain);
        const bool empty = line.empty();
        explicit_bzero(line.data(), line.size());
        if (empty) return refuse(std::string(v.secret->option) + ": no password on standard input");
        if (!exact) return refuse(std::string(v.secret->option) + ": " + kNotWindows1252);
        v.value = StoredSecret(*v.secret, plain);
    }
    try {
        TIniFile ini(Utf8ToAnsi(argv[1]));
        ini.BeginUpdate();
        for (const TValue& v : values) ini.WriteString(v.section, v.key, v.value);
        ini.UpdateFile();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], AnsiToUtf8(e.what()).c_str());
        return 1;
    }
    return 0;
}
