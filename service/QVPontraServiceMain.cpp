#include "service/QVPontraServiceMain.h"

#include <cstdio>

int RunServiceApplication(int, char**) {
    std::fputs("QVPontra2Service: use /CONSOLE; the service mode is not built yet.\n", stderr);
    return 1;
}
