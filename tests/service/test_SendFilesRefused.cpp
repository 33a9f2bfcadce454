// A group that the routing rule refuses, in local-folders mode: moved whole into the error
// folder's "Saida", its release file last, every copy complete before it has a name, and no copy
// there ever replaced. Full disks, kills and another user's plants are real: file systems the
// test mounts, the real program killed, a test user of the folders' group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/PrivateName.h"
#include "support/Broker.h"
#include "support/Installation.h"
#include "support/ServiceSupport.h"
#include "support/TestSupport.h"
#include "support/Worker.h"

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::Names;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// A name the writer gives its temporary file: no real name.
bool IsTemporary(const std::string& name) {
    return IsPrivateName(name, "qvpart");
}

// A tmpfs the test mounts at a folder, unmounted when it goes (also when an assertion ends the
// test early).
class Tmpfs {
public:
    Tmpfs(const std::string& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~Tmpfs() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool Mounted() const { return mounted_; }
    bool Resize(const std::string& size) {
        return mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

class SendFilesRefused : public testing::Test {
protected:
    SendFilesRefused() : setup(broker.Url(), false) { config.RouteFiles = true; }
    testsupport::Broker broker;
    testsupport::WorkerSetup setup;
    TQVPontra2Config& config = setup.config;
    std::string Out(const std::string& name = "") const { return config.OutputDir + name; }
    std::string ErrOut(const std::string& name = "") const { return config.ErrorSubDir("Saida") + "/" + name; }
    uint32_t Pass() {
        setup.lines.clear();
        return setup.RunConsolePass(true, false);
    }
    std::string Refused(const std::string& trigger) const {
        return "Erro no envio de arquivo: O QVPontra est\xe1 configurado para rotear arquivos e o arquivo n\xe3o "
               "est\xe1 prefixado com o ID do usu\xe1rio destino. " +
               trigger;
    }
    std::string Kept(const std::string& source, const std::string& folder, const std::string& taken,
                     const std::string& name) const {
        return "Arquivo \"" + source + "\" guardado como \"" + folder + taken + "\": j\xe1 existe \"" + folder + name +
               "\"";
    }
};

}  // namespace

// Erros on a file system that fills part-way through the move; Saida on a tmpfs too, which lists
// the release file (written last) first. What stays in Saida is a released group, each copy in
// Erros/Saida is whole, and once there is room again the next pass moves the rest.
TEST_F(SendFilesRefused, AFullErrorFolderLeavesAReleasedGroupThatTheNextPassMoves) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the file systems";
    Tmpfs outgoing(ExcludeTrailingPathDelimiter(Out()), "4m");
    Tmpfs errors(ExcludeTrailingPathDelimiter(config.ErrorDir), "64k");
    ASSERT_TRUE(outgoing.Mounted() && errors.Mounted()) << std::strerror(errno);
    constexpr int kMembers = 20;
    std::map<std::string, std::string> group;
    for (int i = 0; i < kMembers; ++i) group["pedido." + std::to_string(i)] = std::string(8192, 'a' + i);
    for (const auto& [name, content] : group) WriteFile(Out(name), content);
    WriteFile(Out("pedido.oki"), "");

    EXPECT_EQ(Pass(), 1u);

    const auto left = Names(Out());
    ASSERT_FALSE(left.empty());
    EXPECT_THAT(left, testing::Contains("pedido.oki"));
    EXPECT_GT(left.size(), 1u) << "the error folder did not fill";
    for (const std::string& name : Names(ErrOut())) {
        ASSERT_FALSE(IsTemporary(name)) << name;
        ASSERT_TRUE(group.count(name)) << name;
        EXPECT_EQ(ReadFile(ErrOut(name)), group[name]) << name;
        EXPECT_FALSE(fs::exists(Out(name))) << name;
    }
    ASSERT_EQ(setup.PassLines().size(), 2u);
    EXPECT_EQ(setup.PassLines()[0], "Grupo recusado \"pedido\" n\xe3o movido por inteiro para " + config.ErrorDir +
                                        "Saida/ (" + SysErrorMessage(ENOSPC) + "); o que ficou continua liberado em " +
                                        config.OutputDir + " para a pr\xf3xima passagem");
    EXPECT_THAT(setup.PassLines()[1], testing::StartsWith("Erro no envio de arquivo: Error writing \"" + ErrOut()));

    ASSERT_TRUE(errors.Resize("1m"));
    EXPECT_EQ(Pass(), 1u);
    EXPECT_THAT(Names(Out()), IsEmpty());
    EXPECT_EQ(Names(ErrOut()).size(), group.size() + 1);
    for (const auto& [name, content] : group) EXPECT_EQ(ReadFile(ErrOut(name)), content) << name;
    EXPECT_THAT(setup.PassLines(), ElementsAre(Refused("pedido.oki")));
}

// A second and a third refused group of one name, and an empty file withheld twice by the size
// check: every copy is kept, each later one under the name with the time, logged with both names.
TEST_F(SendFilesRefused, ACopyOfATakenNameKeepsBothUnderTheNameWithTheTime) {
    const std::vector<std::string> versions = {"primeiro", "segundo", "terceiro"};
    for (const std::string& v : versions) {
        WriteFile(Out("pedido.txt"), v);
        WriteFile(Out("pedido.oki"), "");
        WriteFile(Out("1_vazio.dat"), "");
        WriteFile(Out("1_vazio.oki"), "");
        EXPECT_EQ(Pass(), 1u);
        EXPECT_THAT(Names(Out()), IsEmpty());
        if (v == versions[0]) {
            EXPECT_THAT(setup.PassLines(),
                        testing::UnorderedElementsAre(Refused("pedido.oki"),
                                                      "Enviando: Arquivo com 0 bytes: " + Out("1_vazio.dat")));
            continue;
        }
        // Each copy of a taken name is logged with both names.
        const auto lines = setup.PassLines();
        EXPECT_EQ(lines.size(), 5u);
        for (const char* name : {"pedido.txt", "pedido.oki", "1_vazio.dat"}) {
            const std::string prefix = "Arquivo \"" + Out(name) + "\" guardado como \"" + ErrOut();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) {
                                        return l.rfind(prefix, 0) == 0 &&
                                               l.find("\": j\xe1 existe \"" + ErrOut(name) + "\"") != std::string::npos;
                                    }),
                      1)
                << name;
        }
    }
    std::vector<std::string> texts, empties, releases;
    for (const std::string& name : Names(ErrOut())) {
        ASSERT_FALSE(IsTemporary(name)) << name;
        if (name.rfind("pedido.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
            EXPECT_THAT(name, testing::MatchesRegex("pedido(\\.[0-9]{8}-[0-9]{6}(-2)?)?\\.txt"));
            texts.push_back(ReadFile(ErrOut(name)));
        } else if (name.rfind("1_vazio.", 0) == 0) {
            EXPECT_THAT(name, testing::MatchesRegex("1_vazio(\\.[0-9]{8}-[0-9]{6}(-2)?)?\\.dat"));
            empties.push_back(name);
        } else {
            EXPECT_THAT(name, testing::MatchesRegex("pedido(\\.[0-9]{8}-[0-9]{6}(-2)?)?\\.oki"));
            releases.push_back(name);
        }
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_THAT(texts, ElementsAre("primeiro", "segundo", "terceiro"));
    EXPECT_EQ(ReadFile(ErrOut("pedido.txt")), "primeiro");
    EXPECT_EQ(empties.size(), 3u);
    EXPECT_EQ(releases.size(), 3u);
}

// The real program killed at a random moment while it moves a refused group of 3,000 files
// (Saida and Erros on tmpfs, which lists the release file first): no member is ever left in Saida
// without its release file, no copy has a name before it is whole, and the next pass moves the
// rest.
TEST(SendFilesRefusedKilled, DuringTheMoveNoMemberIsStrandedWithoutItsReleaseFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the file systems";
    constexpr int kMembers = 3000;
    testsupport::Broker broker;
    testsupport::Installation inst(broker.Url());
    inst.Config.RouteFiles = true;
    inst.WriteIni();
    const std::string out = inst.OutputDir();
    const std::string errOut = inst.ErrorDir() + "Saida/";
    Tmpfs outgoing(ExcludeTrailingPathDelimiter(out), "64m");
    Tmpfs errors(ExcludeTrailingPathDelimiter(inst.ErrorDir()), "256m");
    ASSERT_TRUE(outgoing.Mounted() && errors.Mounted()) << std::strerror(errno);
    auto member = [](int i) { return "lote." + std::to_string(i); };
    auto content = [](int i) { return "conteudo de " + std::to_string(i) + std::string(100, 'x'); };
    std::mt19937 random{std::random_device{}()};
    int midway = 0;
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        for (int i = 0; i < kMembers; ++i) WriteFile(out + member(i), content(i));
        WriteFile(out + "lote.oki", "");
        const pid_t child = inst.StartConsole();
        const bool started = testsupport::WaitUntil(
            [&] { return fs::exists(errOut) && !fs::is_empty(errOut); }, 60000);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80000)(random)));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_TRUE(started);

        const auto left = Names(out);
        const bool released = std::find(left.begin(), left.end(), "lote.oki") != left.end();
        EXPECT_TRUE(left.empty() || released) << left.size() << " members left without their release file";
        midway += left.size() > 1 && left.size() < kMembers;
        for (const std::string& name : Names(errOut)) {
            if (IsTemporary(name)) continue;  // a copy cut off: never under a real name
            if (name.rfind("lote.oki", 0) == 0 || name.find(".oki") != std::string::npos) continue;
            const int i = std::stoi(name.substr(name.rfind('.') + 1));
            ASSERT_EQ(ReadFile(errOut + name), content(i)) << name;
        }

        const auto next = inst.Run();
        EXPECT_EQ(next.exitCode, left.empty() ? 0 : 1) << next.output;
        EXPECT_THAT(Names(out), IsEmpty());
        for (int i = 0; i < kMembers; ++i) ASSERT_EQ(ReadFile(errOut + member(i)), content(i)) << member(i);
        fs::remove_all(errOut);
    }
    EXPECT_GE(midway, 1) << "no kill met the move half-way";
}

