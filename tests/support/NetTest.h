// Small helpers of the network tests.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets (or, with nullptr, removes) an environment variable, restoring the old value at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A port on 127.0.0.1 that refuses connections while the object lives: bound, never listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A host name with a label longer than 63 characters: the resolver refuses it without asking
// any server, so a test of an unresolvable host sends nothing off the machine.
inline const std::string UnresolvableHost = std::string(70, 'q') + ".invalid";

// n bytes of every value, NUL included, in a pattern that does not repeat soon.
std::string PatternBytes(size_t n);

// The process's peak resident memory in kB, after ResetPeakMemory (false where the system
// cannot reset it) the peak from then on.
bool ResetPeakMemory();
long PeakMemoryKb();

// Ends the test program with a message when it is still alive after its time, so that a step
// that should fail (a stall limit) but hangs fails on its own terms, not by CTest's time-out.
class Deadline {
public:
    Deadline(int seconds, std::string what);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    struct State;
    State* state_;
};

}  // namespace testsupport
