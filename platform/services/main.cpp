// qvpontra2-services start-auto: starts every service whose start type is automatic; for the
// machine's start-up (an init script or a systemd unit).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ansi/Ansi.h"
#include "platform/services/ServiceManager.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "start-auto") != 0) {
        std::fprintf(stderr, "usage: %s start-auto\n", argv[0]);
        return 2;
    }
    std::string errors;
    bool ok = StartAutomaticServices(errors);
    std::fputs(AnsiToUtf8(errors).c_str(), stderr);
    return ok ? 0 : 1;
}
