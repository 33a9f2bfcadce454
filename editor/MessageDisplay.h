// The editor's message boxes: the error display (error icon, OK) and the plain message box, both
// titled with the application title. Forms take the function so that tests replace it.
#pragma once

#include <QString>
#include <functional>

class QWidget;

enum class TMessageKind { Error, Information };

// owner: the window the box belongs to; text: exactly what the box shows.
using TMessageDisplay = std::function<void(QWidget* owner, TMessageKind kind, const QString& text)>;

// A modal box titled with the application's name (QCoreApplication::applicationName).
void ShowMessageBox(QWidget* owner, TMessageKind kind, const QString& text);
