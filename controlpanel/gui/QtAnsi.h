// The window's edge: Qt holds Unicode, the layers below hold Windows-1252 bytes.
#pragma once

#include <QString>
#include <string>

#include "platform/ansi/Ansi.h"

inline QString AnsiToQString(const std::string& ansi) {
    const std::string utf8 = AnsiToUtf8(ansi);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

inline std::string QStringToAnsi(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return Utf8ToAnsi(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
}
