// The send phase in local-folders mode: console passes of the worker against the stand-in
// broker, what the broker received and what stayed in the folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ansi/Ansi.h"
#include "platform/deflate/Deflate.h"
#include "platform/fs/ExclusiveOpen.h"
#include "platform/fs/FindFiles.h"
#include "platform/sysutils/Streams.h"
#include "service/QV_Utils_NoDeps.h"
#include "support/Broker.h"
#include "support/Installation.h"
#include "support/Mount.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"
#include "support/Worker.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testsupport::ReadFile;
using testsupport::Names;
using testsupport::WriteFile;

namespace {

std::vector<std::string> PartNames(const testsupport::RecordedRequest& r) {
    std::vector<std::string> names;
    for (auto& p : r.parts) names.push_back(p.name);
    return names;
}

class SendFiles : public testing::Test {
protected:
    SendFiles() : setup(broker.Url(), false) {}
    testsupport::Broker broker;
    testsupport::WorkerSetup setup;
    TQVPontra2Config& config = setup.config;
    std::string Out(const std::string& name = "") const { return config.OutputDir + name; }
    std::string ErrOut(const std::string& name) const { return config.ErrorSubDir("Saida") + "/" + name; }
    uint32_t Pass() { return setup.RunConsolePass(true, false); }
    std::vector<testsupport::RecordedRequest> Posts() const { return broker.RequestsTo("/receberarquivos"); }
};

// Over both transports.
class SendFilesOver : public SendFiles, public testing::WithParamInterface<bool> {
protected:
    SendFilesOver() { config.UseWinInet = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Transport, SendFilesOver, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WinInet" : "BuiltIn"; });

}  // namespace

TEST_P(SendFilesOver, GroupWithCompressionRoutingAndOrgCode) {
    config.Compress = true;
    config.RouteFiles = true;
    config.BOrgCode = " ORG 7 ";
    std::string content;
    for (int i = 0; i < 2000; ++i) content += "linha " + std::to_string(i) + " do pedido\r\n";
    WriteFile(Out("123_pedido.txt"), content);
    WriteFile(Out("123_pedido.oki"), "");
    WriteFile(Out("outro.txt"), "fica");

    EXPECT_EQ(Pass(), 0u);

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto& post = posts[0];
    EXPECT_THAT(PartNames(post), ElementsAre("Compactacao", "IDOwner", "Arquivo1", "QVPontraBOrgCode"));
    EXPECT_EQ(post.Field("Compactacao"), "S");
    EXPECT_EQ(post.Field("IDOwner"), "123");
    EXPECT_EQ(post.Field("QVPontraBOrgCode"), " ORG 7 ");
    const auto& part = post.parts[2];
    EXPECT_EQ(part.filename, Out("123_pedido.txt"));
    EXPECT_EQ(part.contentType, "application/octet-stream");
    EXPECT_EQ(InflateRaw(part.data), content);
    EXPECT_LT(part.data.size(), content.size());
    EXPECT_EQ(broker.ReceivedFile("123_pedido.txt"), content);
    EXPECT_THAT(setup.PassLines(), ElementsAre("Enviando: \"" + Out("123_pedido.txt") + "\" " +
                                               FormatFileSize(static_cast<int32_t>(part.data.size()))));
    EXPECT_THAT(Names(Out()), ElementsAre("outro.txt"));
}

TEST_P(SendFilesOver, ConfirmationInAnyLetterCaseOrTheGroupStays) {
    struct Case {
        const char* fault;  // the broker's "conf" setting
        const char* shown;  // the confirmation the message shows; null: accepted
    } cases[] = {
        {"", nullptr},   {"value:GRUPO_A\xc7\xc3O", nullptr}, {"value:Grupo_A\xe7\xe3o", nullptr},
        {"missing", ""}, {"wrong", "WRONG-grupo_a\xe7\xe3o"}, {"value:grupo_a\xe7\xe3", "grupo_a\xe7\xe3"},
    };
    const std::string group = "grupo_a\xe7\xe3o";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        broker.SetFault("conf", c.fault);
        setup.lines.clear();
        WriteFile(AnsiToUtf8(Out(group + ".dat")), "dados");
        WriteFile(AnsiToUtf8(Out(group + ".oki")), "");
        EXPECT_EQ(Pass(), c.shown ? 1u : 0u);  // a failed group fails the run
        std::vector<std::string> expected = {"Enviando: \"" + Out(group + ".dat") + "\" 5Bytes"};
        if (c.shown) {
            expected.push_back(
                "Erro no envio de arquivo: Header de confirma\xe7\xe3o inv\xe1lido. Deveria ser \"" + group +
                "\" mas \xe9 \"" + c.shown + "\".");
            EXPECT_EQ(Names(Out()).size(), 2u);
        } else {
            EXPECT_THAT(Names(Out()), IsEmpty());
        }
        EXPECT_EQ(setup.PassLines(), expected);
        std::filesystem::remove_all(Out());
        std::filesystem::create_directories(Out());
    }
    EXPECT_EQ(Posts().size(), std::size(cases));
}

// A producer releases a new version of a group while the old one is being posted: the new
// version stays (with its release file) and goes out at the next pass. Also when it differs from
// the old one only in its inode (renamed over it, of the same size, with the old one's times) or
// only in its time's nanoseconds (rewritten in place, of the same size, within the same second).
TEST_P(SendFilesOver, NewVersionWrittenDuringThePostIsKept) {
    const std::string dat = Out("123_big.dat");
    auto times = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st;
    };
    auto setTimes = [](const std::string& path, timespec modified) {
        const timespec both[2] = {modified, modified};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
    };
    struct Case {
        const char* how;
        std::string content;
        bool replaceRelease;  // the producer writes the release file again too
        std::function<void(const std::string&)> write;
    } cases[] = {
        {"renamed over", "versao 2, maior", true,
         [&](const std::string& content) {
             WriteFile(Out(".novo"), content);
             std::filesystem::rename(Out(".novo"), dat);
             WriteFile(Out(".novo.oki"), "");
             std::filesystem::rename(Out(".novo.oki"), Out("123_big.oki"));
         }},
        {"rewritten in place", "versao 2, maior", false,
         [&](const std::string& content) { WriteFile(dat, content); }},
        {"renamed over, same size and times", "versao 3", false,
         [&](const std::string& content) {
             WriteFile(Out(".novo"), content);
             setTimes(Out(".novo"), times(dat).st_mtim);  // touch -r
             std::filesystem::rename(Out(".novo"), dat);
         }},
        {"rewritten in place, same size, same second", "versao 4", false,
         [&](const std::string& content) {
             timespec old = times(dat).st_mtim;
             WriteFile(dat, content);
             old.tv_nsec = old.tv_nsec == 0 ? 1 : old.tv_nsec - 1;
             setTimes(dat, old);
         }},
    };
    broker.SetFault("delay:/receberarquivos", "400");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        broker.ClearRecord();
        setup.lines.clear();
        WriteFile(dat, "versao 1");
        WriteFile(Out("123_big.oki"), "");
        std::thread producer([&] {
            testsupport::WaitUntil([&] { return !Posts().empty(); }, 10000);
            c.write(c.content);
        });
        EXPECT_EQ(Pass(), 0u);
        producer.join();
        EXPECT_EQ(broker.ReceivedFile("123_big.dat"), "versao 1");
        EXPECT_THAT(Names(Out()), ElementsAre("123_big.dat", "123_big.oki"));
        EXPECT_EQ(ReadFile(dat), c.content);
        std::vector<std::string> expected = {"Enviando: \"" + dat + "\" 8Bytes"};
        for (const char* name : {"123_big.oki", "123_big.dat"})
            if (c.replaceRelease || std::string(name) == "123_big.dat")
                expected.push_back(
                    "Arquivo alterado depois de lido, n\xe3o exclu\xed"
                    "do (vai na pr\xf3xima passagem): \"" +
                    Out(name) + "\"");
        EXPECT_THAT(setup.PassLines(), testing::UnorderedElementsAreArray(expected));

