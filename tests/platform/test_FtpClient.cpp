#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/ftp/FtpClient.h"
#include "platform/sysutils/SysUtils.h"  // Exception
#include "support/FtpServer.h"
#include "support/Tinyproxy.h"

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no error)";
}

int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The server keeps names as the client's bytes, so they are looked up as bytes too.
bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::string AllBytes() {
    std::string s;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s + "\r\n\0\r\n" + std::string(1, '\0');
}

class FtpClientTest : public testing::Test {
protected:
    void SetUp() override {
        ftp.Host = "127.0.0.1";
        ftp.Port = server.Port();
        ftp.Username = server.User();
        ftp.Password = server.Password();
    }
    void LogIn() {
        ftp.Connect();
        ftp.Login();
    }

    testsupport::FtpServer server;
    TFtpClient ftp;
};

TEST_F(FtpClientTest, LoginOpensOneControlConnectionForEveryCommand) {
    WriteFile(server / "a.txt", "a");
    EXPECT_FALSE(ftp.LoggedIn());
    LogIn();
    EXPECT_TRUE(ftp.LoggedIn());
    std::filesystem::create_directory(server / "sub");
    ftp.ChangeDir("sub");
    ftp.Put("b", "b.txt");
    EXPECT_EQ(ftp.ListNames(), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(ftp.Get("b.txt"), "b");
    ftp.Delete("b.txt");
    ftp.Disconnect();
    EXPECT_FALSE(ftp.LoggedIn());
    std::string log = server.Log();
    EXPECT_EQ(Occurrences(log, "FTP session opened"), 1) << log;
    EXPECT_EQ(Occurrences(log, "logged in."), 1) << log;
    EXPECT_THAT(log, HasSubstr("<- QUIT")) << log;
}

TEST_F(FtpClientTest, WrongPasswordFailsWithTheServersReply) {
    ftp.Password = "wrong \xe9 password";
    ftp.Connect();
    std::string error = ErrorOf([&] { ftp.Login(); });
    EXPECT_EQ(error, "530 Authentication failed.");
    EXPECT_FALSE(ftp.LoggedIn());
    EXPECT_EQ(ErrorOf([&] { ftp.ListNames(); }), "Not connected.");
    // The same session can log in again once the password is right.
    ftp.Password = server.Password();
    LogIn();
    EXPECT_TRUE(ftp.ListNames().empty());
}

TEST_F(FtpClientTest, UnknownUserFailsWithTheServersReply) {
    ftp.Username = "nobody";
    ftp.Connect();
    EXPECT_EQ(ErrorOf([&] { ftp.Login(); }), "530 Authentication failed.");
}

TEST_F(FtpClientTest, UnreachableServerFailsWithTheReason) {
    int port = ClosedPort();
    ftp.Port = port;
    ftp.Connect();
    std::string error = ErrorOf([&] { ftp.Login(); });
    EXPECT_THAT(error, StartsWith("Failed to connect to 127.0.0.1 port " + std::to_string(port)));
    EXPECT_THAT(error, Not(HasSubstr(server.Password())));
    EXPECT_FALSE(ftp.LoggedIn());
}

TEST_F(FtpClientTest, BadSettingsAndMissingSessionFail) {
    ftp.Host = "";
    EXPECT_EQ(ErrorOf([&] { ftp.Connect(); }), "A host is required");
    ftp.Host = "bad host/name";
    EXPECT_EQ(ErrorOf([&] { ftp.Connect(); }), "Invalid FTP host: bad host/name");
    ftp.Host = "127.0.0.1";
    ftp.Port = 70000;
    EXPECT_EQ(ErrorOf([&] { ftp.Connect(); }), "Invalid FTP port: 70000");
    EXPECT_EQ(ErrorOf([&] { ftp.Login(); }), "Not connected.");
    ftp.Disconnect();  // nothing to end
    ftp.Port = server.Port();
    ftp.Host = "127.0.0.1";
    ftp.Connect();
    EXPECT_EQ(ErrorOf([&] { ftp.Get("a"); }), "Not connected.");
    EXPECT_EQ(ErrorOf([&] { ftp.Put("a", "a"); }), "Not connected.");
    EXPECT_EQ(ErrorOf([&] { ftp.Delete("a"); }), "Not connected.");
    EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir("a"); }), "Not connected.");
}

