/*
 * Runs a TThread body on a std::thread started at most once, storing what it raises under the
 * mutex before OnTerminate runs and Finished turns true.
 */
#include "platform/thread/Thread.h"

TThread::TThread(bool createSuspended) {
    if (!createSuspended) Resume();
}

TThread::~TThread() {
    // Joinable only after Resume started the thread; a thread never started has nothing to stop.
    if (thread_.joinable()) {
        Terminate();
        thread_.join();
    }
}

void TThread::Resume() {
    std::call_once(started_, [this] { thread_ = std::thread([this] { Run(); }); });
}

void TThread::Terminate() {
    terminated_.store(true);
}

uint32_t TThread::WaitFor() {
    if (thread_.joinable()) thread_.join();
    return ReturnValue();
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
}

void TThread::Run() {
    try {
        Execute();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        fatal_ = std::current_exception();
    }
    if (OnTerminate) {
        try {
            OnTerminate(*this);
        } catch (...) {
        }
    }
    // Set last, so Finished is true only after OnTerminate has returned.
    finished_.store(true);
}
