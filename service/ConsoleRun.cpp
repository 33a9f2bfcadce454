/*
 * Runs the worker once from the console: reads and checks the INI file, wires a log writer whose
 * lines are echoed to standard output, starts the worker in console mode and returns its result as
 * the exit code. The objects are released after the worker has been joined, the worker first.
 */
#include "service/ConsoleRun.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "core/QVPontra2Config.h"
#include "platform/sysutils/SysUtils.h"
#include "service/LogFile.h"
#include "service/QVPontra2Thread.h"
#include "service/QVPontraServiceMain.h"

void TLogConsoleHandler::WriteLine(const std::string& line) {
    ConsoleWriteLine(line);
}

std::string ConsoleText(const std::string& text) {
    return text;
}

void ConsoleWriteLine(const std::string& text) {
    std::string line = ConsoleText(text) + "\r\n";
    // Raw bytes with CR LF, flushed at once so each line shows before the next one is produced.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

int RunConsole(const std::string& iniFileName) {
    auto console = std::make_unique<TLogConsoleHandler>();
    auto config = std::make_unique<TQVPontra2Config>();
    config->IniFileName = iniFileName;
    std::string warning;
    try {
        warning = ReadCheckedIniFile(*config);
    } catch (const std::exception& e) {
        ConsoleWriteLine(std::string("Erro: ") + e.what());
        // A configuration that cannot be read ends with errorlevel 2 before any log writer exists,
        // so the message goes only to the console.
        return ErrorlevelConfigError;
    }
    auto logWriter = std::make_unique<TLogFile>();
    TLogConsoleHandler* handler = console.get();
    logWriter->OnLog = [handler](const std::string& line) { handler->WriteLine(line); };
    logWriter->Directory = config->LogDir;
    LogWarning(*logWriter, warning);
    auto thread = std::make_unique<TQVPontra2Thread>(true);
    thread->LogWriter = logWriter.get();
    thread->Config = config.get();
    thread->Mode = rmConsole;
    thread->Resume();
    int result = static_cast<int>(thread->WaitFor());
    // A worker ended by an error (a log it cannot write) has not made its pass.
    if (thread->FatalException()) result = ErrorlevelTransferError;
    // The worker goes first: it holds pointers to config and logWriter, which must outlive its
    // destructor's wait.
    thread.reset();
    config.reset();
    logWriter.reset();
    console.reset();
    return result;
}

void ExitWithErrorlevel(int code, bool wait) {
    ConsoleWriteLine("Exiting with errorlevel: " + IntToStr(code));
    if (wait) {
        ConsoleWriteLine("Aperte ENTER para continuar...");
        std::string line;
        std::getline(std::cin, line);
    }
    std::exit(code);
}
