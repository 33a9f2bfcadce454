#include "service/QV_Utils_NoDeps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>

#include "platform/sysutils/SysUtils.h"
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

class MoveFileByCopyTest : public ::testing::Test {
protected:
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

    static std::string Message(const std::string& source, const std::string& destination) {
        try {
            MoveFileByCopy(source, destination);
        } catch (const Exception& e) {
            return e.Message();
        }
        return "no error";
    }

    testsupport::TempDir dir;
};

TEST_F(MoveFileByCopyTest, MovesTheWholeContent) {
    std::string content;
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
    WriteFile(dir / "a.dat", content);
    MoveFileByCopy(dir / "a.dat", dir / "b.dat");
    EXPECT_FALSE(FileExists(dir / "a.dat"));
    EXPECT_EQ(ReadFile(dir / "b.dat"), content);
}

TEST_F(MoveFileByCopyTest, ReplacesAnExistingDestination) {
    WriteFile(dir / "a.txt", "new");
    WriteFile(dir / "b.txt", "a much longer old content");
    MoveFileByCopy(dir / "a.txt", dir / "b.txt");
    EXPECT_EQ(ReadFile(dir / "b.txt"), "new");
    EXPECT_FALSE(FileExists(dir / "a.txt"));
}

TEST_F(MoveFileByCopyTest, EmptyFileMoves) {
    WriteFile(dir / "a.txt", "");
    MoveFileByCopy(dir / "a.txt", dir / "b.txt");
    EXPECT_TRUE(FileExists(dir / "b.txt"));
    EXPECT_FALSE(FileExists(dir / "a.txt"));
}

TEST_F(MoveFileByCopyTest, SourceThatCannotBeOpened) {
    EXPECT_EQ(Message(dir / "missing.txt", dir / "b.txt"), Abrir + dir / "missing.txt");
    EXPECT_EQ(Message(dir.Path(), dir / "b.txt"), Abrir + dir.Path());
    EXPECT_FALSE(FileExists(dir / "b.txt"));
}

TEST_F(MoveFileByCopyTest, SourceHeldByAnotherProgramChangesNothing) {
    WriteFile(dir / "a.txt", "held");
    WriteFile(dir / "b.txt", "old");
    {
        Holder other(dir / "a.txt");
        ASSERT_TRUE(other.locked);
        EXPECT_EQ(Message(dir / "a.txt", dir / "b.txt"), Abrir + dir / "a.txt");
    }
    EXPECT_EQ(ReadFile(dir / "a.txt"), "held");
    EXPECT_EQ(ReadFile(dir / "b.txt"), "old");
}

TEST_F(MoveFileByCopyTest, DestinationFolderMissingLeavesSourceClosed) {
    WriteFile(dir / "a.txt", "stays");
    EXPECT_EQ(Message(dir / "a.txt", dir / "nope/a.txt"), Criar + dir / "nope/a.txt");
    EXPECT_EQ(ReadFile(dir / "a.txt"), "stays");
    EXPECT_TRUE(Free(dir / "a.txt"));
    EXPECT_TRUE(DeleteFile(dir / "a.txt"));
}

TEST_F(MoveFileByCopyTest, DestinationHeldByAnotherProgramKeepsItsContent) {
    WriteFile(dir / "a.txt", "new");
    WriteFile(dir / "b.txt", "in use");
    {
        Holder other(dir / "b.txt");
        ASSERT_TRUE(other.locked);
        EXPECT_EQ(Message(dir / "a.txt", dir / "b.txt"), Criar + dir / "b.txt");
    }
    EXPECT_EQ(ReadFile(dir / "b.txt"), "in use");
    EXPECT_EQ(ReadFile(dir / "a.txt"), "new");
    EXPECT_TRUE(Free(dir / "a.txt"));
}

// A link is never followed, neither as the file moved nor as the one replaced: the move fails,
// the link stays, and what it points to keeps its content.
TEST_F(MoveFileByCopyTest, LinksAreNotFollowed) {
    testsupport::TempDir other;
    WriteFile(other / "alheio", "intacto");
    WriteFile(dir / "a.txt", "novo");
    std::filesystem::create_symlink(other / "alheio", dir / "link.txt");
    EXPECT_EQ(Message(dir / "link.txt", dir / "b.txt"), Abrir + dir / "link.txt");
    EXPECT_FALSE(std::filesystem::exists(dir / "b.txt"));
    EXPECT_EQ(Message(dir / "a.txt", dir / "link.txt"), Criar + dir / "link.txt");
    EXPECT_EQ(ReadFile(dir / "a.txt"), "novo");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
    EXPECT_EQ(ReadFile(other / "alheio"), "intacto");
    // A named pipe is no file to move either, and does not hold the caller.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(Message(dir / "pipe", dir / "c.txt"), Abrir + dir / "pipe");
}

TEST_F(MoveFileByCopyTest, OntoItselfKeepsTheFile) {
    WriteFile(dir / "a.txt", "only copy");
    EXPECT_EQ(Message(dir / "a.txt", dir / "a.txt"), Criar + dir / "a.txt");
    EXPECT_EQ(ReadFile(dir / "a.txt"), "only copy");
}

TEST_F(MoveFileByCopyTest, FailedCopyRaisesAndKeepsTheSource) {
    WriteFile(dir / "a.txt", "payload");
    try {
        MoveFileByCopy(dir / "a.txt", "/dev/full");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), std::string("/dev/full: ") + std::strerror(ENOSPC));
    }
    EXPECT_EQ(ReadFile(dir / "a.txt"), "payload");
    EXPECT_TRUE(Free(dir / "a.txt"));
}

TEST_F(MoveFileByCopyTest, SourceThatCannotBeDeletedLeavesTwoCopies) {
    // The source's folder refuses deletion: read-only to us, or, as root, to the account we drop to.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0777), 0);
    WriteFile(dir / "in/a.txt", "twice");
    ASSERT_EQ(chmod((dir / "in/a.txt").c_str(), 0644), 0);
    std::string message;
    if (geteuid() != 0) {
        ASSERT_EQ(chmod((dir / "in").c_str(), 0555), 0);
        message = Message(dir / "in/a.txt", dir / "out/a.txt");
        chmod((dir / "in").c_str(), 0755);
    } else {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            std::string m = (setgid(65534) == 0 && setuid(65534) == 0)
                                ? Message(dir / "in/a.txt", dir / "out/a.txt")
                                : "could not drop root";
            ssize_t written = write(pipeFds[1], m.data(), m.size());
            _exit(written == static_cast<ssize_t>(m.size()) ? 0 : 1);
        }
        close(pipeFds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(message, Excluir + dir / "in/a.txt");
    EXPECT_EQ(ReadFile(dir / "in/a.txt"), "twice");
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "twice");
}

}  // namespace
