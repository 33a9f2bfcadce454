// The rule for the data folders, watched from outside: a pass over a layout with every kind of
// entry, traced with strace, names no path inside a data folder in any file-system call. Every
// name there is reached through the folder's own descriptor, so a name another user swaps
// between two calls cannot lead the service anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/Broker.h"
#include "support/Installation.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"

using testsupport::Broker;
using testsupport::Installation;
using testsupport::WriteFile;

namespace {

// strace's spelling of a string argument back to its bytes.
std::string Unescape(const std::string& quoted) {
    std::string bytes;
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            bytes += quoted[i];
            continue;
        }
        const char c = quoted[++i];
        if (c >= '0' && c <= '7') {
            int value = 0;
            for (int n = 0; n < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7'; ++n, ++i)
                value = value * 8 + (quoted[i] - '0');
            --i;
            bytes += static_cast<char>(value);
        } else if (c == 'x' && i + 2 < quoted.size()) {
            bytes += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            const char* escapes = "n\nt\tr\rv\vf\f\\\\\"\"";
            char plain = c;
            for (const char* e = escapes; *e; e += 2)
                if (*e == c) plain = e[1];
            bytes += plain;
        }
    }
    return bytes;
}

// The calls of the trace that name a path inside one of the folders, or open one of the folders
// themselves in a way that would follow a link put in its place.
std::vector<std::string> PathsInside(const std::string& trace, const std::vector<std::string>& folders) {
    std::vector<std::string> found;
    std::ifstream in(trace);
    const std::regex quoted("\"((?:[^\"\\\\]|\\\\.)*)\"");
    auto names = [&](const std::string& path, const std::string& line) {
        const bool opens = line.find(" open") != std::string::npos && line.find("O_NOFOLLOW") == std::string::npos;
        for (const std::string& folder : folders) {
            const std::string inside = folder.back() == '/' ? folder : folder + "/";
            if (path.compare(0, inside.size(), inside) != 0 && path + "/" != inside) continue;
            if (path.find_first_not_of('/', std::min(path.size(), inside.size())) != std::string::npos || opens)
                return true;
        }
        return false;
    };
    for (std::string line; std::getline(in, line);) {
        for (std::sregex_iterator m(line.begin(), line.end(), quoted), end; m != end; ++m)
            if (names(Unescape((*m)[1]), line)) {
                found.push_back(line);
                break;
            }
    }
    return found;
}

TEST(DataFolderAccess, APassReachesNoNameInADataFolderByItsPath) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    Broker broker;
    Installation inst(broker.Url());
    inst.Config.RouteFiles = true;
    inst.Config.MaxFileSizeKB = 1;
    inst.Config.SizeWarningEmails = "ti@loja.example";
    inst.WriteIni();
    const std::string out = inst.OutputDir(), in = inst.InputDir(), errors = inst.ErrorDir() + "Saida/";
    const std::string secret = inst.Dir() + "segredo";
    WriteFile(secret, "segredo");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    auto group = [&](const std::string& stem, const std::string& content) {
        WriteFile(out + stem + ".txt", content);
        WriteFile(out + stem + ".oki", "");
    };
    group("123_a", "a");                       // sent
    group("123_e", "");                        // empty: copied into the error folder
    group("123_g", std::string(2048, 'g'));    // over the limit: copied, with a warning
    group("semprefixo", "s");                  // refused by the routing: moved
    std::filesystem::remove(out + "123_l.txt");
    ASSERT_EQ(symlink(secret.c_str(), (out + "123_l.txt").c_str()), 0);
    std::filesystem::remove(out + "123_p.txt");
    ASSERT_EQ(mkfifo((out + "123_p.txt").c_str(), 0600), 0);
    WriteFile(out + "123_l.oki", "");
    WriteFile(out + "123_p.oki", "");
    // What an interrupted pass left aside, in both forms, and a link in the older form's place.
    ASSERT_EQ(mkdir((out + ".\\qvaside").c_str(), 0700), 0);
    WriteFile(out + ".\\qvaside/123_r.txt", "r");
    WriteFile(out + ".123_o.txt\\qvaside-0123abcd", "o");
    ASSERT_EQ(symlink(secret.c_str(), (out + ".123_k.txt\\qvaside-89abcdef").c_str()), 0);
    // Names the receive phase and the error folder will meet.
    ASSERT_EQ(mkfifo((in + "nota.xml").c_str(), 0600), 0);
    ASSERT_EQ(symlink(secret.c_str(), (in + "nota.oki").c_str()), 0);
    std::filesystem::create_directories(errors);
    ASSERT_EQ(symlink(secret.c_str(), (errors + "semprefixo.txt").c_str()), 0);
    broker.AddWaitingFile("7_nota.xml", "<nota/>");

    const std::string trace = inst.Dir() + "trace";
    const auto r = testsupport::RunProgram(
        "/usr/bin/strace", {"-f", "-qq", "-s", "65536", "-e", "trace=%file", "-o", trace, inst.Program(), "/CONSOLE"});
    ASSERT_TRUE(std::filesystem::exists(trace)) << r.Err;
    EXPECT_NE(r.Out.find("Recebido"), std::string::npos) << r.Out;  // the pass ran both phases
    const auto inside = PathsInside(trace, {inst.OutputDir(), inst.InputDir(), inst.ErrorDir(), inst.LogDir()});
    std::string listed;
    for (const std::string& line : inside) listed += line + "\n";
    EXPECT_TRUE(inside.empty()) << inside.size() << " calls by path:\n" << listed;
    EXPECT_EQ(testsupport::ReadFile(secret), "segredo");
}

}  // namespace