        EXPECT_EQ(Pass(), 0u);
        EXPECT_EQ(broker.ReceivedFile("123_big.dat"), c.content);
        EXPECT_THAT(Names(Out()), IsEmpty());
    }
}

// Saida on a file system with one-second times and 128-byte inodes, which gives a freed inode to
// the next new file: while the broker holds its answer, the producer renames two new versions of
// the same size over the member and touches the release file. The version read is held open
// until its deletion, so the last version cannot take its inode: it stays, and goes at the next
// pass. Several trials, as the race is the file system's.
TEST_F(SendFiles, NewVersionsOnAFileSystemWithOneSecondTimesAreNeverTakenForTheOneSent) {
    std::string whyNot;
    const auto fs = testsupport::Mount::Ext4Image(16, {"-I", "128"}, whyNot);
    if (!fs) GTEST_SKIP() << whyNot;
    config.OutputDir = fs->Path() + "saida/";
    std::filesystem::create_directory(config.OutputDir);
    const std::string dat = Out("lote.dat"), oki = Out("lote.oki");
    broker.SetFault("delay:/receberarquivos", "150");
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        broker.ClearRecord();
        broker.ClearReceivedFiles();
        WriteFile(dat, "versao 1");
        WriteFile(oki, "");
        std::thread producer([&] {
            testsupport::WaitUntil([&] { return !Posts().empty(); }, 10000);
            for (const char* version : {"versao 2", "versao 3"}) {
                WriteFile(Out(".novo"), version);
                std::filesystem::rename(Out(".novo"), dat);
            }
            utimensat(AT_FDCWD, oki.c_str(), nullptr, 0);
        });
        EXPECT_EQ(Pass(), 0u);
        producer.join();
        EXPECT_EQ(broker.ReceivedFile("lote.dat"), "versao 1");
        ASSERT_EQ(ReadFile(dat), "versao 3");
        ASSERT_TRUE(std::filesystem::exists(oki));
        EXPECT_EQ(Pass(), 0u);
        EXPECT_EQ(broker.ReceivedFile("lote.dat"), "versao 3");
        ASSERT_THAT(Names(Out()), IsEmpty());
    }
}

