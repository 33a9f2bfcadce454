/*
 * Reads one secret line from standard input with terminal echo turned off, and restores the
 * terminal settings afterwards. It also converts such a UTF-8 secret to Windows-1252, accepting
 * the result only when converting it back gives the same bytes.
 */
#include "platform/sysutils/SecretInput.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ansi/Ansi.h"

namespace {
constexpr size_t kMaxSecretLine = 4096;
}  // namespace

std::string ReadSecretLine(const std::string& prompt) {
    termios saved{};
    bool quiet = false;
    if (isatty(STDIN_FILENO)) {
        // Echo off before the prompt shows, so nothing typed after it is echoed.
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios silent = saved;
            silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // With ECHONL the newline is still echoed, so the cursor moves on after Enter while
            // the secret stays hidden.
            silent.c_lflag |= ECHONL;
            // TCSAFLUSH discards input typed before the change. quiet records whether the terminal
            // has to be restored afterwards.
            quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) == 0;
        }
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
    }
    std::string line;
    line.reserve(kMaxSecretLine);  // no reallocation leaves a copy behind
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input, a read error or LF ends the line. Bytes past 4,096 are still read but
        // dropped, so the whole line is consumed.
        if (n <= 0 || c == '\n') break;
        if (line.size() < kMaxSecretLine) line += c;
    }
    if (quiet) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool SecretToAnsi(const std::string& utf8, std::string& ansi) {
    ansi = Utf8ToAnsi(utf8);
    std::string back = AnsiToUtf8(ansi);
    // Only a conversion that maps back to exactly the original bytes is accepted.
    const bool exact = back == utf8;
    explicit_bzero(back.data(), back.size());
    if (!exact) {
        explicit_bzero(ansi.data(), ansi.size());
        ansi.clear();
    }
    return exact;
}
