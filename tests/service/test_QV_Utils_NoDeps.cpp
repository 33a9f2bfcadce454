#include "service/QV_Utils_NoDeps.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/ansi/Ansi.h"
#include "platform/fs/Folder.h"
#include "platform/sysutils/SysUtils.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string Abrir = "N\xe3o foi poss\xedvel abrir o arquivo: ";
const std::string Criar = "N\xe3o foi poss\xedvel criar o arquivo: ";
const std::string Excluir = "N\xe3o foi poss\xedvel excluir: ";

TEST(URLEncode, Bytes) {
    struct Case {
        std::string text;
        bool usePlus;
        std::string want;
    };
    const Case cases[] = {
        {"", false, ""},
        {"a b", false, "a%20b"},
        {"a b", true, "a+b"},
        {"AZaz09", false, "AZaz09"},
        {"-_.~*", false, "%2D%5F%2E%7E%2A"},
        {"/:@[`{", false, "%2F%3A%40%5B%60%7B"},  // the neighbours of the digit and letter ranges
        {"+%&= ", true, "%2B%25%26%3D+"},
        {"\r\n", false, "%0D%0A"},
        {std::string("\0\x1f\x7f", 3), false, "%00%1F%7F"},
        {"a\xe7\xe3o", false, "a%E7%E3o"},
        {"\x80\xff", false, "%80%FF"},
        {"Jos\xe9 da Silva", false, "Jos%E9%20da%20Silva"},
    };
    for (const Case& c : cases) EXPECT_EQ(URLEncode(c.text, c.usePlus), c.want) << c.want;
}

TEST(FormatFileSize, Boundaries) {
    struct Case {
        int32_t size;
        const char* want;
    };
    for (Case c :
         {Case{0, "0Bytes"}, Case{1, "1Bytes"}, Case{1023, "1023Bytes"}, Case{1024, "1.00Kb"},
          Case{1029, "1.00Kb"}, Case{1030, "1.01Kb"}, Case{1535, "1.50Kb"}, Case{1536, "1.50Kb"},
          Case{2097152, "2048.00Kb"}, Case{10485760, "10240.00Kb"}, Case{2147483647, "2097152.00Kb"}}) {
        EXPECT_EQ(FormatFileSize(c.size), c.want) << c.size;
    }
}

// A file moves from "in/" to "out/" under its name, both folders opened as the callers open them.
class MoveFileByCopyTest : public ::testing::Test {
protected:
    MoveFileByCopyTest() {
        std::filesystem::create_directory(dir / "in");
        std::filesystem::create_directory(dir / "out");
    }

    // Holds the file the way another program opening it without sharing does.
    struct Holder {
        explicit Holder(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {
            locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        ~Holder() {
            if (fd >= 0) close(fd);
        }
        int fd;
        bool locked;
    };

    // True when another opener can take the file at once: nothing of ours keeps it open.
    static bool Free(const std::string& path) {
        Holder h(path);
        return h.locked;
    }

    std::string In(const std::string& name = "") const { return dir / ("in/" + name); }
    std::string OutDir(const std::string& name = "") const { return dir / ("out/" + name); }

    // The name the copy took.
    std::string Move(const std::string& name, const std::string& to = "out") {
        return MoveFileByCopy(TFolder(In()), name, TFolder(dir / to));
    }

    std::string Message(const std::string& name, const std::string& to = "out") {
        try {
            Move(name, to);
        } catch (const Exception& e) {
            return e.Message();
        }
        return "no error";
    }
    // Message, for root: as the account it drops to in a child, which root's rights do not reach.
    std::string MessageAsNobody(const std::string& name) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return "no pipe";
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            const std::string m = (setgid(65534) == 0 && setuid(65534) == 0) ? Message(name) : "could not drop root";
            const ssize_t written = write(pipeFds[1], m.data(), m.size());
            _exit(written == static_cast<ssize_t>(m.size()) ? 0 : 1);
        }
        close(pipeFds[1]);
        std::string message;
        char buf[4096];
        for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return message;
    }

    // The names in out/, sorted.
    std::vector<std::string> Copies() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(OutDir())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir dir;
};

TEST_F(MoveFileByCopyTest, MovesTheWholeContent) {
    std::string content;
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
    WriteFile(In("a.dat"), content);
    EXPECT_EQ(Move("a.dat"), "a.dat");
    EXPECT_FALSE(FileExists(In("a.dat")));
    EXPECT_EQ(ReadFile(OutDir("a.dat")), content);
    EXPECT_EQ(Copies(), std::vector<std::string>{"a.dat"});  // nothing of the writer's left
}

