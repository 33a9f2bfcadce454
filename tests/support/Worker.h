// The transfer service's worker run in the test's own process: a configuration filled in code
// with its folders in a temporary folder, the log lines collected, the pass's steps reachable.
#pragma once

#include <string>
#include <vector>

#include "core/QVPontra2Config.h"
#include "service/LogFile.h"
#include "service/QVPontra2Thread.h"
#include "support/TestSupport.h"

namespace testsupport {

// A worker whose phases can be left out and whose protected steps can be called directly.
class TestWorker : public TQVPontra2Thread {
public:
    TestWorker() : TQVPontra2Thread(true) {}
    ~TestWorker() override {
        // The overrides below must outlive the thread's body.
        Terminate();
        WaitFor();
    }
    bool RunSend = true;
    bool RunReceive = true;

    using TQVPontra2Thread::CheckFileSize;
    using TQVPontra2Thread::CreateComponents;
    using TQVPontra2Thread::DestroyComponents;
    using TQVPontra2Thread::LoginToBroker;
    using TQVPontra2Thread::SendSizeWarning;

protected:
    void SendFiles() override {
        if (RunSend) TQVPontra2Thread::SendFiles();
    }
    void ReceiveFiles() override {
        if (RunReceive) TQVPontra2Thread::ReceiveFiles();
    }
};

// One installation: OutputDir "saida/", InputDir "entrada/", ErrorDir "erros/" with its three
// subfolders, the log in "log/"; the broker's URL and the transport as given.
struct WorkerSetup {
    WorkerSetup(const std::string& url, bool useWinInet);

    TempDir dir;
    TQVPontra2Config config;
    TLogFile log;
    std::vector<std::string> lines;  // every log line's text, without its time

    // A console pass (one cycle) of a new worker with only the phases asked for; the lines of
    // that run go to `lines`. Returns the worker's return value.
    uint32_t RunConsolePass(bool send, bool receive);
    // `lines` without the worker's start and end lines.
    std::vector<std::string> PassLines() const;
    // Attaches the configuration and the log to a worker made by the test.
    void Attach(TestWorker& worker);
};

}  // namespace testsupport