// Without a free inode in Saida the set-aside folder cannot be made: no group is posted (it
// could not be deleted after its confirmation, and would go again at every pass), and each pass
// says why once. Once there is room the group goes, once.
TEST_F(SendFiles, WithoutRoomForTheSetAsideFolderNoGroupIsPosted) {
    std::string whyNot;
    const auto fs = testsupport::Mount::Tmpfs("nr_inodes=16,mode=0755", whyNot);
    if (!fs) GTEST_SKIP() << whyNot;
    config.OutputDir = fs->Path();
    for (const char* name : {"pedido.txt", "pedido.oki", "outro.txt", "outro.oki"}) WriteFile(Out(name), "item");
    std::vector<std::string> filler;
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 100) << "the file system takes more files than it has inodes";
        const std::string path = Out("enchimento." + std::to_string(i));
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        close(fd);
        filler.push_back(path);
    }
    const std::string why = "Erro no envio de arquivo: N\xe3o foi poss\xedvel criar a pasta \"" + Out(".\\qvaside") +
                            "\" (" + SysErrorMessage(ENOSPC) + "); nenhum grupo \xe9 enviado nesta passagem";
    for (int pass = 0; pass < 2; ++pass) {
        setup.lines.clear();
        EXPECT_EQ(Pass(), 1u);
        EXPECT_THAT(setup.PassLines(), ElementsAre(why));
    }
    EXPECT_THAT(Posts(), IsEmpty());
    for (const std::string& path : filler) std::filesystem::remove(path);
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Posts().size(), 2u);
    EXPECT_THAT(broker.ReceivedFiles(), ElementsAre("outro.txt", "pedido.txt"));
    EXPECT_THAT(Names(Out()), IsEmpty());
}

// A group larger than the descriptors the process may hold fails whole with the system's
// reason: nothing is posted or deleted. With the limit back, it goes.
TEST_F(SendFiles, AGroupBeyondTheDescriptorLimitFailsWholeAndStays) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer probes memory through a pipe of its own, which this test leaves no room for.
    GTEST_SKIP() << "the sanitizer's checks need a free descriptor, which this test uses up";
#endif
    constexpr int kMembers = 200;
    for (int i = 0; i < kMembers; ++i) WriteFile(Out("lote." + std::to_string(i)), "item");
    WriteFile(Out("lote.oki"), "");
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    {
        const auto open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
        struct Restore {
            const struct rlimit& limit;
            ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{before};
        struct rlimit low = before;
        low.rlim_cur = static_cast<rlim_t>(open + kMembers / 2);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        EXPECT_EQ(Pass(), 1u);
    }
    EXPECT_THAT(Posts(), IsEmpty());
    const auto lines = setup.PassLines();
    ASSERT_FALSE(lines.empty());
    // Whichever open met the limit first: a member's or the log file's.
    EXPECT_THAT(lines.back(), testing::StartsWith("Erro no envio de arquivo: "));
    EXPECT_THAT(lines.back(), testing::EndsWith(SysErrorMessage(EMFILE)));
    EXPECT_EQ(Names(Out()).size(), static_cast<size_t>(kMembers + 1));
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(broker.ReceivedFiles().size(), static_cast<size_t>(kMembers));
    EXPECT_THAT(Names(Out()), IsEmpty());
}

