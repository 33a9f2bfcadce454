// QVPontra2Service: one console pass with "/CONSOLE", otherwise the service application.
#include <clocale>
#include <string>
#include <vector>

#include "platform/ansi/Ansi.h"
#include "platform/services/ServiceApplication.h"
#include "platform/sysutils/SysUtils.h"
#include "service/ConsoleRun.h"
#include "service/QVPontraServiceMain.h"

int main(int argc, char** argv) {
    // Before anything else: another user may be reading the process list.
    HideInstallPassword(argc, argv);
    RaiseDescriptorLimit();
    // Size texts print the system's decimal separator.
    std::setlocale(LC_NUMERIC, "");
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf8ToAnsi(argv[i]));
    if (FindCmdLineSwitch(args, "CONSOLE")) ExitWithErrorlevel(RunConsole(), FindCmdLineSwitch(args, "WAIT"));
    return RunServiceApplication(argc, argv);
}
