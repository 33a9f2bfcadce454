#include "platform/fs/PrivateName.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace {

// Keeps the whole name within the file system's name limit.
constexpr size_t kMaxNameStem = 200;
constexpr size_t kSuffixDigits = 8;

std::string Mark(const char* kind) {
    return std::string("\\") + kind + "-";
}

}  // namespace

std::string PrivateName(const std::string& name, const char* kind) {
    // Seeded once per thread: a random device per file costs more than the file.
    thread_local std::mt19937 suffixes{std::random_device{}()};
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(suffixes()));
    return "." + name.substr(0, kMaxNameStem) + Mark(kind) + suffix;
}

bool IsPrivateName(const std::string& name, const char* kind) {
    const std::string mark = Mark(kind);
    if (name.size() < 2 + mark.size() + kSuffixDigits || name[0] != '.') return false;
    const size_t at = name.size() - kSuffixDigits - mark.size();
    if (name.compare(at, mark.size(), mark) != 0) return false;
    return name.find_first_not_of("0123456789abcdef", name.size() - kSuffixDigits) == std::string::npos;
}
