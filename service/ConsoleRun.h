// The service program's console run: one pass of the worker with every log line printed,
// ending with the errorlevel as the exit code.
#pragma once

#include <string>
#include <vector>

constexpr int ErrorlevelOk = 0;
constexpr int ErrorlevelTransferError = 1;
constexpr int ErrorlevelConfigError = 2;

// Prints each formatted log line on standard output.
class TLogConsoleHandler {
public:
    void WriteLine(const std::string& line);
};

// The text that goes to the console: Windows-1252 bytes, unchanged.
std::string ConsoleText(const std::string& text);
// Writes one console line ended by CR LF.
void ConsoleWriteLine(const std::string& text);

// Runs the console pass with the INI file iniFileName (empty: the default rule).
int RunConsole(const std::string& iniFileName = std::string());
// Prints the exit lines (and waits for Enter with "WAIT"), then ends the process.
[[noreturn]] void ExitWithErrorlevel(int code, bool wait);