namespace {

// Runs what as the user (and the user's group) in a child of its own; true when it returned true.
bool AsUser(const testsupport::LocalUser& user, const std::function<bool()>& what) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const bool ok = setgroups(0, nullptr) == 0 && setgid(user.Gid()) == 0 && setuid(user.Uid()) == 0 && what();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A member of the folders' group plants, in Erros/Saida, a link to a root-only file and a pipe at
// the names of a refused group, and replaces Erros/SaidaArquivosGrandes by a link to a root
// folder. Root's pass follows and opens none of them: the link's target and the root folder are
// unchanged, the plants stay as they are, the group's copies take the names with the time, and
// the oversize file's group fails without writing anywhere.
TEST_F(SendFilesRefused, AnotherUsersLinksAndPipesInTheErrorFolderAreNeverFollowedOrOpened) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testsupport::LocalUser user;
    ASSERT_TRUE(user.Created());
    ASSERT_EQ(chmod(setup.dir.Path().c_str(), 0755), 0);
    for (const std::string& folder : {config.ErrorDir, ErrOut(), config.ErrorSubDir("SaidaArquivosGrandes")}) {
        ASSERT_EQ(chown(folder.c_str(), 0, user.Gid()), 0);
        ASSERT_EQ(chmod(folder.c_str(), 02770), 0);
    }
    const std::string secret = setup.dir / "segredo";
    WriteFile(secret, "somente root");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string rootFolder = setup.dir / "pasta-do-root/";
    fs::create_directory(rootFolder);
    ASSERT_EQ(chmod(rootFolder.c_str(), 0700), 0);
    const std::string large = config.ErrorSubDir("SaidaArquivosGrandes");
    ASSERT_TRUE(AsUser(user, [&] {
        return symlink(secret.c_str(), ErrOut("pedido.txt").c_str()) == 0 &&
               mkfifo(ErrOut("pedido.oki").c_str(), 0660) == 0 &&
               rename(large.c_str(), (config.ErrorDir + "guardada").c_str()) == 0 &&
               symlink(rootFolder.c_str(), large.c_str()) == 0;
    }));
    config.MaxFileSizeKB = 1;
    WriteFile(Out("pedido.txt"), "recusado");
    WriteFile(Out("pedido.oki"), "");
    WriteFile(Out("1_grande.dat"), std::string(4096, 'g'));
    WriteFile(Out("1_grande.oki"), "");

