// QVPontra2ControlPanel: the control panel's window; no arguments.
#include "controlpanel/gui/CPMainForm.h"
#include "gui/GuiApplication.h"

int main(int argc, char** argv) {
    TGuiApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QVPontra2ControlPanel"));
    TCPMainForm CPMainForm;
    CPMainForm.show();
    return QApplication::exec();
}
