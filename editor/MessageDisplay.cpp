#include "editor/MessageDisplay.h"

#include <QCoreApplication>
#include <QMessageBox>

void ShowMessageBox(QWidget* owner, TMessageKind kind, const QString& text) {
    QMessageBox box(kind == TMessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QCoreApplication::applicationName(), text, QMessageBox::Ok, owner);
    box.exec();
}
