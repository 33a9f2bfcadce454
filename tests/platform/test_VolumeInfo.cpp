/*
 * Tests GetSystemVolumeSerial, which reads the file set by SetMachineIdPath and takes its first
 * eight characters as a hex number.
 */
#include "platform/fs/VolumeInfo.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

TEST(VolumeInfo, SerialIsTheMachineIdsFirstEightHexDigits) {
    testsupport::TempDir dir;
    struct Case {
        const char* content;
        bool ok;
        uint32_t serial;
    } cases[] = {
        {"0123abcd89ef4567aaaabbbbccccdddd\n", true, 0x0123ABCD},
        {"FFFFFFFF", true, 0xFFFFFFFF},
        {"00000000rest", true, 0},
        {"0123abc", false, 0},
        {"0123abcg", false, 0},
        {" 0123abcd", false, 0},
        {"", false, 0},
    };
    // Hex digits of either case count and anything after the eight is ignored; fewer than eight, a
    // non-hex character or a leading blank fail, and a failure leaves the serial untouched.
    for (const auto& c : cases) {
        testsupport::WriteFile(dir / "machine-id", c.content);
        SetMachineIdPath(dir / "machine-id");
        uint32_t serial = 0x5A5A5A5A;
        EXPECT_EQ(GetSystemVolumeSerial(serial), c.ok) << c.content;
        EXPECT_EQ(serial, c.ok ? c.serial : 0x5A5A5A5Au) << c.content;
    }
    uint32_t serial = 0;
    SetMachineIdPath(dir / "missing");
    EXPECT_FALSE(GetSystemVolumeSerial(serial));
    SetMachineIdPath(dir.Path());  // a folder
    EXPECT_FALSE(GetSystemVolumeSerial(serial));
    SetMachineIdPath("");
}

}  // namespace
