// Secrets typed or piped to a program, never taken from its command line.
#pragma once

#include <string>

// One line of standard input (at most 4,096 bytes kept, a CR before the LF dropped), read byte
// by byte so no buffer keeps a copy. On a terminal the prompt goes to standard error first and
// nothing typed is echoed.
std::string ReadSecretLine(const std::string& prompt);