// A producer renames a new version over every member of a large group while the pass deletes
// the group, from the moment the first member goes and from the last member to the first: each
// new version is either found and put back or lands after its member was taken, and none is
// deleted unsent. Repeated until the renames have met the deletion half-way a few times.
TEST_F(SendFiles, NewVersionsRenamedOverMembersWhileTheGroupIsDeletedAreNeverLost) {
    constexpr int kMembers = 500;
    const std::string spare = setup.dir / "produtor/";
    std::filesystem::create_directories(spare);
    auto member = [](int i) { return "lote." + std::to_string(i); };
    int met = 0, trial = 0;
    for (; trial < 30 && met < 3; ++trial) {
        SCOPED_TRACE(trial);
        broker.ClearRecord();
        broker.ClearReceivedFiles();
        setup.lines.clear();
        for (int i = 0; i < kMembers; ++i) {
            WriteFile(Out(member(i)), "versao 1 de " + std::to_string(i));
            WriteFile(spare + member(i), "versao 2 de " + std::to_string(i));
        }
        WriteFile(Out("lote.oki"), "");
        // The pass deletes in the folder's own order.
        const std::vector<std::string> order = FindFiles(Out(), "lote.*", TSearchFilter::Everything);
        std::thread producer([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::filesystem::exists(Out(order.front())) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            for (auto it = order.rbegin(); it != order.rend(); ++it)
                if (*it != "lote.oki") std::filesystem::rename(spare + *it, Out(*it));
        });
        EXPECT_EQ(Pass(), 0u);
        producer.join();

        int changed = 0;
        for (const std::string& line : setup.PassLines())
            changed += line.rfind("Arquivo alterado depois de lido", 0) == 0;
        met += changed > 0 && changed < kMembers;
        std::vector<std::string> expected;
        for (int i = 0; i < kMembers; ++i) {
            expected.push_back(member(i));
            ASSERT_EQ(ReadFile(Out(member(i))), "versao 2 de " + std::to_string(i));
        }
        if (changed) expected.push_back("lote.oki");
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(Names(Out()), expected);

        // The next release sends every new version.
        if (!changed) WriteFile(Out("lote.oki"), "");
        EXPECT_EQ(Pass(), 0u);
        for (int i = 0; i < kMembers; ++i)
            ASSERT_EQ(broker.ReceivedFile(member(i)), "versao 2 de " + std::to_string(i));
        ASSERT_THAT(Names(Out()), IsEmpty());
    }
    EXPECT_GE(met, 1) << "the renames never met the deletion in " << trial << " trials";
}

// The real program killed at a random moment of a large group's deletion, with and without a
// producer renaming new versions over the members meanwhile: at most one file was aside, the
// next pass hands it back, and every member's last version is at the broker or in the folder
// under its own name, with no set-aside file left.
TEST(SendFilesKilled, DuringTheDeletionNothingIsLostOrLeftAside) {
    constexpr int kMembers = 3000;
    testsupport::Broker broker;
    testsupport::Installation inst(broker.Url());
    inst.WriteIni();
    const std::string out = inst.OutputDir();
    const std::string spare = inst.Dir() + "produtor/";
    std::filesystem::create_directories(spare);
    auto member = [](int i) { return "lote." + std::to_string(i); };
    auto version = [](int v, int i) { return "versao " + std::to_string(v) + " de " + std::to_string(i); };
    std::mt19937 random{std::random_device{}()};
    int midway = 0;
    for (const bool producing : {false, true}) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(std::string(producing ? "with" : "without") + " a producer, trial " +
                         std::to_string(trial));
            broker.ClearReceivedFiles();
            for (int i = 0; i < kMembers; ++i) {
                WriteFile(out + member(i), version(1, i));
                if (producing) WriteFile(spare + member(i), version(2, i));
            }
            WriteFile(out + "lote.oki", "");
            // Data files go first, in the folder's order.
            std::vector<std::string> order = FindFiles(out, "lote.*", TSearchFilter::Everything);
            std::erase(order, "lote.oki");
            const pid_t child = inst.StartConsole();
            auto deleting = [&] {
                struct stat st;
                return lstat((out + order.front()).c_str(), &st) != 0;
            };
            std::atomic<bool> killed{false};
            std::thread producer([&] {
                if (!producing) return;
                while (!deleting()) {
                    if (killed) return;  // the deletion never began
                    std::this_thread::yield();
                }
                for (auto it = order.rbegin(); it != order.rend(); ++it)
                    std::filesystem::rename(spare + *it, out + *it);
            });
            const bool started = testsupport::WaitUntil(deleting, 60000);
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 50000)(random)));
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            killed = true;
            producer.join();
            ASSERT_TRUE(started);

            int left = 0, aside = 0;
            for (auto& e : std::filesystem::directory_iterator(out)) {
                const std::string name = e.path().filename();
                if (name == ".\\qvaside")
                    aside += std::distance(std::filesystem::directory_iterator(e.path()), {});
                else if (name.find("\\qvaside-") != std::string::npos)
                    ++aside;  // the form beside the name
                else
                    left += name != "lote.oki";
            }
            EXPECT_LE(aside, 1);
            midway += left > 0 && left < kMembers;

            const auto next = inst.Run();
            EXPECT_EQ(next.exitCode, 0) << next.output;
            const int last = producing ? 2 : 1;
            for (int i = 0; i < kMembers; ++i) {
                const std::string here = out + member(i);
                const bool kept = std::filesystem::exists(here) && ReadFile(here) == version(last, i);
                ASSERT_TRUE(kept || broker.ReceivedFile(member(i)) == version(last, i)) << member(i);
            }
            for (auto& e : std::filesystem::directory_iterator(out)) {
                const std::string name = e.path().filename();
                ASSERT_EQ(name.rfind("lote.", 0), 0u) << name;
                ASSERT_TRUE(e.is_regular_file()) << name;
            }
            // Without a producer the group went whole: what was left goes again.
            if (!producing) {
                EXPECT_TRUE(std::filesystem::is_empty(out));
            }
            std::filesystem::remove_all(out);
            std::filesystem::create_directories(out);
        }
    }
    EXPECT_GE(midway, 1) << "no kill met the deletion half-way";
}

