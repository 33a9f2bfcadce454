// Processes and pipes: anonymous pipes, a child program started on them, its end and its exit code.
// Texts are Windows-1252 byte strings; the program path, the arguments, the working folder and the
// environment entries reach the system as UTF-8. Data through the pipes is taken as bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The account a child runs as: made by the account logon, or filled in by the caller.
struct TLogonToken {
    uint32_t UserId = 0;
    uint32_t GroupId = 0;
    std::vector<uint32_t> Groups;  // supplementary groups
    std::string HomeDirectory;     // names of the operating system (UTF-8)
    std::string UserName;
    std::string Shell;
    // The account's own environment (AccountEnvironment), as the system spells it: what a child
    // started with this token gets when it is given no environment of its own.
    std::vector<std::string> Environment;
};

// One pipe: two file descriptors, -1 when not open.
constexpr int InvalidPipeHandle = -1;
struct TPipe {
    int ReadHandle = InvalidPipeHandle;
    int WriteHandle = InvalidPipeHandle;
};

// The pipe operations report failure by result, with errno set (as the Windows calls leave the
// last error).
// Creates an anonymous pipe. Both ends are close-on-exec: a child receives only the ends it is
// given as standard handles (TChildProcess::Start), never the caller's own ends. The pipe's
// buffer is set to bufferSize where the system allows it (the system may round it up to a page).
bool CreatePipe(TPipe& pipe, int bufferSize);
// Closes an open descriptor and sets it to InvalidPipeHandle.
void ClosePipeHandle(int& handle);
// The number of bytes waiting in a pipe, without reading them.
bool PeekPipe(int handle, uint32_t& bytesWaiting);
// Waits at most timeoutMs for bytes to arrive in a pipe (or for its last writer to close it);
// true when something can be read without waiting.
bool WaitPipeReadable(int handle, int timeoutMs);
// One read of at most count bytes, appended to data; waits when nothing is waiting.
bool ReadPipe(int handle, std::string& data, uint32_t count);
// Writes every byte of data; waits while the pipe is full.
bool WritePipe(int handle, const std::string& data);

// Splits a Windows command-line text into arguments as Windows programs do: blanks and tabs
// separate; double quotes group and are removed; 2n backslashes before a quote give n backslashes
// and the quote groups, 2n+1 give n backslashes and a literal quote; other backslashes are
// literal; two quotes inside a quoted part give one literal quote.
std::vector<std::string> SplitCommandLine(const std::string& text);

// What a child is started with.
struct TStartInfo {
    std::string FileName;          // the program, taken whole (blanks included); without a "/" it is
                                   // searched in PATH, a relative path is taken from the caller's folder
    std::string Parameters;        // split by SplitCommandLine into the arguments after the program
    std::string WorkingDirectory;  // empty: the caller's current folder
    // Windows environment block ("A=1\0B=2\0\0"): the child's whole environment; nullptr: the
    // caller's environment, or with a token the token's. Not owned.
    const std::string* EnvironmentBlock = nullptr;
    // nullptr: the caller's account, and the child inherits what the caller holds. Otherwise the
    // child is started as the token's account, cut off from the caller: a session of its own
    // without a controlling terminal, only its three standard handles open (/dev/null for one
    // not given; every other descriptor closed, whatever the caller holds), default signal
    // handling, working folder "/" when none is given, and never the caller's environment. Not owned.
    const TLogonToken* Token = nullptr;
    int StdInput = InvalidPipeHandle;  // the child's standard input, output and error
    int StdOutput = InvalidPipeHandle;
    int StdError = InvalidPipeHandle;
};

// Starts program (a path of the operating system, run without arguments) as the token's account,
// on the same terms as TChildProcess::Start with a token, and detached: re-parented at once so that
// no one waits for it, standard handles on /dev/null, working folder "/", umask 022, the
// environment given (as the system spells it). pid gets its process id once it runs; false with
// errno when it could not be started (nothing is left running then).
bool StartDetached(const std::string& program, const TLogonToken& token,
                   const std::vector<std::string>& environment, uint32_t& pid);

// The ids of a started child; on Linux its main thread's id is the process id.
struct TProcessInformation {
    int32_t ProcessId = 0;
    int32_t ThreadId = 0;
};

// One child program. Destroying the object releases the handle on the child, not the child: a
// child still running goes on (call Wait to its end or Terminate first).
class TChildProcess {
public:
    enum class TWaitResult { Ended, TimedOut, Failed };

    TChildProcess() = default;
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts the child: standard handles on the given descriptors, the token's groups and ids,
    // then the working folder, then the program. Raises EOSError (the system's error of the step
    // that failed: "No such file or directory" for a missing program or folder, "Permission
    // denied", "Operation not permitted" for a token the caller may not take) when the program
    // did not start; nothing is left running then. Only once per object.
    void Start(const TStartInfo& info);
    bool Started() const { return pid_ > 0; }
    TProcessInformation Information() const;

    // Waits at most timeoutMs for the child's end. Ended: it has ended and its exit code is kept.
    // Failed: errno set.
    TWaitResult Wait(int timeoutMs);
    // The exit code of an ended child; a child ended by a signal gives 128 + the signal's number
    // (as the shell reports it), a child ended by Terminate the code given there. False (errno
    // set) while the child has not been seen to end.
    bool GetExitCode(uint32_t& code);
    // Ends the child at once (SIGKILL) and collects its end; GetExitCode then gives exitCode.
    // A child that had already ended keeps its own exit code. False with errno set on failure.
    bool Terminate(uint32_t exitCode);

private:
    void Collect(int status);

    int pid_ = 0;
    int pidfd_ = -1;  // -1 where the system has no process descriptors: Wait polls then
    bool ended_ = false;
    uint32_t exitCode_ = 0;
    int waitError_ = 0;
};