// A copy in the error folder may be the only one left: a taken name keeps its file, and each
// newer copy takes the name with the time, numbered once that is taken too.
TEST_F(MoveFileByCopyTest, ATakenNameKeepsItsFileAndTheCopyTakesTheTime) {
    WriteFile(OutDir("b.txt"), "a much longer old content");
    const std::string before = FormatDateTime("yyyymmdd-hhnnss", LocalNow());
    const std::vector<std::string> contents = {"new", "newer", "newest"};
    std::vector<std::string> taken;
    for (const std::string& content : contents) {
        WriteFile(In("b.txt"), content);
        taken.push_back(Move("b.txt"));
        EXPECT_FALSE(FileExists(In("b.txt")));
    }
    const std::string after = FormatDateTime("yyyymmdd-hhnnss", LocalNow());
    EXPECT_EQ(ReadFile(OutDir("b.txt")), "a much longer old content");
    ASSERT_EQ(taken.size(), 3u);
    const std::string stamp = taken[0].substr(2, 15);
    EXPECT_TRUE(stamp >= before && stamp <= after) << taken[0];
    EXPECT_EQ(taken[0], "b." + stamp + ".txt");
    // All three within one second, or the last two in the next.
    EXPECT_TRUE(taken[1] == "b." + stamp + "-2.txt" || taken[1].substr(2, 15) > stamp) << taken[1];
    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(ReadFile(OutDir(taken[i])), contents[i]) << taken[i];
    EXPECT_EQ(Copies().size(), 4u);
    // A name without an extension gets the time at its end.
    WriteFile(OutDir("sem"), "antigo");
    WriteFile(In("sem"), "novo");
    const std::string plain = Move("sem");
    EXPECT_EQ(plain.rfind("sem.", 0), 0u) << plain;
    EXPECT_EQ(plain.size(), std::string("sem.").size() + 15) << plain;
    EXPECT_EQ(ReadFile(OutDir(plain)), "novo");
    // A name at the file system's limit gives up the end of its stem for the time, cut between
    // characters (each "\x80" is three bytes to the system).
    const std::string longName = std::string(80, '\x80') + "\xe7.txt";
    const std::string longUtf8 = AnsiToUtf8(longName);
    ASSERT_EQ(longUtf8.size(), 246u);
    WriteFile(OutDir(longUtf8), "antigo");
    WriteFile(In(longUtf8), "novo");
    const std::string shortened = Move(longName);
    EXPECT_EQ(shortened, std::string(72, '\x80') + "." + shortened.substr(73, 15) + ".txt");
    EXPECT_EQ(ReadFile(OutDir(AnsiToUtf8(shortened))), "novo");
    EXPECT_EQ(ReadFile(OutDir(longUtf8)), "antigo");
}

TEST_F(MoveFileByCopyTest, EmptyFileMoves) {
    WriteFile(In("a.txt"), "");
    Move("a.txt");
    EXPECT_TRUE(FileExists(OutDir("a.txt")));
    EXPECT_FALSE(FileExists(In("a.txt")));
}

TEST_F(MoveFileByCopyTest, SourceThatCannotBeOpened) {
    EXPECT_EQ(Message("missing.txt"), Abrir + In("missing.txt"));
    std::filesystem::create_directory(In("pasta"));
    EXPECT_EQ(Message("pasta"), Abrir + In("pasta"));
    EXPECT_THAT(Copies(), testing::IsEmpty());
}

TEST_F(MoveFileByCopyTest, SourceHeldByAnotherProgramChangesNothing) {
    WriteFile(In("a.txt"), "held");
    WriteFile(OutDir("a.txt"), "old");
    {
        Holder other(In("a.txt"));
        ASSERT_TRUE(other.locked);
        EXPECT_EQ(Message("a.txt"), Abrir + In("a.txt"));
    }
    EXPECT_EQ(ReadFile(In("a.txt")), "held");
    EXPECT_EQ(ReadFile(OutDir("a.txt")), "old");
    EXPECT_EQ(Copies(), std::vector<std::string>{"a.txt"});
}

TEST_F(MoveFileByCopyTest, DestinationThatCannotBeWrittenLeavesSourceClosed) {
    WriteFile(In("a.txt"), "stays");
    ASSERT_EQ(chmod(OutDir().c_str(), 0555), 0);
    std::string message;
    if (geteuid() != 0) {
        message = Message("a.txt");
    } else {
        // Root writes anywhere: the folder is made unwritable for the account we drop to.
        ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(In().c_str(), 0777), 0);
        ASSERT_EQ(chmod(In("a.txt").c_str(), 0666), 0);
        message = MessageAsNobody("a.txt");
    }
    chmod(OutDir().c_str(), 0755);
    EXPECT_EQ(message, Criar + OutDir("a.txt"));
    EXPECT_EQ(ReadFile(In("a.txt")), "stays");
    EXPECT_TRUE(Free(In("a.txt")));
    EXPECT_THAT(Copies(), testing::IsEmpty());
}