// The group goes whole; an earlier copy of a name in the error folder keeps its file, and the
// newer one takes the name with the time, logged with both names.
TEST_F(SendFiles, RoutingRefusalMovesTheGroupToSaida) {
    config.RouteFiles = true;
    WriteFile(Out("pedido.oki"), "");
    WriteFile(Out("pedido.txt"), "um");
    WriteFile(Out("PEDIDO.txt.bak"), "dois");
    WriteFile(Out("pedidos.txt"), "outro grupo");
    WriteFile(ErrOut("pedido.txt"), "antigo");

    EXPECT_EQ(Pass(), 1u);  // a refused group fails the run

    EXPECT_THAT(Posts(), IsEmpty());
    EXPECT_THAT(Names(Out()), ElementsAre("pedidos.txt"));
    const auto copies = Names(config.ErrorSubDir("Saida"));
    ASSERT_EQ(copies.size(), 4u);
    const std::string taken = copies[1];
    EXPECT_THAT(copies, ElementsAre("PEDIDO.txt.bak", taken, "pedido.oki", "pedido.txt"));
    EXPECT_THAT(taken, testing::MatchesRegex("pedido\\.[0-9]{8}-[0-9]{6}\\.txt"));
    EXPECT_EQ(ReadFile(ErrOut("pedido.txt")), "antigo");
    EXPECT_EQ(ReadFile(ErrOut(taken)), "um");
    EXPECT_EQ(ReadFile(ErrOut("PEDIDO.txt.bak")), "dois");
    EXPECT_THAT(
        setup.PassLines(),
        ElementsAre("Arquivo \"" + Out("pedido.txt") + "\" guardado como \"" + ErrOut(taken) + "\": j\xe1 existe \"" +
                        ErrOut("pedido.txt") + "\"",
                    "Erro no envio de arquivo: O QVPontra est\xe1 configurado para rotear arquivos e o "
                    "arquivo n\xe3o est\xe1 prefixado com o ID do usu\xe1rio destino. pedido.oki"));
}

TEST_F(SendFiles, RoutingPrefixReadAsANumber) {
    config.RouteFiles = true;
    struct Case {
        const char* stem;
        const char* owner;  // null: "ID inválido", the group stays
    } cases[] = {
        {"007_a", "7"},     {"0x1F_b", "31"}, {"-5_c", "-5"},     {"12_a_b", "12"},
        {"abc_d", nullptr}, {"_e", nullptr},  {"1 2_f", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stem);
        broker.ClearRecord();
        setup.lines.clear();
        const std::string stem = c.stem;
        WriteFile(Out(stem + ".oki"), "");
        WriteFile(Out(stem + ".txt"), "x");
        EXPECT_EQ(Pass(), c.owner ? 0u : 1u);
        if (c.owner) {
            ASSERT_EQ(Posts().size(), 1u);
            EXPECT_EQ(Posts()[0].Field("IDOwner"), c.owner);
            EXPECT_THAT(Names(Out()), IsEmpty());
        } else {
            EXPECT_THAT(Posts(), IsEmpty());
            EXPECT_THAT(setup.PassLines(),
                        ElementsAre("Erro no envio de arquivo: ID inv\xe1lido prefixado no arquivo " + stem +
                                    ".oki"));
            EXPECT_THAT(Names(Out()), ElementsAre(stem + ".oki", stem + ".txt"));
            std::filesystem::remove(Out(stem + ".oki"));
            std::filesystem::remove(Out(stem + ".txt"));
        }
    }
}

