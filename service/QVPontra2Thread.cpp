/*
 * Runs the transfer worker's loop: each pass builds the components, logs in, runs the send and
 * receive phases and tears the components down, with Busy marking the pass for StopAndTerminate on
 * another thread. The loop's clock counts days on a steady clock, and pauses are sliced so a stop
 * request is seen between slices. TAttachedWorkEvents routes the HTTP client's progress events to
 * an optional ITransferProgress for the lifetime of its scope.
 */
#include "service/QVPontra2Thread.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/QVBuildInfo.h"
#include "core/QVPontra2Config.h"
#include "platform/fs/Folder.h"
#include "platform/ftp/FtpClient.h"
#include "platform/http/HeaderList.h"
#include "platform/http/HttpClient.h"
#include "platform/sysutils/SysUtils.h"
#include "service/LogFile.h"
#include "service/WIHTTPClient.h"

// The base is always created suspended and started here, once this class's members exist, because
// the body calls the virtual Execute.
TQVPontra2Thread::TQVPontra2Thread(bool createSuspended)
    : TThread(true), ResponseHeaders(std::make_unique<THeaderList>()) {
    if (!createSuspended) Resume();
}

TQVPontra2Thread::~TQVPontra2Thread() {
    // The body uses this object's members: it must have ended before they go.
    Terminate();
    WaitFor();
}

void TQVPontra2Thread::WriteLog(const std::string& text) {
    if (LogWriter) LogWriter->Log(text);
}

void TQVPontra2Thread::LogErrorCopyName(const std::string& source, const TFolder& folder, const std::string& name,
                                        const std::string& taken) {
    // Nothing is logged when the copy kept its own name.
    if (taken == name) return;
    WriteLog("Arquivo \"" + source + "\" guardado como \"" + folder.PathOf(taken) + "\": j\xe1 existe \"" +
             folder.PathOf(name) + "\"");
}

std::string TQVPontra2Thread::ClientTypeName() const {
    switch (Mode) {
        case rmClient:
            return "Client";
        case rmService:
            return "Service";
        default:
            return "Desconhecido";
    }
}

double TQVPontra2Thread::CurrentTime() {
    // A steady clock: a change of the wall clock must not hold back or hurry the passes.
    using namespace std::chrono;
    // Seconds divided by 86400 give days, the unit of lastPass: an Interval of 60 seconds is
    // 60/86400, about 0.000694 days.
    return duration<double>(steady_clock::now().time_since_epoch()).count() / 86400.0;
}

void TQVPontra2Thread::SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TQVPontra2Thread::WaitInterruptible(int ms) {
    // Slices are a tenth of ms, rounded: 500 ms gives 50 ms slices, with the stop request checked
    // before each.
    const int slice = static_cast<int>(std::lround(ms / 10.0));
    for (int i = 0; i < 11; ++i) {
        if (Terminated()) return;
        SleepMs(slice);
    }
}

void TQVPontra2Thread::StopAndTerminate() {
    while (Busy.load()) SleepMs(100);
    Terminate();
}

namespace {
const std::string kFatalEnd = "QVPontra2Thread terminada com erro: ";
}

std::string TQVPontra2Thread::FatalEndMessage() const {
    const std::exception_ptr error = FatalException();
    return error ? kFatalEnd + ExceptionMessage(error) : std::string();
}

// What CreateComponents built before failing is destroyed, and the error goes on to the loop's
// handler in Execute.
void TQVPontra2Thread::RunPass(bool& errorFlag, double& lastPass) {
    try {
        CreateComponents();
    } catch (...) {
        DestroyComponents();
        throw;
    }
    Busy.store(true);
    try {
        errorFlag = false;
        groupFailed_ = false;
        LoginToBroker();
        // Send and receive are caught separately, so a failed send still lets the receive phase
        // run; a login failure skips both and reaches the outer handler.
        try {
            SendFiles();
        } catch (...) {
            errorFlag = true;
            WriteLog(ExceptionMessage(std::current_exception()));
        }
        try {
            ReceiveFiles();
        } catch (...) {
            errorFlag = true;
            WriteLog(ExceptionMessage(std::current_exception()));
        }
        // The interval runs from the end of the receive phase.
        lastPass = CurrentTime();
    } catch (...) {
        // Busy is cleared on every exit, so StopAndTerminate never waits on a pass that has ended.
        DestroyComponents();
        Busy.store(false);
        throw;
    }
    DestroyComponents();
    Busy.store(false);
}

