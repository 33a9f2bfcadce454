// Names of the program's own files beside a file it writes or removes, in the same folder:
// "." + the file's name (its first 200 bytes) + "\" + a kind + "-" + 8 lower-case hexadecimal
// digits. A received file never has a "\" in its name (its name is what follows the last "\" or
// "/" of the broker's), so none is ever taken for one of these.
#pragma once

#include <string>

// A fresh name for name (UTF-8, without folder); random, so it is unlikely to exist already.
std::string PrivateName(const std::string& name, const char* kind);
// Whether name has the form PrivateName gives for kind.
bool IsPrivateName(const std::string& name, const char* kind);
