// QVMakeIni: writes keys into an installation's INI file for scripts (demo, benchmark), with
// the password stored as the service reads it.
//   QVMakeIni FILE [--password=PLAIN] [Section/Key=Value]...
#include <cstdio>
#include <string>

#include "core/PontraCrypto.h"
#include "core/md5.h"
#include "platform/ansi/Ansi.h"
#include "platform/inifile/IniFile.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--password=PLAIN] [Section/Key=Value]...\n", argv[0]);
        return 2;
    }
    try {
        TIniFile ini(Utf8ToAnsi(argv[1]));
        for (int i = 2; i < argc; ++i) {
            const std::string arg = Utf8ToAnsi(argv[i]);
            if (arg.rfind("--password=", 0) == 0) {
                TMd5Digest digest;
                Md5OfString(arg.substr(11), digest);
                TPontraCrypto crypto;
                ini.WriteString("Config", "Senha", crypto.EncryptFixed(Md5DigestToHex(digest)));
                continue;
            }
            const size_t slash = arg.find('/'), eq = arg.find('=');
            if (slash == std::string::npos || eq == std::string::npos || slash > eq) {
                std::fprintf(stderr, "%s: not Section/Key=Value: %s\n", argv[0], argv[i]);
                return 2;
            }
            ini.WriteString(arg.substr(0, slash), arg.substr(slash + 1, eq - slash - 1), arg.substr(eq + 1));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], AnsiToUtf8(e.what()).c_str());
        return 1;
    }
    return 0;
}