TEST_F(FtpClientTest, ChangeDirFollowsTheServer) {
    std::filesystem::create_directories(server / "out/deep er");
    WriteFile(server / "out/o.txt", "o");
    WriteFile(server / "out/deep er/d.txt", "d");
    WriteFile(server / "top.txt", "t");
    LogIn();

    ftp.ChangeDir("out");
    EXPECT_EQ(ftp.ListNames(), (std::vector<std::string>{"deep er", "o.txt"}));
    EXPECT_THAT(ErrorOf([&] { ftp.ChangeDir("missing"); }), StartsWith("550 "));
    EXPECT_EQ(ftp.Get("o.txt"), "o");  // still in "out"
    ftp.ChangeDir("deep er");
    EXPECT_EQ(ftp.ListNames(), std::vector<std::string>{"d.txt"});
    ftp.ChangeDir("..");
    EXPECT_EQ(ftp.Get("o.txt"), "o");
    ftp.ChangeDir("/");
    EXPECT_EQ(ftp.Get("top.txt"), "t");
    ftp.ChangeDir("/out/deep er/");
    EXPECT_EQ(ftp.Get("d.txt"), "d");
    ftp.ChangeDir("");
    EXPECT_EQ(ftp.Get("d.txt"), "d");
}

TEST_F(FtpClientTest, ListingKeepsNamesByteForByte) {
    const std::vector<std::string> names = {
        " lead", "A.OKI", "a b.txt", "a.dat", "a.oki", "a\xe7\xe3o \x80.txt", "sub"};
    for (const auto& n : names)
        if (n != "sub") WriteFile(server / n, n);
    std::filesystem::create_directory(server / "sub");
    LogIn();
    // pyftpdlib lists sorted by character; the client keeps the server's order.
    EXPECT_EQ(ftp.ListNames(), names);
    EXPECT_EQ(ftp.Get("a\xe7\xe3o \x80.txt"), "a\xe7\xe3o \x80.txt");
    EXPECT_EQ(ftp.Get(" lead"), " lead");
}

TEST_F(FtpClientTest, FailuresCarryTheServersReplyAndKeepTheSession) {
    std::filesystem::create_directory(server / "in");
    WriteFile(server / "in/x.txt", "x");
    LogIn();
    ftp.ChangeDir("in");
    EXPECT_EQ(ErrorOf([&] { ftp.Get("missing.txt"); }), "550 /in/missing.txt is not retrievable.");
    EXPECT_EQ(ErrorOf([&] { ftp.Delete("missing.txt"); }), "550 No such file or directory.");
    EXPECT_EQ(ErrorOf([&] { ftp.Put("x", "nofolder/x.txt"); }), "550 No such file or directory.");
    // Still logged in, still in "in".
    EXPECT_EQ(ftp.Get("x.txt"), "x");
    ftp.Delete("x.txt");
    EXPECT_FALSE(Exists(server / "in/x.txt"));
    EXPECT_EQ(Occurrences(server.Log(), "FTP session opened"), 1);
}

TEST_F(FtpClientTest, NamesThatWouldSplitACommandAreRefused) {
    WriteFile(server / "keep", "k");
    LogIn();
    for (const std::string& name :
         {std::string("x\r\nDELE keep"), std::string("x\nDELE keep"), std::string("x\0y", 3)}) {
        EXPECT_EQ(ErrorOf([&] { ftp.Delete(name); }), "Invalid character in FTP name");
        EXPECT_EQ(ErrorOf([&] { ftp.Put("", name); }), "Invalid character in FTP name");
        EXPECT_EQ(ErrorOf([&] { ftp.ChangeDir(name); }), "Invalid character in FTP name");
    }
    EXPECT_EQ(ErrorOf([&] { ftp.Get(""); }), "A file name is required");
    EXPECT_TRUE(Exists(server / "keep"));
}

TEST_F(FtpClientTest, DisconnectEndsTheSessionAndConnectStartsANewOne) {
    LogIn();
    ftp.Disconnect();
    EXPECT_EQ(ErrorOf([&] { ftp.ListNames(); }), "Not connected.");
    ftp.Disconnect();
    LogIn();
    ftp.Put("again", "again.txt");
    ftp.Disconnect();
    EXPECT_EQ(ReadFile(server / "again.txt"), "again");
    EXPECT_EQ(Occurrences(server.Log(), "<- QUIT"), 2);
}

