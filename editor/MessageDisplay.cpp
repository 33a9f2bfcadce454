/*
 * Shows one modal box per call, titled with the application name and owned by owner. A question
 * offers Yes and No, with No the default, and returns true only for Yes. Errors get the critical
 * icon, the other kinds no icon, and both return true after OK.
 */
#include "editor/MessageDisplay.h"

#include <QCoreApplication>
#include <QMessageBox>

bool ShowMessageBox(QWidget* owner, TMessageKind kind, const QString& text) {
    if (kind == TMessageKind::Question)
        return QMessageBox::question(owner, QCoreApplication::applicationName(), text,
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    QMessageBox box(kind == TMessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QCoreApplication::applicationName(), text, QMessageBox::Ok, owner);
    box.exec();
    return true;
}
