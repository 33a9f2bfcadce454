/*
 * Qt-facing conversions built on the UTF-8 ones: QString to and from Windows-1252 bytes, plus two
 * checked forms that report a character Windows-1252 cannot spell instead of storing "?".
 */
#include "gui/AnsiText.h"

#include "platform/ansi/Ansi.h"
#include "platform/sysutils/SysUtils.h"

QString FromAnsi(const std::string& ansi) {
    return QString::fromStdString(AnsiToUtf8(ansi));
}

std::string ToAnsi(const QString& text) {
    return Utf8ToAnsi(text.toStdString());
}

std::string TypedAnsi(const QString& text, const QString& box) {
    std::string ansi;
    uint32_t missing = 0;
    // For example, missing 0x41F becomes "41f", is upper-cased to "41F" and is padded to "041F".
    if (!TryUtf8ToAnsi(text.toStdString(), ansi, &missing))
        throw Exception(ToAnsi(QStringLiteral("O campo %1 contém um caractere fora do Windows-1252 (U+%2).")
                                   .arg(box, QString::number(missing, 16).toUpper().rightJustified(4, '0'))));
    return ansi;
}

bool ProgramFolderToAnsi(const std::string& folder, std::string& ansi, QString& problem) {
    problem.clear();
    // problem is cleared first, so it stays empty on success.
    if (TryUtf8ToAnsi(folder, ansi)) return true;
    problem = QStringLiteral(
                  "A pasta do programa não pode ser usada: o Windows-1252 não escreve o nome \"%1\". "
                  "Instale o programa numa pasta cujo nome só tenha caracteres do Windows-1252.")
                  .arg(QString::fromStdString(folder));
    return false;
}
