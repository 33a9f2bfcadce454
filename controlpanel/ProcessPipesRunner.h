// Runs one child program to its end with its standard input, output and error on pipes, polling
// it every 100 ms, collecting what it writes and ending it after a number of polls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/Process.h"

// The pipes of one run: standard input, output and error.
struct TPipeSet {
    TPipe StdIn;
    TPipe StdOut;
    TPipe StdErr;
};

class TProcessRunner {
public:
    TProcessRunner() = default;
    virtual ~TProcessRunner() = default;

    std::string FileName;                    // the program, taken whole even with blanks
    std::string Parameters;                  // its arguments, split as a Windows command line
    std::string WorkingDirectory;            // empty: the runner's own
    std::string InputText;                   // written after the start, followed by the byte 26
    int ShowWindow = 0;                      // show state; used only with Environment (no effect on Linux)
    const TLogonToken* UserToken = nullptr;  // the child's account; not owned
    const std::vector<std::string>* Environment = nullptr;  // the child's whole environment; not owned
    uint32_t ExitCode = 0;                                  // of the last child that ended by itself
    int32_t PollCount = 0;         // output-handler calls so far; Execute does not reset it
    int32_t MaxPolls = 250;        // 0 or less: no limit
    std::function<void()> OnIdle;  // at the start of every output-handler call
    std::string StdOutText;
    std::string StdErrText;

    // Runs the child to its end: its exit code (128 + the signal's number for a child ended by a
    // signal), or -1 when the pipes could not be made or the child was ended at the poll limit. Raises
    // Exception "Erro ao executar processo: " + the system's error when the child cannot be started, EOSError
    // on other system failures. Handles and pipes are closed whatever happens; the output collected so far
    // stays.
    int32_t Execute();

    // The entries, trimmed, blank ones left out, each followed by a zero byte, then one more
    // zero byte; a list without entries gives two zero bytes.
    static std::string BuildEnvironmentBlock(const std::vector<std::string>& list);

protected:
    // Called at every poll with the chunks read from standard output and standard error (either may
    // be empty). What it puts into inputToSend is written to the child's standard input; setting
    // terminate ends the child. After the child's end it is called once more, with terminate set,
    // and then neither has an effect.
    virtual void DoOutput(const std::string& output, const std::string& error, std::string& inputToSend,
                          bool& terminate, const TProcessInformation& process);

private:
    static bool CreateInheritablePipe(TPipe& pipe);
    static bool CreatePipes(TPipeSet& pipes);
    static void ClosePipes(TPipeSet& pipes);
    static void StartProcess(const std::string& fileName, const std::string& parameters,
                             const std::string& workingDirectory, int showWindow, const TLogonToken* token,
                             const TPipeSet& pipes, const std::string* environmentBlock,
                             TChildProcess& child);
    static void WriteInput(const TPipeSet& pipes, const std::string& text);
    static std::string ReadStdOut(const TPipeSet& pipes);
    static std::string ReadStdErr(const TPipeSet& pipes);
};