TEST_F(SendFiles, EmptyAndOversizeFilesAreSetAsideAndWarned) {
    config.MaxFileSizeKB = 1;
    config.BOrgCode = "ORG";
    config.SizeWarningEmails =
        " ops@example.com;;\"Chefe <&>\" <chefe@example.com>;Finan\xe7\x61s \x80 <f@example.com>;";
    const std::string big(1100, 'g');
    WriteFile(Out("lote.oki"), "");
    WriteFile(Out("lote.vazio"), "");
    WriteFile(Out("lote.<&>"), big);
    WriteFile(Out("lote.dat"), "0123456789");

    EXPECT_EQ(Pass(), 0u);

    auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    // The warning goes out while the group is collected, before the group's own form.
    EXPECT_THAT(PartNames(posts[0]), ElementsAre("EMailAviso", "Arquivo1", "QVPontraBOrgCode"));
    EXPECT_EQ(posts[0].Field("EMailAviso"), "S");
    EXPECT_EQ(posts[0].parts[1].filename, "EMailAviso.xml");
    EXPECT_EQ(posts[0].parts[1].contentType, "application/octet-stream");
    const std::string path = Out("lote.<&>");
    EXPECT_EQ(
        posts[0].parts[1].data,
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<QVBrokerXMLMessage><QVHeaders><TipoMensagem>EmailLivre</TipoMensagem>"
        "<ID>[QVPontra] lote.&lt;&amp;&gt; ultrapassado o tamanho m\xe1ximo</ID></QVHeaders>"
        "<Mensagem><Para NodeType=\"Itens\">"
        "<Item><EMAIL Tipo=\"String\"> ops@example.com</EMAIL></Item>"
        "<Item><EMAIL Tipo=\"String\"/></Item>"
        "<Item><EMAIL Tipo=\"String\">\"Chefe &lt;&amp;&gt;\" &lt;chefe@example.com&gt;</EMAIL></Item>"
        "<Item><EMAIL Tipo=\"String\">Finan\xe7\x61s &#8364; &lt;f@example.com&gt;</EMAIL></Item>"
        "</Para>"
        "<ASSUNTO Tipo=\"String\">[QVPontra] lote.&lt;&amp;&gt; ultrapassado o tamanho m\xe1ximo</ASSUNTO>"
        "<TEXTO Tipo=\"String\">O arquivo " +
            config.OutputDir +
            "lote.&lt;&amp;&gt; (1.07 KB) ultrapassou o tamanho m\xe1ximo configurado (1 KB). </TEXTO>"
            "</Mensagem></QVBrokerXMLMessage>\n");
    // Numbers without gaps: the one file sent is Arquivo1.
    EXPECT_THAT(PartNames(posts[1]), ElementsAre("Arquivo1", "QVPontraBOrgCode"));
    EXPECT_EQ(posts[1].parts[0].filename, Out("lote.dat"));
    EXPECT_THAT(setup.PassLines(),
                UnorderedElementsAre("Enviando: Arquivo com 0 bytes: " + Out("lote.vazio"),
                                     "Enviando: Arquivo com 1.07 KB, ultrapassado o limite de 1 KB: " + path,
                                     "Enviando: \"" + Out("lote.dat") + "\" 10Bytes"));
    // Every file of the group goes, the set-aside copies stay.
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_EQ(ReadFile(ErrOut("lote.vazio")), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(ErrOut("lote.vazio")));
    EXPECT_EQ(ReadFile(config.ErrorSubDir("SaidaArquivosGrandes") + "/lote.<&>"), big);
}

TEST_F(SendFiles, GroupOfSetAsideFilesOnlyPostsNothing) {
    WriteFile(Out("so.oki"), "");
    WriteFile(Out("so.txt"), "");
    EXPECT_EQ(Pass(), 0u);
    EXPECT_THAT(Posts(), IsEmpty());
    EXPECT_THAT(setup.PassLines(), ElementsAre("Enviando: Arquivo com 0 bytes: " + Out("so.txt")));
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_THAT(Names(config.ErrorSubDir("Saida")), ElementsAre("so.txt"));
}

TEST_F(SendFiles, FailedWarningKeepsTheGroup) {
    config.MaxFileSizeKB = 1;
    config.SizeWarningEmails = "ops@example.com";
    broker.SetFault("conf", "wrong");
    WriteFile(Out("g.oki"), "");
    WriteFile(Out("g.dat"), std::string(2048, 'x'));
    EXPECT_EQ(Pass(), 1u);
    EXPECT_EQ(Posts().size(), 1u);
    EXPECT_THAT(
        setup.PassLines(),
        ElementsAre(
            "Erro no envio de arquivo: Header de confirma\xe7\xe3o do arquivo de e-mail inv\xe1lido."));
    EXPECT_THAT(Names(Out()), ElementsAre("g.dat", "g.oki"));
}

