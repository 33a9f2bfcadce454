// The Qt edge both programs share: controls hold Unicode, the layers Windows-1252 bytes.
#pragma once

#include <QString>
#include <string>

QString FromAnsi(const std::string& ansi);
// A character Windows-1252 lacks becomes "?".
std::string ToAnsi(const QString& text);
