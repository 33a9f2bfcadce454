#include "platform/services/Service.h"

#include <cerrno>

#include "platform/sysutils/SysUtils.h"

namespace {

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

}  // namespace

void TService::SetName(const std::string& name) {
    if (!IsIdentifier(name)) throw Exception("'" + name + "' is not a valid component name");
    name_ = name;
}

void TService::Controller(uint32_t controlCode) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        controls_.push_back(controlCode);
    }
    controlled_.notify_one();
}

uint32_t TService::NextControl() {
    std::unique_lock<std::mutex> g(mutex_);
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
    if (!ParamStr(2).empty() && !ParamStr(3).empty()) {
        ServiceStartName = ParamStr(2);
        Password = ParamStr(3);
    }
}