void TQVPontra2Thread::Execute() {
    try {
        WriteLog(std::string("QVPontra2Thread iniciada ") + BuildId);
        if (!Config) throw Exception("QVPontra2Config n\xe3o informado.");
        // Starting a day in the past makes the first pass due at once.
        double lastPass = CurrentTime() - 1.0;
        bool errorFlag = false;
        while (!Terminated()) {
            // The stop request is set before the only pass, so the loop ends after it; the value 1
            // stands unless that pass succeeds.
            if (Mode == rmConsole) {
                SetReturnValue(1);
                StopAndTerminate();
            }
            try {
                // A console run is a test of the installation: it passes whatever the interval.
                const bool due = Mode == rmConsole || CurrentTime() >= lastPass + Config->Interval / 86400.0;
                if (due) {
                    RunPass(errorFlag, lastPass);
                }
                if (errorFlag) {
                    // A day back makes the next iteration due at once, so a failed pass is retried
                    // after the 500 ms pause.
                    lastPass -= 1.0;
                    WaitInterruptible(500);
                } else {
                    // A failed group leaves a console run's errorlevel at 1.
                    if (!groupFailed_) SetReturnValue(0);
                    WaitInterruptible(1000);
                }
            } catch (...) {
                WriteLog(ExceptionMessage(std::current_exception()));
                // After a failure outside the phases, the full interval is awaited before the next
                // pass.
                lastPass = CurrentTime();
                WaitInterruptible(500);
            }
        }
        WriteLog("QVPontra2Thread terminada.");
    } catch (...) {
        WriteLog(kFatalEnd + ExceptionMessage(std::current_exception()));
        throw;
    }
}

void TQVPontra2Thread::UploadWorkBegin(int workMode, int64_t total) {
    // Only write-mode events count as upload; total is narrowed to 32 bits for the progress
    // interface.
    if (workMode == 1 && Progress) Progress->UploadBegin(static_cast<int32_t>(total));
}

void TQVPontra2Thread::UploadWork(int workMode, int64_t position) {
    if (workMode == 1 && Progress) Progress->UploadProgress(static_cast<int32_t>(position));
}

void TQVPontra2Thread::UploadWorkEnd(int workMode) {
    if (workMode == 1 && Progress) Progress->UploadEnd();
}

void TQVPontra2Thread::DownloadWorkBegin(int workMode, int64_t total) {
    if (workMode == 0 && Progress) Progress->DownloadBegin(static_cast<int32_t>(total));
}

void TQVPontra2Thread::DownloadWork(int workMode, int64_t position) {
    if (workMode == 0 && Progress) Progress->DownloadProgress(static_cast<int32_t>(position));
}

void TQVPontra2Thread::DownloadWorkEnd(int workMode) {
    if (workMode == 0 && Progress) Progress->DownloadEnd();
}

TAttachedWorkEvents::TAttachedWorkEvents(TQVPontra2Thread& thread, TDirection direction)
    : http_(*thread.Http) {
    TQVPontra2Thread* t = &thread;
    if (direction == Upload) {
        http_.OnWorkBegin = [t](THttpClient&, TWorkMode m, int64_t n) {
            t->UploadWorkBegin(static_cast<int>(m), n);
        };
        http_.OnWork = [t](THttpClient&, TWorkMode m, int64_t n) { t->UploadWork(static_cast<int>(m), n); };
        http_.OnWorkEnd = [t](THttpClient&, TWorkMode m) { t->UploadWorkEnd(static_cast<int>(m)); };
    } else {
        http_.OnWorkBegin = [t](THttpClient&, TWorkMode m, int64_t n) {
            t->DownloadWorkBegin(static_cast<int>(m), n);
        };
        http_.OnWork = [t](THttpClient&, TWorkMode m, int64_t n) { t->DownloadWork(static_cast<int>(m), n); };
        http_.OnWorkEnd = [t](THttpClient&, TWorkMode m) { t->DownloadWorkEnd(static_cast<int>(m)); };
    }
}

TAttachedWorkEvents::~TAttachedWorkEvents() {
    // Cleared on destruction, so later work events of Http no longer call into the thread.
    http_.OnWorkBegin = nullptr;
    http_.OnWork = nullptr;
    http_.OnWorkEnd = nullptr;
}
