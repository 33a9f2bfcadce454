#include "gui/GuiApplication.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

QtMessageHandler previousHandler = nullptr;

// Qt's fatal message while the application starts up: no platform could be opened.
void StartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (previousHandler) previousHandler(type, context, message);
        return;
    }
    std::fprintf(stderr,
                 "%s: no display to show the window on: start it in a graphical session (DISPLAY or "
                 "WAYLAND_DISPLAY set), or with QT_QPA_PLATFORM=offscreen\n",
                 program_invocation_short_name);
    std::fflush(stderr);
    _exit(1);
}

// Runs before the base class's constructor: the handler is in place when Qt opens the platform.
int& WithStartupHandler(int& argc) {
    previousHandler = qInstallMessageHandler(StartupMessage);
    return argc;
}

}  // namespace

TGuiApplication::TGuiApplication(int& argc, char** argv) : QApplication(WithStartupHandler(argc), argv) {
    qInstallMessageHandler(previousHandler);
}
