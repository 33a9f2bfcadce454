// The class library's thread: created suspended, started once, asked to stop through a flag
// that the thread body polls, with a return value and the fatal error kept at its end.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class TThread {
public:
    explicit TThread(bool createSuspended);
    // Asks a running thread to stop and waits for its end.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();       // starts a suspended thread; later calls do nothing
    void Terminate();    // sets the stop request
    uint32_t WaitFor();  // blocks until the body has ended; returns ReturnValue
    bool Terminated() const { return terminated_.load(); }
    bool Finished() const { return finished_.load(); }
    uint32_t ReturnValue() const { return returnValue_.load(); }
    // The error that ended the body, if any; kept, never rethrown.
    std::exception_ptr FatalException() const;
    // Called in the thread once the body has ended, FatalException already set; set it before
    // Resume. What it raises is dropped.
    std::function<void(TThread& sender)> OnTerminate;

protected:
    virtual void Execute() = 0;
    void SetReturnValue(uint32_t v) { returnValue_.store(v); }

private:
    void Run();

    std::thread thread_;
    std::once_flag started_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint32_t> returnValue_{0};
    mutable std::mutex mutex_;
    std::exception_ptr fatal_;
};
