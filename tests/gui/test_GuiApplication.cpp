// Both Qt programs started where there is no display (built with the GUI only).
#include <QtGlobal>

#include <gtest/gtest.h>

#include "support/ServiceSupport.h"

TEST(GuiApplication, WithoutADisplayTheProgramsSaySoAndExitWithOne) {
    struct Case {
        const char* program;
        const char* name;
    } cases[] = {{QV_PROGRAM_QVPontra2ControlPanel, "QVPontra2ControlPanel"},
                 {QV_PROGRAM_QVPontra2IniConfig, "QVPontra2IniConfig"}};
    // An X display nothing serves, and no platform named.
    for (const Case& c : cases) {
        auto r = testsupport::RunProgram("/usr/bin/env", {"-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY",
                                                          "DISPLAY=:65432", c.program});
        EXPECT_EQ(r.ExitCode, 1) << c.name << "\n" << r.Err;
        EXPECT_NE(r.Err.find(std::string(c.name) +
                             ": no display to show the window on: start it in a graphical session (DISPLAY or "
                             "WAYLAND_DISPLAY set), or with QT_QPA_PLATFORM=offscreen\n"),
                  std::string::npos)
            << r.Err;
        EXPECT_EQ(r.Err.find("Reinstalling"), std::string::npos) << r.Err;
    }
}
