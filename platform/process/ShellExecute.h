// Shell start of a program: started without waiting for it, its parameters split as a Windows
// command line. Its standard input receives the input given and then its end, its standard output
// goes to /dev/null, and its standard error is kept, so that a caller can show what the program
// reported once it has ended (the Linux form of the message boxes a Windows program shows itself).
// Texts are Windows-1252.
#pragma once

#include <string>

#include "platform/process/Process.h"

class TShellProcess {
public:
    TShellProcess() = default;
    ~TShellProcess();
    TShellProcess(const TShellProcess&) = delete;
    TShellProcess& operator=(const TShellProcess&) = delete;

    // Starts fileName with parameters; input (at most a pipe's buffer: a password, a line) is
    // written before this returns. Raises EOSError when the program cannot be started.
    void Start(const std::string& fileName, const std::string& parameters, const std::string& input = {});
    // Takes what the program has written to its standard error so far, without waiting; true once
    // it has ended and everything it wrote has been taken.
    bool Poll();
    const std::string& ErrorText() const { return errorText_; }
    uint32_t ExitCode() const { return exitCode_; }

private:
    void Drain();

    TChildProcess child_;
    int errorRead_ = InvalidPipeHandle;
    std::string errorText_;
    uint32_t exitCode_ = 0;
    bool ended_ = false;
};
