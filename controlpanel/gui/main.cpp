// QVPontra2ControlPanel: the control panel's window; no arguments.
#include <QApplication>

#include "controlpanel/gui/CPMainForm.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QVPontra2ControlPanel"));
    TCPMainForm CPMainForm;
    CPMainForm.show();
    return QApplication::exec();
}
