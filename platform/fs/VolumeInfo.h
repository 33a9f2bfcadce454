// The serial number of the system volume, which binds machine-bound secrets to this computer.
// On Linux it is the first eight hexadecimal digits of the machine id (/etc/machine-id) read as
// a 32-bit number.
#pragma once

#include <cstdint>
#include <string>

// True with the serial, false (serial untouched) when the machine id cannot be read or does not
// begin with eight hexadecimal digits. Safe to call from any thread.
bool GetSystemVolumeSerial(uint32_t& serial);

// Reads the machine id from another file (a system path, as is) from now on; the empty text
// restores /etc/machine-id. For tests.
void SetMachineIdPath(const std::string& path);