TEST_F(FtpClientTest, ThroughTheProxysTunnelDataConnectionsArePassive) {
    testsupport::Tinyproxy proxy("proxyuser", "proxypw");
    ftp.ProxyHost = proxy.Host();
    ftp.ProxyPort = proxy.Port();
    ftp.ProxyUsername = "proxyuser";
    ftp.ProxyPassword = "proxypw";
    ftp.Passive = false;
    std::filesystem::create_directory(server / "in");
    const std::string bytes = AllBytes();
    LogIn();
    ftp.ChangeDir("in");
    ftp.Put(bytes, "up.bin");
    EXPECT_EQ(ReadFile(server / "in/up.bin"), bytes);
    EXPECT_EQ(ftp.ListNames(), std::vector<std::string>{"up.bin"});
    EXPECT_EQ(ftp.Get("up.bin"), bytes);
    ftp.Delete("up.bin");
    ftp.Disconnect();

    EXPECT_FALSE(Exists(server / "in/up.bin"));
    std::string log = server.Log();
    EXPECT_THAT(log, HasSubstr("<- EPSV"));
    EXPECT_THAT(log, Not(HasSubstr("<- EPRT")));
    EXPECT_THAT(log, Not(HasSubstr("<- PORT")));
    // The control connection and the three data connections, each tunnelled.
    EXPECT_EQ(Occurrences(proxy.Log(), "CONNECT 127.0.0.1:"), 4) << proxy.Log();
    EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT 127.0.0.1:" + std::to_string(server.Port())));
}

TEST_F(FtpClientTest, ARefusedProxyLoginFailsWithoutThePassword) {
    testsupport::Tinyproxy proxy("proxyuser", "proxypw");
    ftp.ProxyHost = proxy.Host();
    ftp.ProxyPort = proxy.Port();
    ftp.ProxyUsername = "proxyuser";
    ftp.ProxyPassword = "wrongpw";
    ftp.Connect();
    std::string error = ErrorOf([&] { ftp.Login(); });
    EXPECT_THAT(error, StartsWith("CONNECT tunnel failed, response 40"));
    EXPECT_THAT(error, Not(HasSubstr("wrongpw")));
    EXPECT_FALSE(ftp.LoggedIn());
}

// Transfers in both data-connection modes.
class FtpTransferTest : public FtpClientTest, public testing::WithParamInterface<bool> {};

TEST_P(FtpTransferTest, TransfersAreBinaryAndExact) {
    ftp.Passive = GetParam();
    const std::string bytes = AllBytes();
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    WriteFile(server / "in.bin", bytes);
    WriteFile(server / "big.bin", big);
    LogIn();

    EXPECT_EQ(ftp.Get("in.bin"), bytes);
    std::ostringstream out;
    ftp.Get("big.bin", out);
    EXPECT_TRUE(out.str() == big);

    ftp.Put(bytes, "up.bin");
    EXPECT_EQ(ReadFile(server / "up.bin"), bytes);
    std::istringstream in(big);
    ftp.Put(in, "up big.bin");
    EXPECT_TRUE(ReadFile(server / "up big.bin") == big);
    ftp.Put("", "empty.bin");
    EXPECT_TRUE(Exists(server / "empty.bin"));
    EXPECT_EQ(ftp.Get("empty.bin"), "");

    std::string log = server.Log();
    if (GetParam()) {
        EXPECT_THAT(log, HasSubstr("<- EPSV"));
        EXPECT_THAT(log, Not(HasSubstr("<- EPRT")));
    } else {
        EXPECT_THAT(log, HasSubstr("<- EPRT |1|127.0.0.1|"));
        EXPECT_THAT(log, Not(HasSubstr("<- EPSV")));
    }
    EXPECT_THAT(log, HasSubstr("<- TYPE I"));
}

TEST_P(FtpTransferTest, PutReplacesAndDeleteRemoves) {
    ftp.Passive = GetParam();
    WriteFile(server / "r\xe9sum\xe9.txt", "a longer old content");
    LogIn();
    ftp.Put("new", "r\xe9sum\xe9.txt");
    EXPECT_EQ(ReadFile(server / "r\xe9sum\xe9.txt"), "new");
    EXPECT_EQ(ftp.ListNames(), std::vector<std::string>{"r\xe9sum\xe9.txt"});
    ftp.Delete("r\xe9sum\xe9.txt");
    EXPECT_FALSE(Exists(server / "r\xe9sum\xe9.txt"));
    EXPECT_TRUE(ftp.ListNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpTransferTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

}  // namespace