    EXPECT_EQ(Pass(), 1u);  // ends: no pipe was opened

    EXPECT_EQ(ReadFile(secret), "somente root");
    EXPECT_TRUE(fs::is_symlink(ErrOut("pedido.txt")));
    EXPECT_TRUE(fs::is_fifo(ErrOut("pedido.oki")));
    EXPECT_TRUE(fs::is_symlink(large));
    EXPECT_TRUE(fs::is_empty(rootFolder));
    std::vector<std::string> copies;
    for (const std::string& name : Names(ErrOut()))
        if (name != "pedido.txt" && name != "pedido.oki") copies.push_back(name);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_THAT(copies[0], testing::MatchesRegex("pedido\\.[0-9]{8}-[0-9]{6}\\.oki"));
    EXPECT_THAT(copies[1], testing::MatchesRegex("pedido\\.[0-9]{8}-[0-9]{6}\\.txt"));
    EXPECT_EQ(ReadFile(ErrOut(copies[1])), "recusado");
    for (const std::string& name : copies) {
        struct stat st;
        ASSERT_EQ(lstat(ErrOut(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << name;
    }
    EXPECT_THAT(setup.PassLines(), testing::Contains(Kept(Out("pedido.txt"), ErrOut(), copies[1], "pedido.txt")));
    // The oversize file's group stays whole where it was.
    EXPECT_THAT(Names(Out()), ElementsAre("1_grande.dat", "1_grande.oki"));
    EXPECT_TRUE(broker.RequestsTo("/receberarquivos").empty());
}
