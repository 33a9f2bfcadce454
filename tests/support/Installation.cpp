/*
 * Builds a service installation in a temporary folder: copies the built program, creates its four
 * folders and fills Config, which WriteIni saves as the INI file. Run and StartConsole execute the
 * copied program as a child process, Run waiting and collecting its output and exit code.
 */
#include "support/Installation.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "core/md5.h"

namespace testsupport {

// Splits only on CR LF; a final line without CR LF is kept and a trailing CR LF adds no empty
// line, e.g. "a\r\nb" and "a\r\nb\r\n" both give {"a", "b"}.
std::vector<std::string> ConsoleResult::Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(output.substr(start));
            break;
        }
        lines.push_back(output.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

Installation::Installation(const std::string& brokerUrl) {
#ifndef QV_PROGRAM_QVPontra2Service
    // Without a built program path every test needing an installation fails at construction.
    throw std::runtime_error("the service program is not built");
#else
    std::filesystem::copy_file(QV_PROGRAM_QVPontra2Service, Program());
#endif
    for (const std::string& d : {OutputDir(), InputDir(), ErrorDir(), LogDir()})
        std::filesystem::create_directory(d);
    Config.IniFileName = IniFile();
    Config.Login = "usuario";
    SetPassword("segredo");
    Config.Url = brokerUrl;
    Config.OutputDir = OutputDir();
    Config.InputDir = InputDir();
    Config.ErrorDir = ErrorDir();
    Config.LogDir = LogDir();
    Config.Interval = 1;
    Config.Compress = false;
    Config.RouteFiles = false;
    Config.UseWinInet = false;
    Config.FtpPort = 21;
}

void Installation::SetPassword(const std::string& password) {
    TMd5Digest digest;
    Md5OfString(password, digest);
    Config.PasswordHash = Md5DigestToHex(digest);
}

void Installation::WriteIni() {
    Config.WriteIni();
}

int Installation::StartConsole() const {
    const std::string program = Program();
    // /dev/null is opened with O_CLOEXEC; the dup2 copies in the child drop the flag, so stdin and
    // stdout stay on it after exec.
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        execl(program.c_str(), program.c_str(), "/CONSOLE", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(devnull);
    // The fork check comes after close so the descriptor is not leaked when fork fails.
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

ConsoleResult Installation::Run(const std::vector<std::string>& args,
                                const std::vector<std::string>& env) const {
    // Everything the child needs is made before the fork: the test process has threads.
    std::string program = Program();
    std::vector<std::string> argText = args;
    // program and argText hold the strings argv points to, alive until execve.
    std::vector<char*> argv{program.data()};
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = ChildEnvironment(env);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(devnull, 0);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(devnull);
    close(out[1]);
    ConsoleResult result;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal maps to 128 plus its number, e.g. SIGKILL (9) gives 137, as shells report
    // it.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace testsupport
