// Secrets typed or piped to a program, never taken from its command line.
#pragma once

#include <string>

// One line of standard input (at most 4,096 bytes kept, a CR before the LF dropped), read byte
// by byte so no buffer keeps a copy. On a terminal the prompt goes to standard error first and
// nothing typed is echoed.
std::string ReadSecretLine(const std::string& prompt);

// A secret in UTF-8 (a line of ReadSecretLine, as terminals and scripts give it) as Windows-1252:
// false, with ansi empty, when it is not UTF-8 text of characters that Windows-1252 holds, since
// it would be checked or stored as another secret. The intermediate copies are wiped.
bool SecretToAnsi(const std::string& utf8, std::string& ansi);
