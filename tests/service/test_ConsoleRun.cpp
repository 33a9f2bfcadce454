// The real service program in a console run: its output, its errorlevels, both transports.
#include <gtest/gtest.h>

#include "support/Broker.h"
#include "support/Installation.h"

using testsupport::Broker;
using testsupport::Installation;

namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& suffix) {
    for (const std::string& l : lines)
        if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

int CountPrefixed(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const std::string& l : lines)
        if (l.size() > 21 && l.compare(21, text.size(), text) == 0) ++n;
    return n;
}

}  // namespace

TEST(ConsoleRun, MissingIniFileIsAConfigurationError) {
    Installation inst("http://127.0.0.1:1");
    for (const char* sw : {"/CONSOLE", "-console", "/Console"}) {
        auto r = inst.Run({"/INSTALL", sw});
        EXPECT_EQ(r.exitCode, 2) << sw;
        EXPECT_EQ(r.output, "Erro: O arquivo INI n\xe3o foi encontrado: " + inst.IniFile() +
                                "\r\nExiting with errorlevel: 2\r\n");
    }
}

TEST(ConsoleRun, InvalidConfigurationPrintsItsMessage) {
    Installation inst("http://127.0.0.1:1");
    inst.Config.Login = "";
    inst.WriteIni();
    auto r = inst.Run();
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.Lines().at(0), "Erro: Erro na configura\xe7\xe3o: Login n\xe3o informado");
}

TEST(ConsoleRun, FailedLoginEndsWithErrorlevelOneOverBothTransports) {
    Broker broker;
    broker.SetFault("login-user", "outro");
    for (bool wininet : {false, true}) {
        Installation inst(broker.Url());
        inst.Config.UseWinInet = wininet;
        inst.WriteIni();
        auto r = inst.Run();
        auto lines = r.Lines();
        EXPECT_EQ(r.exitCode, 1) << wininet;
        EXPECT_EQ(CountPrefixed(lines, "Login: "), 1) << r.output;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(HasLine(lines, "  QVPontra2Thread terminada.")) << r.output;
        EXPECT_EQ(lines.back(), "Exiting with errorlevel: 1");
        // The log file holds the same lines as the console.
        EXPECT_FALSE(testsupport::ReadFile(inst.LogDir() + "QVPontra2Service_" + lines[0].substr(6, 4) +
                                           lines[0].substr(3, 2) + lines[0].substr(0, 2) + ".log")
                         .empty());
    }
    // The login's form, as the broker saw it: encoded values, client type of a console run.
    auto logins = broker.RequestsTo("/login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].Field("Login"), "usuario");
    EXPECT_EQ(logins[0].Field("Tipo"), "Desconhecido");
    EXPECT_EQ(logins[1].version, "HTTP/1.0");
}
