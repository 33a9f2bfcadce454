// The message boxes of the control panel and the application's display of an error that reached
// a handler: one place, which tests replace.
#pragma once

#include <QString>
#include <functional>

class QWidget;

enum class TMsgKind { Plain, Warning, Information, Error };
enum class TMsgButtons { Ok, YesNo };
enum class TMsgResult { Ok, Yes, No };

struct TCPDialogs {
    // A box titled with the application's title; returns the button pressed.
    std::function<TMsgResult(QWidget* owner, TMsgKind kind, TMsgButtons buttons, const QString& text)>
        MessageBox;
    // The application's default error display: an error box with the message, a "." appended
    // when its last character sorts after ".".
    std::function<void(QWidget* owner, const QString& message)> ShowError;

    // Qt message boxes titled title.
    static TCPDialogs Default(const QString& title);
    // The text the default error display shows for message.
    static QString ErrorText(const QString& message);
};
