#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "platform/ftp/FtpClient.h"
#include "platform/net/StallRule.h"
#include "platform/sysutils/SysUtils.h"  // Exception
#include "support/FtpServer.h"
#include "support/NetTest.h"
#include "support/Tinyproxy.h"

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::ReadFile;
using testsupport::Names;
using testsupport::WriteFile;
namespace ftpfault = testsupport::ftpfault;
namespace ftpperm = testsupport::ftpperm;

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

void PointAt(TFtpClient& ftp, const testsupport::FtpServer& server) {
    ftp.Host = "127.0.0.1";
    ftp.Port = server.Port();
    ftp.Username = server.User();
    ftp.Password = server.Password();
}

class FtpClientTest : public testing::Test {
protected:
    void SetUp() override { PointAt(ftp, server); }
    void LogIn() {
        ftp.Connect();
        ftp.Login();
    }

    testsupport::FtpServer server;
    TFtpClient ftp;
};

// A server that misbehaves as the test's handler says, and a client logged in to it, with
// data connections active or passive.
struct MisbehavingServer {
    explicit MisbehavingServer(const std::string& handler, bool passive = false,
                               const std::string& perm = ftpperm::All)
        : server(handler) {
        if (perm != ftpperm::All) server.Restart(handler, perm);
        PointAt(ftp, server);
        ftp.Passive = passive;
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
    EXPECT_EQ(ErrorOf([&] { ftp.Get("missing.txt"); }), "550 No such file or directory.");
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

namespace {

// The older file of the name a store replaces.
const std::string kOlder(12000, 'o');

// The size a server gives, a number however written, must meet the bytes of a fetch and of a
// store; a server that gives none is taken at its data.
TEST(FtpClientSize, EveryByteOfTheDataConnectionIsKeptAndMustMeetTheServersSize) {
    const std::string file = testsupport::PatternBytes(10240);
    struct Case {
        const char* name;
        const std::string& handler;
        const char* getError;  // empty: the whole file comes
        const char* putError;  // empty: the store lands
    } cases[] = {
        {"SIZE smaller than the file", ftpfault::SizeSmaller,
         "The data connection brought 10240 bytes where the server's SIZE gave 5000: f.bin",
         "The server kept 5000 bytes of the 10240 sent: up.bin"},
        {"SIZE larger than the file", ftpfault::SizeLarger,
         "The data connection brought 10240 bytes where the server's SIZE gave 20000: f.bin",
         "The server kept 20000 bytes of the 10240 sent: up.bin"},
        {"SIZE refused", ftpfault::SizeRefused, "", ""},
        {"SIZE with leading zeros", ftpfault::SizeWithZeros, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisbehavingServer peer(c.handler);
        WriteFile(peer.server / "f.bin", file);
        if (*c.getError) {
            EXPECT_EQ(ErrorOf([&] { peer.ftp.Get("f.bin"); }), c.getError);
        } else {
            EXPECT_TRUE(peer.ftp.Get("f.bin") == file);
        }
        if (*c.putError) {
            EXPECT_EQ(ErrorOf([&] { peer.ftp.Put(file, "up.bin"); }), c.putError);
            EXPECT_THAT(Names(peer.server.Home()), testing::ElementsAre("f.bin"));
        } else {
            peer.ftp.Put(file, "up.bin");
            EXPECT_TRUE(ReadFile(peer.server / "up.bin") == file);
        }
    }
}

// A store the server cuts short but answers 226 is caught by its size: under the temporary
// name the older file stays whole; stored under its own name, the part is deleted.
TEST(FtpClientSize, AStoreCutShortButAnswered226Fails) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "temporary name");
        MisbehavingServer peer(ftpfault::StoreCutShort);
        WriteFile(peer.server / "f.bin", kOlder);
        peer.ftp.StoreInPlace = inPlace;
        EXPECT_EQ(ErrorOf([&] { peer.ftp.Put(testsupport::PatternBytes(5120000), "f.bin"); }),
                  "The server kept 2560000 bytes of the 5120000 sent: f.bin");
        if (inPlace) {
            EXPECT_THAT(Names(peer.server.Home()), testing::IsEmpty());
        } else {
            EXPECT_EQ(ReadFile(peer.server / "f.bin"), kOlder);
            EXPECT_THAT(Names(peer.server.Home()), testing::ElementsAre("f.bin"));
        }
        peer.ftp.Put("pequeno", "g.bin");  // under the cut the store goes on
        EXPECT_EQ(ReadFile(peer.server / "g.bin"), "pequeno");
    }
}

// Failures read as themselves in both modes (active mode once had libcurl's stale note).
class FtpFailureText : public testing::TestWithParam<bool> {};

TEST_P(FtpFailureText, ACutShortRetrAndAStoreOnAFullDiskSayWhatHappened) {
    {
        MisbehavingServer peer(ftpfault::RetrCutShort, GetParam());
        WriteFile(peer.server / "f.bin", testsupport::PatternBytes(10240));
        const std::string error = ErrorOf([&] { peer.ftp.Get("f.bin"); });
        EXPECT_EQ(error, "451 Requested action aborted: local error in processing.");
    }
    {
        MisbehavingServer peer(ftpfault::StoreDiskFull, GetParam());
        WriteFile(peer.server / "f.bin", kOlder);
        const std::string error = ErrorOf([&] { peer.ftp.Put(testsupport::PatternBytes(5 << 20), "f.bin"); });
        EXPECT_EQ(error, "452 Insufficient storage space.");
        // The older file is whole and the fragment is gone.
        EXPECT_EQ(ReadFile(peer.server / "f.bin"), kOlder);
        EXPECT_THAT(Names(peer.server.Home()), testing::ElementsAre("f.bin"));
        EXPECT_THAT(peer.server.Log(), HasSubstr("<- DELE .qvpontra2-"));
    }
}

// A temporary refusal is no success: the store fails, and so does the deletion; the older file
// stays and no temporary file is left.
TEST_P(FtpFailureText, ATemporaryRefusalOfTheRenameOrTheDeletionFails) {
    const std::string busy = "450 Requested file action not taken: file busy.";
    {
        MisbehavingServer peer(ftpfault::RenameBusy, GetParam());
        WriteFile(peer.server / "f.bin", kOlder);
        EXPECT_EQ(ErrorOf([&] { peer.ftp.Put("novo", "f.bin"); }), busy);
        EXPECT_EQ(ErrorOf([&] { peer.ftp.Put("novo", "g.bin"); }), busy);
        EXPECT_EQ(ReadFile(peer.server / "f.bin"), kOlder);
        EXPECT_THAT(Names(peer.server.Home()), testing::ElementsAre("f.bin"));
        EXPECT_FALSE(peer.ftp.StoreInPlace);
        // Still logged in, the session goes on.
        EXPECT_EQ(peer.ftp.Get("f.bin"), kOlder);
    }
    {
        MisbehavingServer peer(ftpfault::DeleteBusy, GetParam());
        WriteFile(peer.server / "f.bin", kOlder);
        EXPECT_EQ(ErrorOf([&] { peer.ftp.Delete("f.bin"); }), busy);
        EXPECT_EQ(ReadFile(peer.server / "f.bin"), kOlder);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpFailureText, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

// A server that refuses the temporary name or the rename for good gets the file under its own
// name, as every later store of the client; the temporary file is deleted where the server
// lets it be. A rename that does not replace an existing file is repeated once it is deleted.
TEST(FtpClientStore, WhereTheTemporaryNameOrTheRenameIsRefusedTheFileLandsUnderItsOwnName) {
    struct Case {
        const char* name;
        const std::string& handler;
        const std::string& perm;
        const char* refusal;  // as OnStoreInPlace hears it; empty: the rename did it
        bool temporaryLeft;   // the server refuses its deletion
    } cases[] = {
        {"rename refused", ftpfault::RenameRefused, ftpperm::All, "^RNTO f\\.bin: 553 Rename refused\\.$",
         false},
        {"write only", "", ftpperm::WriteOnly,
         "^RNFR \\.qvpontra2-[0-9]+-[0-9]+-[0-9]+\\.part: 550 Not enough privileges\\.$", true},
        {"write and delete, no rename", "", ftpperm::WriteAndDelete,
         "^RNFR \\.qvpontra2-[0-9]+-[0-9]+-[0-9]+\\.part: 550 Not enough privileges\\.$", false},
        {"names beginning with a dot refused", ftpfault::DotNamesRefused, ftpperm::All,
         "^STOR \\.qvpontra2-[0-9]+-[0-9]+-[0-9]+\\.part: 553 File names beginning with a dot are not "
         "allowed\\.$",
         false},
        {"rename keeps an existing target", ftpfault::RenameKeepsTarget, ftpperm::All, "", false},
        {"rename keeps an existing target, no delete", ftpfault::RenameKeepsTarget, ftpperm::WriteAndRename,
         "^RNTO f\\.bin: 550 Cannot create a file when that file already exists\\.$", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisbehavingServer peer(c.handler, false, c.perm);
        WriteFile(peer.server / "f.bin", kOlder);
        std::vector<std::string> heard;
        peer.ftp.OnStoreInPlace = [&](const std::string& refusal) { heard.push_back(refusal); };

        peer.ftp.Put("novo", "f.bin");
        peer.ftp.Put("outro", "g.bin");

        EXPECT_EQ(ReadFile(peer.server / "f.bin"), "novo");
        EXPECT_EQ(ReadFile(peer.server / "g.bin"), "outro");
        std::vector<std::string> names = Names(peer.server.Home());
        EXPECT_EQ(names.size(), c.temporaryLeft ? 3u : 2u);
        for (const std::string& n : names) {
            if (n != "f.bin" && n != "g.bin") {
                EXPECT_TRUE(TFtpClient::IsTemporaryName(n)) << n;
            }
        }
        const std::string log = peer.server.Log();
        // A rename refused at its source is no rename that keeps the target: the older file is
        // never deleted before the new one is in place, and the rename is not tried again.
        if (std::string(c.refusal).starts_with("^RNFR")) {
            EXPECT_THAT(log, Not(HasSubstr("<- DELE f.bin")));
            EXPECT_EQ(Occurrences(log, "<- RNFR"), 1) << log;
        }
        if (*c.refusal) {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_THAT(heard[0], testing::MatchesRegex(c.refusal));
            EXPECT_TRUE(peer.ftp.StoreInPlace);
            // From then on straight under the name.
            EXPECT_EQ(Occurrences(log, "<- STOR .qvpontra2-"), 1) << log;
            EXPECT_THAT(log, HasSubstr("<- STOR g.bin"));
        } else {
            EXPECT_THAT(heard, testing::IsEmpty());
            EXPECT_FALSE(peer.ftp.StoreInPlace);
            EXPECT_THAT(log, HasSubstr("<- DELE f.bin"));
            EXPECT_EQ(Occurrences(log, "<- STOR .qvpontra2-"), 2) << log;
            EXPECT_THAT(log, Not(HasSubstr("<- STOR f.bin")));
        }
    }
}

// A rename refused at its source (a server that lets the account delete but not rename):
// the file is stored again under its own name over the older one, which stays whole until then.
TEST(FtpClientStore, ARenameRefusedAtItsSourceNeverDeletesTheOlderFile) {
    MisbehavingServer peer("", false, ftpperm::WriteAndDelete);
    WriteFile(peer.server / "f.bin", kOlder);
    peer.ftp.Put("novo", "f.bin");
    EXPECT_EQ(ReadFile(peer.server / "f.bin"), "novo");
    const std::string log = peer.server.Log();
    EXPECT_EQ(Occurrences(log, "<- RNFR"), 1) << log;
    EXPECT_THAT(log, Not(HasSubstr("<- DELE f.bin")));
    EXPECT_THAT(log, HasSubstr("<- STOR f.bin"));
    EXPECT_TRUE(peer.ftp.StoreInPlace);
}

// A temporary refusal (4xx) of the STOR under the temporary name is no refusal of the name: the
// store fails, the older file stays whole, and the next store tries the temporary name again.
TEST(FtpClientStore, ATemporaryRefusalOfTheTemporaryNameFailsTheStore) {
    for (bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        MisbehavingServer peer(ftpfault::DotNamesBusy, passive);
        WriteFile(peer.server / "f.bin", kOlder);
        std::vector<std::string> heard;
        peer.ftp.OnStoreInPlace = [&](const std::string& refusal) { heard.push_back(refusal); };
        const std::string busy = "450 Requested file action not taken: file busy.";
        EXPECT_EQ(ErrorOf([&] { peer.ftp.Put("novo", "f.bin"); }), busy);
        EXPECT_EQ(ErrorOf([&] { peer.ftp.Put("outro", "g.bin"); }), busy);
        EXPECT_FALSE(peer.ftp.StoreInPlace);
        EXPECT_THAT(heard, testing::IsEmpty());
        EXPECT_EQ(ReadFile(peer.server / "f.bin"), kOlder);
        EXPECT_THAT(Names(peer.server.Home()), testing::ElementsAre("f.bin"));
        const std::string log = peer.server.Log();
        EXPECT_EQ(Occurrences(log, "<- STOR .qvpontra2-"), 2) << log;
        EXPECT_THAT(log, Not(HasSubstr("<- STOR f.bin")));
        EXPECT_THAT(log, Not(HasSubstr("<- STOR g.bin")));
    }
}

// A stream that cannot go back is not stored twice: the refusal stands.
TEST(FtpClientStore, AStreamThatCannotGoBackFailsWithTheRefusal) {
    MisbehavingServer peer(ftpfault::RenameRefused);
    struct OneWay : std::streambuf {
        std::string data = "uma vez";
        OneWay() { setg(data.data(), data.data(), data.data() + data.size()); }
    } oneWay;
    std::istream in(&oneWay);
    EXPECT_EQ(ErrorOf([&] { peer.ftp.Put(in, "f.bin"); }), "RNTO f.bin: 553 Rename refused.");
    EXPECT_THAT(Names(peer.server.Home()), testing::IsEmpty());
    std::istringstream again("de novo");
    peer.ftp.Put(again, "f.bin");
    EXPECT_EQ(ReadFile(peer.server / "f.bin"), "de novo");
}

// libcurl takes a stored name only in a URL, where it refuses control characters: such a name
// can be renamed onto, not stored under itself.
TEST(FtpClientStore, ANameWithAControlCharacterIsNotStoredInPlace) {
    MisbehavingServer peer("");
    peer.ftp.StoreInPlace = true;
    EXPECT_EQ(ErrorOf([&] { peer.ftp.Put("x", "a\tb.txt"); }),
              "A name with a control character cannot be stored under itself: a\tb.txt");
    EXPECT_THAT(Names(peer.server.Home()), testing::IsEmpty());
}

TEST_F(FtpClientTest, AStoreIsRenamedOntoItsNameOnceComplete) {
    WriteFile(server / "f.bin", kOlder);
    LogIn();
    ftp.Put("novo", "f.bin");
    EXPECT_EQ(ReadFile(server / "f.bin"), "novo");
    EXPECT_THAT(Names(server.Home()), testing::ElementsAre("f.bin"));
    const std::string log = server.Log();
    EXPECT_THAT(log, HasSubstr("<- STOR .qvpontra2-"));
    EXPECT_THAT(log, HasSubstr("<- RNFR .qvpontra2-"));
    EXPECT_THAT(log, HasSubstr("<- RNTO f.bin"));
    EXPECT_THAT(log, Not(HasSubstr("<- STOR f.bin")));
}

// libcurl takes a fetched name only in a URL, where it refuses control characters; every
// other operation sends the name as it is.
TEST_F(FtpClientTest, NamesWithTabsAndControlBytesAreStoredListedAndDeleted) {
    const std::vector<std::string> names = {"a\tb.dat",
                                            std::string("c\x01"
                                                        "d.dat"),
                                            "e\x1f.oki"};
    LogIn();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(TFtpClient::CanGet(name));
        ftp.Put(name, name);
        EXPECT_EQ(ReadFile(server / name), name);
        EXPECT_EQ(ErrorOf([&] { ftp.Get(name); }),
                  "A name with a control character cannot be fetched: " + name);
    }
    EXPECT_TRUE(TFtpClient::CanGet("a b\xe7.dat"));
    EXPECT_EQ(ftp.ListNames(), names);
    for (const auto& name : names) ftp.Delete(name);
    EXPECT_TRUE(ftp.ListNames().empty());
}

// A peer that stops moving, on the control or on a data connection: each fails after the
// stall time, made small here.
class FtpStall : public testing::TestWithParam<bool> {
protected:
    FtpStall() { SetStallLimits(2, 1); }
    ~FtpStall() override { SetStallLimits(120, 1); }
};

TEST_P(FtpStall, ASilentPeerFailsTheOperationWithinTheStallTime) {
    struct Case {
        const char* name;
        const std::string& handler;
        std::function<void(TFtpClient&)> action;
        const char* error;
    } cases[] = {
        {"a greeting that never comes", ftpfault::NoGreeting, [](TFtpClient&) {}, "timeout|timed out"},
        {"an unanswered RETR", ftpfault::RetrUnanswered, [](TFtpClient& ftp) { ftp.Get("f.bin"); },
         "^Timeout was reached; the command left unanswered: RETR f\\.bin$"},
        {"a data connection that sends nothing", ftpfault::RetrSilent,
         [](TFtpClient& ftp) { ftp.Get("f.bin"); },
         "^Timeout was reached; the command left unanswered: RETR f\\.bin$"},
        {"a data connection the server never reads", ftpfault::StoreUnread,
         [](TFtpClient& ftp) { ftp.Put(testsupport::PatternBytes(32 << 20), "f.bin"); },
         "^Timeout was reached; the command left unanswered: STOR \\.qvpontra2-[0-9-]+\\.part$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FtpServer server(c.handler);
        WriteFile(server / "f.bin", "f");
        TFtpClient ftp;
        PointAt(ftp, server);
        ftp.Passive = GetParam();
        const auto start = std::chrono::steady_clock::now();
        const std::string error = ErrorOf([&] {
            ftp.Connect();
            ftp.Login();
            c.action(ftp);
        });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(error, testing::ContainsRegex(c.error));
        EXPECT_LT(took, std::chrono::seconds(30)) << error;  // well within the rule's own 120 s
        EXPECT_THAT(error, Not(HasSubstr("inet_ntop")));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpStall, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

}  // namespace

namespace {

// A refusal of thousands of lines is given by its first lines and its line count; past what
// libcurl reads of a reply, the count is a lower bound.
TEST(FtpClientReplies, ALongReplyIsCutToItsFirstLinesAndItsLineCount) {
    MisbehavingServer peer(ftpfault::LongRefusal);
    WriteFile(peer.server / "f.bin", "f");
    const std::string cwd = ErrorOf([&] { peer.ftp.ChangeDir("saida"); });
    EXPECT_EQ(cwd,
              "550-Line 1 of a refusal. 550-Line 2 of a refusal. 550-Line 3 of a refusal. ... (10000 lines)");
    const std::string retr = ErrorOf([&] { peer.ftp.Get("f.bin"); });
    EXPECT_THAT(retr, StartsWith("550-Line 1 of a refusal that goes on and on, more than libcurl takes. "
                                 "550-Line 2 of"));
    EXPECT_THAT(retr, testing::ContainsRegex(" \\.\\.\\. \\(more than [0-9]+ lines\\)$"));
    EXPECT_LE(retr.size(), 350u);
    EXPECT_EQ(peer.ftp.ListNames(), std::vector<std::string>{"f.bin"});  // the session goes on
}

TEST_F(FtpClientTest, ModificationTimeAndTemporaryNames) {
    WriteFile(server / "f.bin", "f");
    const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(utimensat(AT_FDCWD, (server / "f.bin").c_str(), times, 0), 0);
    LogIn();
    int64_t seconds = 0;
    EXPECT_TRUE(ftp.ModificationTime("f.bin", seconds));
    EXPECT_EQ(seconds, 1700000000);
    EXPECT_FALSE(ftp.ModificationTime("missing.bin", seconds));

    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {
        {".qvpontra2-123-456-7.part", true}, {".qvpontra2-x.part", true},     {".qvpontra2-.part", false},
        {"qvpontra2-123-456-7.part", false}, {".qvpontra2-1-2-3.txt", false}, {"a.part", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TFtpClient::IsTemporaryName(c.name), c.temporary) << c.name;
}

// Servers that hide names beginning with "." from a plain NLST show them to "NLST -a"; one that
// takes "-a" for a name (pyftpdlib answers 550) gets the plain NLST.
TEST(FtpClientListing, ListAllNamesGivesTheNamesBeginningWithADot) {
    const std::vector<std::string> all = {".perfil", ".qvpontra2-1-2-3.part", "a.txt"};
    struct Case {
        const char* name;
        const std::string& handler;
        std::vector<std::string> plain;
    } cases[] = {
        {"NLST hides dot-names", ftpfault::NlstHidesDotNames, {"a.txt"}},
        {"-a taken for a name", "", all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MisbehavingServer peer(c.handler);
        std::filesystem::create_directory(peer.server / "saida");
        for (const std::string& n : all) WriteFile(peer.server / ("saida/" + n), n);
        peer.ftp.ChangeDir("saida");
        EXPECT_EQ(peer.ftp.ListNames(), c.plain);
        EXPECT_EQ(peer.ftp.ListAllNames(), all);
        EXPECT_EQ(peer.ftp.Get("a.txt"), "a.txt");  // the session goes on, in its folder
        EXPECT_EQ(Occurrences(peer.server.Log(), "FTP session opened"), 1);
    }
}

// SIZE and MDTM in one request, whatever TYPE a listing left the server in (pyftpdlib refuses
// SIZE in ASCII mode); a missing file and a server that answers neither give an empty stamp.
TEST(FtpClientStamp, AStampHoldsWhatTheServerGives) {
    {
        MisbehavingServer peer("");
        WriteFile(peer.server / "f.bin", "12345");
        const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // 2023-11-14 22:13:20 UTC
        ASSERT_EQ(utimensat(AT_FDCWD, (peer.server / "f.bin").c_str(), times, 0), 0);
        peer.ftp.ListNames();  // TYPE A
        const TFtpFileStamp stamp = peer.ftp.Stamp("f.bin");
        EXPECT_TRUE(stamp.HasSize);
        EXPECT_EQ(stamp.Size, 5u);
        EXPECT_EQ(stamp.Time, "20231114221320");
        EXPECT_TRUE(stamp.Known());
        EXPECT_TRUE(stamp.Matches(peer.ftp.Stamp("f.bin")));
        const TFtpFileStamp missing = peer.ftp.Stamp("missing.bin");
        EXPECT_FALSE(missing.Known());
        EXPECT_FALSE(stamp.Matches(missing));
        EXPECT_EQ(peer.ftp.Get("f.bin"), "12345");
    }
    {
        MisbehavingServer peer(ftpfault::NoStamps);
        WriteFile(peer.server / "f.bin", "12345");
        const TFtpFileStamp stamp = peer.ftp.Stamp("f.bin");
        EXPECT_FALSE(stamp.Known());
        EXPECT_EQ(peer.ftp.Get("f.bin"), "12345");
    }
}

TEST(FtpClientStamp, AStampMatchesWhatItHolds) {
    const TFtpFileStamp both{true, 5, "20231114221320"};
    const TFtpFileStamp sizeOnly{true, 5, ""};
    const TFtpFileStamp timeOnly{false, 0, "20231114221320"};
    const TFtpFileStamp none;
    EXPECT_TRUE(both.Matches(both));
    EXPECT_FALSE(both.Matches({true, 6, "20231114221320"}));
    EXPECT_FALSE(both.Matches({true, 5, "20231114221321"}));
    EXPECT_FALSE(both.Matches(sizeOnly));
    EXPECT_FALSE(both.Matches(timeOnly));
    EXPECT_TRUE(sizeOnly.Matches(both));
    EXPECT_TRUE(timeOnly.Matches(both));
    EXPECT_TRUE(none.Matches(both));
    EXPECT_TRUE(none.Matches(none));
    EXPECT_FALSE(none.Known());
}

}  // namespace
