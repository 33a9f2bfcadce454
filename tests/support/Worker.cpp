/*
 * Builds one test installation. The WorkerSetup constructor fills a configuration whose folders
 * lie in its TempDir, creates those folders and sends every log line into `lines`. Attach points a
 * worker at that configuration and log, which RunConsolePass does for a fresh worker running one
 * console cycle. PassLines then drops the worker's own start and end lines from what was
 * collected.
 */
#include "support/Worker.h"

#include <filesystem>

namespace testsupport {

WorkerSetup::WorkerSetup(const std::string& url, bool useWinInet) {
    config.Login = "teste";
    config.PasswordHash = "0123456789ABCDEF0123456789ABCDEF";
    config.Url = url;
    config.UseWinInet = useWinInet;
    config.Interval = 60;
    config.OutputDir = dir / "saida/";
    config.InputDir = dir / "entrada/";
    config.ErrorDir = dir / "erros/";
    config.LogDir = dir / "log/";
    for (const char* sub : {ErrorSubDirInput, ErrorSubDirOutput, ErrorSubDirLargeFiles})
        std::filesystem::create_directories(config.ErrorSubDir(sub));
    std::filesystem::create_directories(config.OutputDir);
    std::filesystem::create_directories(config.InputDir);
    log.Directory = config.LogDir;
    log.SendUDP = false;
    // "DD/MM/YYYY HH:NN:SS  " before the text.
    log.OnLog = [this](const std::string& line) { lines.push_back(line.substr(21)); };
}

void WorkerSetup::Attach(TestWorker& worker) {
    worker.Config = &config;
    worker.LogWriter = &log;
}

uint32_t WorkerSetup::RunConsolePass(bool send, bool receive) {
    TestWorker worker;
    Attach(worker);
    worker.Mode = rmConsole;
    worker.RunSend = send;
    worker.RunReceive = receive;
    worker.Resume();
    return worker.WaitFor();
}

std::vector<std::string> WorkerSetup::PassLines() const {
    std::vector<std::string> pass;
    for (const std::string& line : lines)
        if (line.rfind("QVPontra2Thread ", 0) != 0) pass.push_back(line);
    return pass;
}

}  // namespace testsupport
