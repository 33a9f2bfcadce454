/*
 * Provides the Qt message boxes behind TCPDialogs. Default captures the title in two lambdas.
 * MessageBox maps the kind to an icon and the buttons to Qt buttons, and maps Qt's answer back to
 * a TMsgResult. ShowError shows ErrorText in a critical box with an Ok button.
 */
#include "controlpanel/gui/CPDialogs.h"

#include <QMessageBox>

#include "gui/AnsiText.h"
#include "platform/sysutils/SysUtils.h"

namespace {

// Plain, and any value not listed, falls through to no icon.
QMessageBox::Icon IconOf(TMsgKind kind) {
    switch (kind) {
        case TMsgKind::Warning:
            return QMessageBox::Warning;
        case TMsgKind::Information:
            return QMessageBox::Information;
        case TMsgKind::Error:
            return QMessageBox::Critical;
        case TMsgKind::Plain:
            break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QString TCPDialogs::ErrorText(const QString& message) {
    // The rule looks at the last character as Windows-1252 holds it; the message itself stays as it
    // is, so that a name Windows-1252 cannot spell is shown whole.
    const std::string last = ToAnsi(message.right(1));
    // ErrorBoxText(last) gives last with its additions, and substr(last.size()) keeps only the
    // added tail; for example, if "x" gives "x.", only "." is appended to the full message. An
    // empty message gives an empty last, so all of ErrorBoxText("") is appended.
    return message + FromAnsi(ErrorBoxText(last).substr(last.size()));
}

TCPDialogs TCPDialogs::Default(const QString& title) {
    TCPDialogs d;
    d.MessageBox = [title](QWidget* owner, TMsgKind kind, TMsgButtons buttons, const QString& text) {
        QMessageBox box(IconOf(kind), title, text,
                        buttons == TMsgButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                        owner);
        switch (box.exec()) {
            case QMessageBox::Yes:
                return TMsgResult::Yes;
            case QMessageBox::No:
                return TMsgResult::No;
            default:
                // Closing the box without a button lands here: it counts as No for a Yes/No
                // question and as Ok otherwise.
                return buttons == TMsgButtons::YesNo ? TMsgResult::No : TMsgResult::Ok;
        }
    };
    d.ShowError = [title](QWidget* owner, const QString& message) {
        QMessageBox box(QMessageBox::Critical, title, ErrorText(message), QMessageBox::Ok, owner);
        box.exec();
    };
    return d;
}
