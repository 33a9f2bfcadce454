// A service installation in a temporary folder, for end-to-end runs of the real program: the
// service program copied in (it reads the INI file beside itself), its folders and its INI file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/QVPontra2Config.h"
#include "support/TestSupport.h"

namespace testsupport {

struct ConsoleResult {
    int exitCode = -1;
    std::string output;                      // standard output as the program wrote it (CR LF lines)
    std::vector<std::string> Lines() const;  // split at CR LF
};

class Installation {
public:
    // Folders Saida/, Entrada/, Erros/, Log/ and a configuration for brokerUrl: login "usuario",
    // password "segredo", compression and routing off, one minute, the built-in client.
    explicit Installation(const std::string& brokerUrl);

    TQVPontra2Config Config;  // written by WriteIni; Interval in minutes
    std::string Dir() const { return dir_.Path(); }
    std::string OutputDir() const { return dir_ / "Saida/"; }
    std::string InputDir() const { return dir_ / "Entrada/"; }
    std::string ErrorDir() const { return dir_ / "Erros/"; }
    std::string LogDir() const { return dir_ / "Log/"; }
    std::string IniFile() const { return dir_ / "QVPontra2Service.ini"; }
    std::string Program() const { return dir_ / "QVPontra2Service"; }

    void SetPassword(const std::string& password);  // PasswordHash := md5hex(password)
    void WriteIni();
    // Runs the program with the arguments and extra environment ("NAME=value"), stdin empty.
    ConsoleResult Run(const std::vector<std::string>& args = {"/CONSOLE"},
                      const std::vector<std::string>& env = {}) const;
    // A console run left running, its output dropped: its process id, for the test to wait for
    // or kill.
    int StartConsole() const;

private:
    TempDir dir_;
};

}  // namespace testsupport
