// The editor's message boxes: the error display (error icon, OK), the plain message box and the
// question (Yes, No; No the default), all titled with the application title. Forms take the
// function so that tests replace it.
#pragma once

#include <QString>
#include <functional>

class QWidget;

enum class TMessageKind { Error, Information, Question };

// owner: the window the box belongs to; text: exactly what the box shows. Returns whether the
// answer to a question was yes; true for the other kinds.
using TMessageDisplay = std::function<bool(QWidget* owner, TMessageKind kind, const QString& text)>;

// A modal box titled with the application's name (QCoreApplication::applicationName).
bool ShowMessageBox(QWidget* owner, TMessageKind kind, const QString& text);
