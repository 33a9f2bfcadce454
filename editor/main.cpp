// QVPontra2IniConfig: the configuration editor's dialog as the program's window.
#include <string>
#include <vector>

#include "editor/QVPontra2ConfigMain.h"
#include "gui/GuiApplication.h"
#include "platform/ansi/Ansi.h"

int main(int argc, char** argv) {
    // The application is made before anything else, so a missing display ends the program with its
    // own message before any window is built.
    TGuiApplication app(argc, argv);
    QApplication::setApplicationName(ApplicationTitle);
    std::vector<std::string> args;
    // This conversion is lossy: a character Windows-1252 lacks becomes "?".
    for (int i = 1; i < argc; ++i) args.push_back(Utf8ToAnsi(argv[i]));
    TQVPontraConfigMainForm form(args, TQVPontraConfigMainForm::RunningProgramFolder());
    form.show();
    return app.exec();
}
