/*
 * Reads the first eight characters of the machine-id file as a hexadecimal 32-bit number. The path
 * is kept behind a mutex, so SetMachineIdPath and readers on other threads always see a whole
 * string.
 */
#include "platform/fs/VolumeInfo.h"

#include <fstream>
#include <mutex>

namespace {

const char* const DefaultMachineIdPath = "/etc/machine-id";

std::mutex pathLock;
std::string machineIdPath = DefaultMachineIdPath;

std::string CurrentPath() {
    std::lock_guard<std::mutex> guard(pathLock);
    return machineIdPath;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool GetSystemVolumeSerial(uint32_t& serial) {
    // The path is copied under the lock, so the file is opened and read outside it.
    std::ifstream in(CurrentPath(), std::ios::binary);
    char digits[8];
    if (!in.read(digits, sizeof digits)) return false;
    uint32_t value = 0;
    for (char c : digits) {
        int v = HexValue(c);
        if (v < 0) return false;
        // Each digit shifts in four bits, so eight fill exactly 32: "0000001f" gives 31.
        value = value << 4 | static_cast<uint32_t>(v);
    }
    serial = value;
    return true;
}

void SetMachineIdPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(pathLock);
    machineIdPath = path.empty() ? DefaultMachineIdPath : path;
}
