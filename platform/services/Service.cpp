/*
 * Holds a service module's name and install settings, and the queue of control codes that other
 * threads hand to the service thread, guarded by one mutex with a condition variable that wakes
 * the waiting reader. Controller and EndWithError push codes, NextControl blocks until one is
 * there, and FatalEnd reports the end that EndWithError recorded. BeforeInstall takes the account
 * and its password from the command line or from standard input.
 */
#include "platform/services/Service.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SecretInput.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// A letter or "_" is allowed anywhere and a digit only after the first character: "_a2" passes,
// while "2ab" and "" fail.
bool IsIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

const char kPasswordArgumentWarning[] =
    "warning: a password on the command line is visible to every local user; give \"-\" in its place "
    "and the password on standard input";

}  // namespace

bool TService::IsValidName(const std::string& name) {
    return IsIdentifier(name);
}

void TService::SetName(const std::string& name) {
    if (!IsIdentifier(name)) throw Exception("'" + name + "' is not a valid component name");
    name_ = name;
}

void TService::Controller(uint32_t controlCode) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        controls_.push_back(controlCode);
    }
    // Notified after the lock is released, so the woken NextControl can take the mutex at once.
    controlled_.notify_one();
}

uint32_t TService::NextControl() {
    std::unique_lock<std::mutex> g(mutex_);
    // The predicate covers spurious wake-ups; codes come out in the order they were queued.
    controlled_.wait(g, [this] { return !controls_.empty(); });
    uint32_t code = controls_.front();
    controls_.pop_front();
    return code;
}

void TService::EndWithError(uint32_t exitCode, const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (ended_) return;
        ended_ = true;
        // Exit code 0 is stored as ECANCELED, so a fatal end never reports success. kEndControl
        // wakes NextControl even when no control arrives from the manager.
        endCode_ = exitCode != 0 ? exitCode : ECANCELED;
        endReason_ = reason;
        controls_.push_back(kEndControl);
    }
    controlled_.notify_one();
}

bool TService::FatalEnd(uint32_t& exitCode, std::string& reason) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!ended_) return false;
    exitCode = endCode_;
    reason = endReason_;
    return true;
}

std::string TService::ParamStr(size_t index) const {
    return index < args_.size() ? args_[index] : std::string();
}

void TService::BeforeInstall() {
    std::string account = ParamStr(2);
    // A switch in its place ("/INSTALL /SILENT") names no account.
    if (account.empty() || account[0] == '/' || account[0] == '-') return;
    if (ParamStr(3) == "-" || args_.size() <= 3) {
        std::string line = ReadSecretLine("Password of " + AnsiToUtf8(account) + ": ");
        const bool exact = SecretToAnsi(line, Password);
        // The UTF-8 line is wiped whether or not it converted exactly, before the error is raised.
        explicit_bzero(line.data(), line.size());
        if (!exact)
            throw Exception("the password on standard input is not UTF-8 text of characters that Windows-1252 holds");
    } else {
        Password = ParamStr(3);
        if (!Password.empty()) {
            std::fprintf(stderr, "%s\n", kPasswordArgumentWarning);
            std::fflush(stderr);
        }
    }
    // An account is named to confine the service: without its password it would run as root.
    if (Password.empty()) throw Exception("no password was given for the account " + account);
    ServiceStartName = account;
}