TEST_F(SendFiles, ReleaseFilesInAnyCaseAndReleaseFileWithoutData) {
    WriteFile(Out("SOZINHO.OKI"), "");
    WriteFile(Out("par.Oki"), "");
    WriteFile(Out("PAR.dat"), "dados");
    WriteFile(Out("sem_oki.dat"), "espera");
    EXPECT_EQ(Pass(), 0u);
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].parts.at(0).filename, Out("PAR.dat"));
    EXPECT_THAT(setup.PassLines(),
                UnorderedElementsAre("Arquivo .OKI encontrado sem arquivos correspondentes: SOZINHO",
                                     "Enviando: \"" + Out("PAR.dat") + "\" 5Bytes"));
    EXPECT_THAT(Names(Out()), ElementsAre("sem_oki.dat"));
}

TEST_F(SendFiles, ProcessWithoutOkiTakesEveryPlainFile) {
    config.ProcessWithoutOki = true;
    WriteFile(Out("a.txt"), "a1");
    WriteFile(Out("a.xml"), "a2");
    WriteFile(Out("b"), "b1");
    WriteFile(Out(".oculto.txt"), "h");
    std::filesystem::create_directories(Out("pasta.d"));
    EXPECT_EQ(Pass(), 0u);
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 2u);
    std::vector<std::vector<std::string>> filenames;
    for (auto& p : posts) {
        std::vector<std::string> f;
        for (auto& part : p.parts) f.push_back(part.filename);
        std::sort(f.begin(), f.end());
        filenames.push_back(f);
    }
    EXPECT_THAT(filenames,
                UnorderedElementsAre(ElementsAre(Out("a.txt"), Out("a.xml")), ElementsAre(Out("b"))));
    // A group's second file is gone when the search reaches it: no line for it.
    EXPECT_EQ(setup.PassLines().size(), 3u);
    EXPECT_THAT(Names(Out()), ElementsAre(".oculto.txt", "pasta.d"));
}

TEST_F(SendFiles, NestedGroupsInEitherOrderAndAGroupWrittenDuringThePass) {
    // The folder is read once: whichever of the nested groups comes first, the other one sees
    // what the first has deleted, and no group fails for it. Which one comes first is the
    // folder's own order, so stems and orders of creation are tried until both have run.
    bool ran[2] = {};  // the outer group's release file first; the inner one's
    for (int i = 0; i < 64 && !(ran[0] && ran[1]); ++i) {
        const std::string s = "g" + std::to_string(i);
        SCOPED_TRACE(s);
        const std::vector<std::pair<std::string, std::string>> outer = {{s + ".oki", ""}, {s + ".txt", "a"}};
        const std::vector<std::pair<std::string, std::string>> inner = {{s + ".b.oki", ""},
                                                                        {s + ".b.dat", "ab"}};
        for (const auto& group : i % 2 ? std::vector{inner, outer} : std::vector{outer, inner})
            for (const auto& [name, content] : group) WriteFile(Out(name), content);
        const bool outerFirst = FindFiles(Out(), "*.oki", TSearchFilter::Everything).front() == s + ".oki";
        ran[outerFirst ? 0 : 1] = true;
        broker.ClearRecord();
        broker.ClearReceivedFiles();
        setup.lines.clear();
        EXPECT_EQ(Pass(), 0u);
        EXPECT_THAT(setup.PassLines(),
                    UnorderedElementsAre("Enviando: \"" + Out(s + ".txt") + "\" 1Bytes",
                                         "Enviando: \"" + Out(s + ".b.dat") + "\" 2Bytes"));
        EXPECT_EQ(Posts().size(), outerFirst ? 1u : 2u);
        EXPECT_THAT(broker.ReceivedFiles(), ElementsAre(s + ".b.dat", s + ".txt"));
        EXPECT_THAT(Names(Out()), IsEmpty());
    }
    EXPECT_TRUE(ran[0] && ran[1]) << "the folder gave the nested groups in one order only";

    broker.ClearRecord();
    broker.ClearReceivedFiles();
    setup.lines.clear();
    WriteFile(Out("a.oki"), "");
    WriteFile(Out("a.txt"), "a");
    WriteFile(Out("a.b.oki"), "");
    WriteFile(Out("a.b.dat"), "ab");
    // A producer writes a group while the first post is on its way: it goes at the next pass.
    broker.SetFault("delay:/receberarquivos", "200");
    std::thread producer([&] {
        for (int i = 0; i < 500 && broker.RequestsTo("/receberarquivos").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        WriteFile(Out("c.dat"), "c");
        WriteFile(Out("c.oki"), "");
    });
    EXPECT_EQ(Pass(), 0u);
    producer.join();
    size_t parts = 0;
    for (auto& post : Posts()) parts += post.parts.size();
    EXPECT_EQ(parts, 2u);
    for (auto& line : setup.PassLines()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("Erro")));
    EXPECT_THAT(broker.ReceivedFiles(), ElementsAre("a.b.dat", "a.txt"));
    EXPECT_THAT(Names(Out()), ElementsAre("c.dat", "c.oki"));

    broker.ClearFaults();
    EXPECT_EQ(Pass(), 0u);
    EXPECT_THAT(broker.ReceivedFiles(), ElementsAre("a.b.dat", "a.txt", "c.dat"));
    EXPECT_THAT(Names(Out()), IsEmpty());
}