TEST_F(MoveFileByCopyTest, DestinationHeldByAnotherProgramKeepsItsContent) {
    WriteFile(In("a.txt"), "new");
    WriteFile(OutDir("a.txt"), "in use");
    std::string taken;
    {
        Holder other(OutDir("a.txt"));
        ASSERT_TRUE(other.locked);
        taken = Move("a.txt");
    }
    EXPECT_NE(taken, "a.txt");
    EXPECT_EQ(ReadFile(OutDir("a.txt")), "in use");
    EXPECT_EQ(ReadFile(OutDir(taken)), "new");
}

// A link is never followed, neither as the file moved nor as a name in the error folder: the
// link stays, and what it points to keeps its content. Nor is a pipe opened at either name.
TEST_F(MoveFileByCopyTest, LinksAndPipesAreNotFollowedOrOpened) {
    testsupport::TempDir other;
    WriteFile(other / "alheio", "intacto");
    std::filesystem::create_symlink(other / "alheio", In("link.txt"));
    EXPECT_EQ(Message("link.txt"), Abrir + In("link.txt"));
    EXPECT_THAT(Copies(), testing::IsEmpty());
    WriteFile(In("a.txt"), "novo");
    std::filesystem::create_symlink(other / "alheio", OutDir("a.txt"));
    ASSERT_EQ(mkfifo(OutDir("b.txt").c_str(), 0600), 0);
    WriteFile(In("b.txt"), "outro");
    const std::string a = Move("a.txt"), b = Move("b.txt");
    EXPECT_NE(a, "a.txt");
    EXPECT_NE(b, "b.txt");
    EXPECT_EQ(ReadFile(OutDir(a)), "novo");
    EXPECT_EQ(ReadFile(OutDir(b)), "outro");
    EXPECT_TRUE(std::filesystem::is_symlink(OutDir("a.txt")));
    EXPECT_TRUE(std::filesystem::is_fifo(OutDir("b.txt")));
    EXPECT_EQ(ReadFile(other / "alheio"), "intacto");
    // A named pipe is no file to move either, and does not hold the caller.
    ASSERT_EQ(mkfifo(In("pipe").c_str(), 0600), 0);
    EXPECT_EQ(Message("pipe"), Abrir + In("pipe"));
    // Nor is a link followed as the error folder itself.
    std::filesystem::create_directory(other / "pasta");
    std::filesystem::create_directory_symlink(other / "pasta", dir / "ligada");
    EXPECT_THROW(TFolder(dir / "ligada"), EInOutError);
}

TEST_F(MoveFileByCopyTest, OntoItselfKeepsTheFile) {
    WriteFile(In("a.txt"), "only copy");
    const std::string taken = Move("a.txt", "in");
    EXPECT_NE(taken, "a.txt");
    EXPECT_EQ(ReadFile(In(taken)), "only copy");
}

// A copy that cannot be written whole is never left under a name: the source stays, closed.
TEST_F(MoveFileByCopyTest, FailedCopyRaisesAndKeepsTheSource) {
    WriteFile(In("a.txt"), "payload");
    try {
        testsupport::FileSizeLimit limit(3);
        Move("a.txt");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EFBIG);
        EXPECT_EQ(e.Message(), "Error writing \"" + OutDir("a.txt") + "\". " + std::strerror(EFBIG));
    }
    EXPECT_EQ(ReadFile(In("a.txt")), "payload");
    EXPECT_TRUE(Free(In("a.txt")));
    EXPECT_THAT(Copies(), testing::IsEmpty());
}

TEST_F(MoveFileByCopyTest, SourceThatCannotBeDeletedLeavesTwoCopies) {
    // The source's folder refuses deletion: read-only to us, or, as root, to the account we drop to.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "in").c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0777), 0);
    WriteFile(dir / "in/a.txt", "twice");
    ASSERT_EQ(chmod((dir / "in/a.txt").c_str(), 0644), 0);
    std::string message;
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((dir / "in").c_str(), 0555), 0);
        message = Message("a.txt");
        chmod((dir / "in").c_str(), 0755);
    } else {
        message = MessageAsNobody("a.txt");
    }
    EXPECT_EQ(message, Excluir + dir / "in/a.txt");
    EXPECT_EQ(ReadFile(dir / "in/a.txt"), "twice");
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "twice");
}

}  // namespace
