// The Qt edge both programs share: controls hold Unicode, the layers Windows-1252 bytes.
#pragma once

#include <QString>
#include <string>

QString FromAnsi(const std::string& ansi);
// A character Windows-1252 lacks becomes "?": only for texts that came from Windows-1252.
std::string ToAnsi(const QString& text);
// What the operator typed in a box, in Windows-1252. A character Windows-1252 lacks is never
// stored as "?": raises Exception "O campo " + box + " contém um caractere fora do Windows-1252
// (U+XXXX).", box being the box's name as the window shows it.
std::string TypedAnsi(const QString& text, const QString& box);
// The program's folder as the system spells it (UTF-8) in Windows-1252: false, with the text the
// window shows at start, when Windows-1252 cannot spell it (the programs could not find their
// files under the name the layers would use).
bool ProgramFolderToAnsi(const std::string& folder, std::string& ansi, QString& problem);