TEST_F(SendFiles, FailedDeletionKeepsThatFileAndTheRest) {
    // A folder cannot be deleted as a file; as a release file it is never opened. The data files
    // go first, then the release files in the folder's order: from the one that cannot be
    // deleted on, they stay, and the group is released still.
    std::filesystem::create_directories(Out("d.oki"));
    WriteFile(Out("d.OKI"), "");
    WriteFile(Out("d.dat"), "1");
    WriteFile(Out("d.txt"), "2");
    WriteFile(Out("d.xml"), "3");
    std::vector<std::string> releases;
    for (const std::string& name : FindFiles(Out(), "d.*", TSearchFilter::Everything))
        if (LowerCase(ExtractFileExt(name)) == ".oki") releases.push_back(name);
    EXPECT_EQ(Pass(), 1u);
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Posts()[0].parts.size(), 3u);
    EXPECT_EQ(setup.PassLines().back(),
              "Erro no envio de arquivo: N\xe3o foi poss\xedvel excluir \"" + Out("d.oki") + "\"");
    std::vector<std::string> kept(std::find(releases.begin(), releases.end(), "d.oki"), releases.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Names(Out()), kept);
}

TEST_F(SendFiles, MissingOutputFolderAndLockedFile) {
    std::filesystem::remove_all(Out());
    EXPECT_EQ(Pass(), 0u);
    EXPECT_THAT(setup.PassLines(), IsEmpty());

    // A file another program holds locked fails its group for this pass; nothing is lost.
    std::filesystem::create_directories(Out());
    WriteFile(Out("t.oki"), "");
    WriteFile(Out("t.dat"), "x");
    {
        TExclusiveFile held = TExclusiveFile::OpenRead(Out("t.dat"));
        EXPECT_EQ(Pass(), 1u);
    }
    EXPECT_THAT(Posts(), IsEmpty());
    ASSERT_EQ(setup.PassLines().size(), 1u);
    EXPECT_THAT(setup.PassLines()[0],
                testing::StartsWith("Erro no envio de arquivo: Cannot open file \"" + Out("t.dat")));
    EXPECT_THAT(Names(Out()), ElementsAre("t.dat", "t.oki"));
}

TEST_F(SendFiles, FailedPostKeepsTheGroup) {
    broker.SetFault("status:/receberarquivos", "500");
    WriteFile(Out("p.oki"), "");
    WriteFile(Out("p.dat"), "x");
    EXPECT_EQ(Pass(), 1u);
    auto lines = setup.PassLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], testing::StartsWith("Erro no envio de arquivo: "));
    EXPECT_THAT(lines[1], testing::HasSubstr("500"));
    EXPECT_THAT(Names(Out()), ElementsAre("p.dat", "p.oki"));
}

TEST_F(SendFiles, WildcardsInNamesAreLiteralAndPipesFailOnlyTheirGroup) {
    // "*" and "?" can stand in a name here: a group takes only its own stem.
    WriteFile(Out("*.oki"), "");
    WriteFile(Out("*.dat"), "star");
    WriteFile(Out("ab.dat"), "not released");
    // A named pipe cannot hold the pass: its group fails, the pipe and its release file stay.
    ASSERT_EQ(mkfifo(Out("p.dat").c_str(), 0600), 0);
    WriteFile(Out("p.oki"), "");
    EXPECT_EQ(Pass(), 1u);
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    ASSERT_EQ(posts[0].parts.size(), 1u);
    EXPECT_EQ(posts[0].parts[0].filename, Out("*.dat"));
    EXPECT_THAT(Names(Out()), ElementsAre("ab.dat", "p.dat", "p.oki"));
    ASSERT_EQ(setup.PassLines().size(), 2u);
    EXPECT_THAT(setup.PassLines(), testing::Contains(testing::StartsWith(
                                       "Erro no envio de arquivo: Cannot open file \"" + Out("p.dat"))));
}

TEST_F(SendFiles, AFileIsReadWithoutSharing) {
    WriteFile(Out("s.oki"), "");
    WriteFile(Out("s.dat"), "x");
    {
        // Even a reader that only keeps writers out holds the service off.
        TFileStream reader(Out("s.dat"), TFileOpen::ReadDenyWrite);
        EXPECT_EQ(Pass(), 1u);
    }
    EXPECT_THAT(Posts(), IsEmpty());
    EXPECT_THAT(Names(Out()), ElementsAre("s.dat", "s.oki"));
}
