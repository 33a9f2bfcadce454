#include "controlpanel/ProcessPipesRunner.h"

#include <cerrno>
#include <chrono>

#include "platform/sysutils/SysUtils.h"

namespace {

constexpr int PipeBufferSize = 4096;
constexpr int PollMilliseconds = 100;
constexpr uint32_t KilledExitCode = 9;
// How long a drained pipe is given to fill again before the poll goes on: long enough for a
// writer woken by the read to be scheduled on a busy machine.
constexpr int RefillMilliseconds = 10;

// Everything waiting in a pipe, never waiting for data that is not coming. A pipe holds only 4,096
// bytes: a child writing faster than that refills it as soon as it is read, so the pipe is read
// until it stays empty for a moment, not once per poll, which would hold the child to 40 KB/s.
// A child that writes without pause could keep it full for ever: the reading ends after one
// poll's time, and the next poll goes on with it.
std::string ReadChunk(int handle) {
    std::string chunk;
    if (handle == InvalidPipeHandle) return chunk;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PollMilliseconds);
    uint32_t waiting = 0;
    while (PeekPipe(handle, waiting)) {
        if (waiting == 0) {
            if (chunk.empty() || !WaitPipeReadable(handle, RefillMilliseconds)) break;
            if (!PeekPipe(handle, waiting) || waiting == 0) break;  // the writers have closed it
        }
        if (!ReadPipe(handle, chunk, waiting) || std::chrono::steady_clock::now() >= until) break;
    }
    return chunk;
}

}  // namespace

bool TProcessRunner::CreateInheritablePipe(TPipe& pipe) {
    // The child's ends reach it as its standard handles; no end needs to be inheritable.
    return CreatePipe(pipe, PipeBufferSize);
}

bool TProcessRunner::CreatePipes(TPipeSet& pipes) {
    pipes = TPipeSet();
    if (CreateInheritablePipe(pipes.StdIn) && CreateInheritablePipe(pipes.StdOut) &&
        CreateInheritablePipe(pipes.StdErr)) {
        return true;
    }
    int e = errno;
    ClosePipes(pipes);  // no descriptor is left behind by a failed run
    errno = e;
    return false;
}

void TProcessRunner::ClosePipes(TPipeSet& pipes) {
    for (TPipe* p : {&pipes.StdIn, &pipes.StdOut, &pipes.StdErr}) {
        ClosePipeHandle(p->ReadHandle);
        ClosePipeHandle(p->WriteHandle);
    }
}

std::string TProcessRunner::BuildEnvironmentBlock(const std::vector<std::string>& list) {
    std::string block;
    for (const auto& entry : list) {
        std::string e = Trim(entry);
        if (e.empty()) continue;
        block += e;
        block += '\0';
    }
    block += '\0';
    if (block.size() == 1) block += '\0';
    return block;
}

void TProcessRunner::StartProcess(const std::string& fileName, const std::string& parameters,
                                  const std::string& workingDirectory, [[maybe_unused]] int showWindow,
                                  const TLogonToken* token, const TPipeSet& pipes,
                                  const std::string* environmentBlock, TChildProcess& child) {
    TStartInfo info;
    info.FileName = fileName;
    info.Parameters = parameters;
    info.WorkingDirectory = workingDirectory;
    info.EnvironmentBlock = environmentBlock;
    info.Token = token;
    info.StdInput = pipes.StdIn.ReadHandle;
    info.StdOutput = pipes.StdOut.WriteHandle;
    info.StdError = pipes.StdErr.WriteHandle;
    child.Start(info);
}

void TProcessRunner::WriteInput(const TPipeSet& pipes, const std::string& text) {
    if (pipes.StdIn.WriteHandle == InvalidPipeHandle) return;
    if (!WritePipe(pipes.StdIn.WriteHandle, text)) {
        int e = errno;
        throw EOSError(SysErrorMessage(e), e);
    }
}

std::string TProcessRunner::ReadStdOut(const TPipeSet& pipes) {
    return ReadChunk(pipes.StdOut.ReadHandle);
}

std::string TProcessRunner::ReadStdErr(const TPipeSet& pipes) {
    return ReadChunk(pipes.StdErr.ReadHandle);
}

int32_t TProcessRunner::Execute() {
    int32_t result = -1;
    TPipeSet pipes;
    if (!CreatePipes(pipes)) return -1;
    struct PipeCloser {
        TPipeSet& pipes;
        ~PipeCloser() { ClosePipes(pipes); }
    } closer{pipes};
    TChildProcess child;  // released before the pipes are closed

    bool terminate = false;
    try {
        if (Environment) {
            std::string block = BuildEnvironmentBlock(*Environment);
            StartProcess(FileName, Parameters, WorkingDirectory, ShowWindow, UserToken, pipes, &block, child);
        } else {
            StartProcess(FileName, Parameters, WorkingDirectory, 0, UserToken, pipes, nullptr, child);
        }
    } catch (const std::exception& e) {
        throw Exception(std::string("Erro ao executar processo: ") + e.what());
    }
    if (!child.Started()) RaiseLastOSError();
    if (!InputText.empty()) WriteInput(pipes, InputText + '\x1a');

    const TProcessInformation process = child.Information();
    for (;;) {
        std::string input;
        if (child.Wait(PollMilliseconds) == TChildProcess::TWaitResult::TimedOut) {
            std::string error = ReadStdErr(pipes);
            std::string output = ReadStdOut(pipes);
            DoOutput(output, error, input, terminate, process);
            if (!input.empty()) WriteInput(pipes, input);
            if (terminate) {
                child.Terminate(KilledExitCode);
                break;
            }
            continue;
        }
        terminate = true;
        std::string error = ReadStdErr(pipes);
        std::string output = ReadStdOut(pipes);
        DoOutput(output, error, input, terminate, process);
        uint32_t code = 0;
        if (!child.GetExitCode(code)) RaiseLastOSError();
        ExitCode = code;
        result = static_cast<int32_t>(code);
        break;
    }
    return result;
}

void TProcessRunner::DoOutput(const std::string& output, const std::string& error,
                              [[maybe_unused]] std::string& inputToSend, bool& terminate,
                              [[maybe_unused]] const TProcessInformation& process) {
    if (OnIdle) OnIdle();
    ++PollCount;
    StdOutText += output;
    StdErrText += error;
    if (MaxPolls > 0 && PollCount > MaxPolls) terminate = true;
}
