#include "platform/process/ShellExecute.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sysutils/SysUtils.h"

namespace {

// Closes the descriptors it holds when a start fails half-way.
struct TDescriptors {
    TPipe input, error;
    int null = -1;
    ~TDescriptors() {
        ClosePipeHandle(input.ReadHandle);
        ClosePipeHandle(input.WriteHandle);
        ClosePipeHandle(error.ReadHandle);
        ClosePipeHandle(error.WriteHandle);
        ClosePipeHandle(null);
    }
};

// Writes to a program that may already have ended: the broken pipe is an error of the write,
// never a signal that ends the caller.
void WriteQuietly(int handle, const std::string& data) {
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    if (!WritePipe(handle, data) && errno == EPIPE) {
        timespec none{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

TShellProcess::~TShellProcess() {
    ClosePipeHandle(errorRead_);
}

void TShellProcess::Start(const std::string& fileName, const std::string& parameters,
                          const std::string& input) {
    TDescriptors d;
    if (!CreatePipe(d.input, 0) || !CreatePipe(d.error, 0)) RaiseLastOSError();
    d.null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (d.null < 0) RaiseLastOSError();
    TStartInfo info;
    info.FileName = fileName;
    info.Parameters = parameters;
    info.StdInput = d.input.ReadHandle;
    info.StdOutput = d.null;
    info.StdError = d.error.WriteHandle;
    child_.Start(info);
    ClosePipeHandle(d.input.ReadHandle);
    ClosePipeHandle(d.error.WriteHandle);
    // A program that ends without reading its input has still started.
    if (!input.empty()) WriteQuietly(d.input.WriteHandle, input);
    ClosePipeHandle(d.input.WriteHandle);
    errorRead_ = d.error.ReadHandle;
    d.error.ReadHandle = InvalidPipeHandle;
}

void TShellProcess::Drain() {
    uint32_t waiting = 0;
    while (errorRead_ != InvalidPipeHandle && PeekPipe(errorRead_, waiting) && waiting > 0) {
        if (!ReadPipe(errorRead_, errorText_, waiting)) break;
    }
}

bool TShellProcess::Poll() {
    if (ended_) return true;
    if (!child_.Started()) return false;
    Drain();
    if (child_.Wait(0) != TChildProcess::TWaitResult::Ended) return false;
    // Everything it wrote is in the pipe now; a program it left running may hold the pipe, so
    // nothing more is waited for.
    Drain();
    child_.GetExitCode(exitCode_);
    ClosePipeHandle(errorRead_);
    ended_ = true;
    return true;
}
