/*
 * Tests the atomic file writer from the outside: content goes to a hidden temporary file beside
 * the target and appears at the target's name only as a whole new file, so readers see either the
 * old file or the new one. TAtomicFileWriter is driven by Write, then either Commit or the steps
 * Finish, Sync and Publish in that order; destroying it uncommitted leaves no temporary file.
 * WriteFileAtomically writes one buffer the same way and takes a mode, a link rule and a rule for
 * existing files. RemoveStaleTemporaryFiles clears the temporary files of writers that died.
 */
#include "platform/fs/AtomicFileWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/sysutils/SysUtils.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class AtomicFileWriterTest : public ::testing::Test {
protected:
    // The umask is fixed at 022 so expected modes are known, e.g. a requested 0666 becomes 0644;
    // TearDown restores the caller's mask so later tests see it unchanged.
    void SetUp() override { oldMask_ = umask(022); }
    void TearDown() override { umask(oldMask_); }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
            names.insert(e.path().filename().string());
        return names;
    }
    // stat follows links; the mask keeps the permission, setuid, setgid and sticky bits and drops
    // the file-type bits.
    mode_t ModeOf(const std::string& path) const {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    TempDir dir_;
    mode_t oldMask_ = 0;
};

// Under umask 022, 0600 stays 0600, 0666 becomes 0644, and the default mode also comes out as
// 0644; no temporary file remains after any of the three writes.
TEST_F(AtomicFileWriterTest, CreatesNewFileWithModeLessUmask) {
    WriteFileAtomically(dir_ / "new.txt", "hello");
    WriteFileAtomically(dir_ / "secret.ini", "pw", 0600);
    WriteFileAtomically(dir_ / "wide.txt", "x", 0666);
    EXPECT_EQ(ReadFile(dir_ / "new.txt"), "hello");
    EXPECT_EQ(ModeOf(dir_ / "new.txt"), 0644u);
    EXPECT_EQ(ModeOf(dir_ / "secret.ini"), 0600u);
    EXPECT_EQ(ModeOf(dir_ / "wide.txt"), 0644u);
    EXPECT_EQ(Names(), (std::set<std::string>{"new.txt", "secret.ini", "wide.txt"}));
}

// The requested 0600 applies only to new files, so the target's existing 0640 wins. The old
// content is longer than the new, so an in-place rewrite would show leftover bytes.
TEST_F(AtomicFileWriterTest, ReplacesExistingFileKeepingItsMode) {
    WriteFile(dir_ / "f", "old content that is longer");
    chmod((dir_ / "f").c_str(), 0640);
    WriteFileAtomically(dir_ / "f", "new", 0600);
    EXPECT_EQ(ReadFile(dir_ / "f"), "new");
    EXPECT_EQ(ModeOf(dir_ / "f"), 0640u);
    EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

TEST_F(AtomicFileWriterTest, ReaderSeesOldContentUntilCommit) {
    WriteFile(dir_ / "big.bin", "old");
    std::string expected;
    {
        TAtomicFileWriter w(dir_ / "big.bin");
        std::string chunk(64 * 1024, '\0');
        // 48 chunks of 64 KiB make 3 MiB; byte j of chunk i is (i*31+j) & 0xFF, so a dropped or
        // misplaced chunk changes the result.
        for (int i = 0; i < 48; ++i) {
            for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * 31 + j) & 0xFF);
            w.Write(chunk.data(), chunk.size());
            expected += chunk;
        }
        // Before Commit, the target still reads as old, and the only other name is the writer's
        // temporary file.
        EXPECT_EQ(ReadFile(dir_ / "big.bin"), "old");
        EXPECT_EQ(Names().size(), 2u);  // the target and the hidden temporary file
        w.Commit();
        EXPECT_EQ(Names(), std::set<std::string>{"big.bin"});
    }
    EXPECT_EQ(ReadFile(dir_ / "big.bin"), expected);
}

TEST_F(AtomicFileWriterTest, ReplacementIsARenameNeverAnInPlaceRewrite) {
    const std::string path = dir_ / "f";
    WriteFile(path, "old bytes");
    struct stat before, after, held;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriteFileAtomically(path, "new");
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A new inode at the name shows the old file was replaced, not overwritten.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The old file lives on, unchanged and unlinked, for whoever holds it open.
    char buf[32] = {};
    // The descriptor opened beforehand still reads the 9 old bytes, and a link count of 0 shows
    // the old file was unlinked rather than truncated.
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 9);
    EXPECT_EQ(std::string(buf), "old bytes");
    ASSERT_EQ(fstat(fd, &held), 0);
    EXPECT_EQ(held.st_nlink, 0u);
    close(fd);
    EXPECT_EQ(ReadFile(path), "new");
}

TEST_F(AtomicFileWriterTest, ConcurrentReaderSeesOnlyWholeFiles) {
    const std::string path = dir_ / "f";
    // The two sizes are 1 MiB of 'a' and 512 KiB of 'b', so a read that mixes the files or catches
    // a partial one matches neither.
    const std::string contents[2] = {std::string(1 << 20, 'a'), std::string(1 << 19, 'b')};
    WriteFile(path, contents[1]);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string got = ReadFile(path);
            if (got != contents[0] && got != contents[1]) ++torn;
            ++reads;
        }
    });
    // Twelve replacements alternate the two contents, starting with the one not already on disk.
    for (int i = 0; i < 12; ++i) {
        TAtomicFileWriter w(path);
        const std::string& c = contents[i % 2];
        // Both sizes are multiples of 16 KiB (64 and 32 steps), so every Write stays inside the
        // string.
        for (size_t at = 0; at < c.size(); at += 16 * 1024) w.Write(c.data() + at, 16 * 1024);
        w.Commit();
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(AtomicFileWriterTest, AbandonedWriterLeavesNothing) {
    WriteFile(dir_ / "f", "old");
    {
        // Both writers are destroyed without Commit. The existing target keeps its content, the
        // name g never appears, and neither temporary file stays.
        TAtomicFileWriter w(dir_ / "f");
        w.Write(std::string("partial"));
    }
    {
        TAtomicFileWriter w(dir_ / "g");
        w.Write(std::string("partial"));
    }
    EXPECT_EQ(ReadFile(dir_ / "f"), "old");
    EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

TEST_F(AtomicFileWriterTest, FailedWriteLeavesOldFileAndNoTemporary) {
    WriteFile(dir_ / "f", "old");
    // The limit makes the 8192-byte write fail with EFBIG. The error names the target, not the
    // temporary file. Leaving the try block destroys the writer, and no partial file may remain.
    testsupport::FileSizeLimit limit(4096);
    try {
        TAtomicFileWriter w(dir_ / "f");
        w.Write(std::string(8192, 'x'));
        w.Commit();
        FAIL() << "no failure";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EFBIG);
        EXPECT_EQ(e.Message().rfind("Error writing \"" + (dir_ / "f") + "\". ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(ReadFile(dir_ / "f"), "old");
    EXPECT_EQ(Names(), std::set<std::string>{"f"});
}

TEST_F(AtomicFileWriterTest, UnusablePathsRaiseAndChangeNothing) {
    WriteFile(dir_ / "plain", "keep");
    std::filesystem::create_directory(dir_ / "folder");
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {dir_ / "missing/f.txt", ENOENT},
        {dir_ / "plain/f.txt", ENOTDIR},
        {dir_ / "folder", EISDIR},
        {dir_ / "folder/", EISDIR},
        {"", ENOENT},
    };
    // Every case must fail with the path as given in a "Cannot create file" message and the
    // system's text for the error: a missing folder, a plain file used as a folder, a folder as
    // the target with or without a trailing slash, and the empty path.
    for (const Case& c : cases) {
        try {
            WriteFileAtomically(c.path, "data");
            ADD_FAILURE() << c.path << ": no failure";
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode, c.err) << c.path;
            EXPECT_EQ(e.Message(), "Cannot create file \"" + c.path + "\". " + std::strerror(c.err));
        }
    }
    EXPECT_EQ(ReadFile(dir_ / "plain"), "keep");
    EXPECT_EQ(Names(), (std::set<std::string>{"folder", "plain"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "folder"));
}

// After Commit, the writer refuses more writes and a second commit, and the committed content
// stays as it was.
TEST_F(AtomicFileWriterTest, CommitOnlyOnce) {
    TAtomicFileWriter w(dir_ / "f");
    w.Write(std::string("a"));
    w.Commit();
    EXPECT_THROW(w.Write(std::string("b")), EInOutError);
    EXPECT_THROW(w.Commit(), EInOutError);
    EXPECT_EQ(ReadFile(dir_ / "f"), "a");
}

// Finish, Sync and Publish must come in that order. Sync and Publish throw before Finish, Write
// throws after it, and every step throws after Publish. Between Sync and Publish, the target is
// still old and the temporary file exists.
TEST_F(AtomicFileWriterTest, FinishSyncAndPublishCommitInSteps) {
    WriteFile(dir_ / "f", "old");
    TAtomicFileWriter w(dir_ / "f");
    EXPECT_THROW(w.Sync(), EInOutError);  // not finished
    EXPECT_THROW(w.Publish(), EInOutError);
    w.Write(std::string("new"));
    w.Finish();
    EXPECT_THROW(w.Write(std::string("more")), EInOutError);
    w.Sync();
    EXPECT_EQ(ReadFile(dir_ / "f"), "old");
    EXPECT_EQ(Names().size(), 2u);
    w.Publish();
    EXPECT_EQ(ReadFile(dir_ / "f"), "new");
    EXPECT_EQ(Names(), std::set<std::string>{"f"});
    EXPECT_THROW(w.Publish(), EInOutError);
    EXPECT_THROW(w.Sync(), EInOutError);
    EXPECT_THROW(w.Commit(), EInOutError);
}

// Followed, the link stays and its target changes; not followed, the link itself is replaced by
// a new file and its target keeps its content and its mode.
TEST_F(AtomicFileWriterTest, SymbolicLinkFollowedOrReplaced) {
    // Each pass recreates the folder, target and link, then removes them at its end, so the second
    // rule starts from the same state.
    for (const TLinkRule links : {TLinkRule::Follow, TLinkRule::NoFollow}) {
        const bool follow = links == TLinkRule::Follow;
        SCOPED_TRACE(follow ? "followed" : "replaced");
        std::filesystem::create_directory(dir_ / "real");
        WriteFile(dir_ / "real/config.ini", "old");
        ASSERT_EQ(chmod((dir_ / "real/config.ini").c_str(), 0600), 0);
        std::filesystem::create_symlink(dir_ / "real/config.ini", dir_ / "link.ini");
        WriteFileAtomically(dir_ / "link.ini", "new", 0644, links);
        EXPECT_EQ(std::filesystem::is_symlink(dir_ / "link.ini"), follow);
        EXPECT_EQ(ReadFile(dir_ / "link.ini"), "new");
        EXPECT_EQ(ReadFile(dir_ / "real/config.ini"), follow ? "new" : "old");
        struct stat st;
        ASSERT_EQ(lstat((dir_ / "link.ini").c_str(), &st), 0);
        if (!follow) {
            EXPECT_EQ(st.st_mode & 07777, 0644u);  // a new file's mode, under the umask of 022
        }
        EXPECT_EQ(std::filesystem::directory_iterator(dir_ / "real")->path().filename(), "config.ini");
        std::filesystem::remove_all(dir_ / "real");
        std::filesystem::remove(dir_ / "link.ini");
    }
}

// Keeping to its own files, the writer refuses a link (of anyone) and another user's file at the
// name, before anything is made, and leaves both as they were; its own file and a new one it writes.
TEST_F(AtomicFileWriterTest, OwnFileOnlyRefusesALinkAndAnotherUsersFile) {
    WriteFile(dir_ / "secret", "root's");
    ASSERT_EQ(chmod((dir_ / "secret").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_ / "secret", dir_ / "link.ini");
    WriteFile(dir_ / "theirs.ini", "");
    // Only root can hand a file to another owner. Without root, or if chown fails, theirs.ini
    // stays the caller's own and is expected to be written.
    const bool other = geteuid() == 0 && chown((dir_ / "theirs.ini").c_str(), 4321, 4321) == 0;
    struct Case {
        const char* name;
        int error;  // 0: written
    } cases[] = {{"link.ini", ELOOP}, {"theirs.ini", other ? EPERM : 0}, {"mine.ini", 0}, {"new.ini", 0}};
    WriteFile(dir_ / "mine.ini", "old");
    ASSERT_EQ(chmod((dir_ / "mine.ini").c_str(), 0640), 0);
    for (const auto& c : cases) {
        const std::set<std::string> before = Names();
        try {
            WriteFileAtomically(dir_ / c.name, "new", 0600, TLinkRule::NoFollow, TExisting::OwnFile);
            EXPECT_EQ(c.error, 0) << c.name;
        } catch (const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode, c.error) << c.name << ": " << e.Message();
        }
        std::set<std::string> after = Names();
        // new.ini is the one name a successful write may add, so any other difference is a
        // temporary file left behind, including after a refused link or foreign file.
        after.erase("new.ini");
        EXPECT_EQ(after, before) << c.name << ": a temporary file left";
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.ini"));
    EXPECT_EQ(ReadFile(dir_ / "secret"), "root's");
    EXPECT_EQ(ModeOf(dir_ / "secret"), 0600u);
    EXPECT_EQ(ReadFile(dir_ / "theirs.ini"), other ? "" : "new");
    // mine.ini keeps its 0640 though 0600 was asked, while the newly made new.ini gets the
    // requested 0600.
    EXPECT_EQ(ReadFile(dir_ / "mine.ini"), "new");
    EXPECT_EQ(ModeOf(dir_ / "mine.ini"), 0640u);
    EXPECT_EQ(ModeOf(dir_ / "new.ini"), 0600u);
}

TEST_F(AtomicFileWriterTest, Windows1252NameMeetsTheSystemAsUtf8) {
    // Names() returns the names as stored, so the expected set holds the converted spelling rather
    // than the bytes passed in.
    WriteFileAtomically(dir_ / "configura\xe7\xe3o.txt", "x");
    EXPECT_EQ(Names(), std::set<std::string>{"configura\xc3\xa7\xc3\xa3o.txt"});
}

TEST_F(AtomicFileWriterTest, ExistingOwnerKept) {
    // The file is given another uid and gid, which only root can do; the replacement must carry
    // the same owner and group.
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
    WriteFile(dir_ / "f", "old");
    ASSERT_EQ(chown((dir_ / "f").c_str(), 4321, 4322), 0);
    WriteFileAtomically(dir_ / "f", "new");
    struct stat st;
    ASSERT_EQ(stat((dir_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(AtomicFileWriterTest, VeryLongNameStillGetsATemporaryFile) {
    // 255 bytes is the usual longest name on Linux file systems, so the temporary name cannot be
    // this name with anything added; the write must still succeed and leave only the target.
    std::string name(255, 'n');
    WriteFileAtomically(dir_ / name, "x");
    EXPECT_EQ(Names(), std::set<std::string>{name});
}

// A process that dies while it writes leaves its temporary file; only such files, once old
// enough, are removed, and nothing else that looks like one.
TEST_F(AtomicFileWriterTest, StaleTemporaryFilesOfADeadWriterAreRemoved) {
    // The child writes through a heap-allocated writer and kills itself with SIGKILL. No
    // destructor or exit handler runs, so the temporary file stays, as after a crash.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* writer = new TAtomicFileWriter(dir_ / "pedido.txt");
        writer->Write(std::string(4096, 'p'));
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::set<std::string> left = Names();
    ASSERT_EQ(left.size(), 1u);
    const std::string temp = *left.begin();
    // The leftover's name starts with a dot, the target's name and a fixed marker, and is exactly
    // eight characters longer than that prefix.
    EXPECT_EQ(temp.rfind(".pedido.txt\\qvpart-", 0), 0u) << temp;
    EXPECT_EQ(temp.size(), std::string(".pedido.txt\\qvpart-").size() + 8);

    // Not ours, or not old enough: they stay. A received file may have any name the broker's
    // cleaning keeps, the form these files once had included; none holds a "\".
    const std::vector<std::string> others = {".pedido.txt.qvpart-0123abcd", ".pedido.txt\\0123abcd",
                                             ".a\\qvpart-0123abc",          ".a\\qvpart-0123ABCD",
                                             "pedido.txt\\qvpart-0123abcd", ".notas",
                                             ".young\\qvpart-0123abcd"};
    // Each decoy differs from a real leftover in one way: another separator, no marker, seven
    // characters, upper-case letters, no leading dot, no pattern at all, or an age of only 30
    // minutes. A folder with a matching name is also kept.
    for (const auto& name : others) WriteFile(dir_ / name, "x");
    std::filesystem::create_directory(dir_ / ".dir\\qvpart-0123abcd");
    const auto now = std::filesystem::file_time_type::clock::now();
    // Every entry, the dead writer's file included, is dated two hours back, except the young
    // decoy at 30 minutes.
    for (const auto& name : Names())
        std::filesystem::last_write_time(
            dir_ / name,
            now - (name == ".young\\qvpart-0123abcd" ? std::chrono::minutes(30) : std::chrono::hours(2)));

    // The limit is an age in seconds. At 7260, the two-hour files (7200 s) are too young and
    // nothing goes. At 3600, only the dead writer's file is removed and returned; the 1800-second
    // decoy stays as well.
    EXPECT_TRUE(RemoveStaleTemporaryFiles(dir_.Path(), 7200 + 60).empty());
    EXPECT_EQ(RemoveStaleTemporaryFiles(dir_.Path(), 3600), std::vector<std::string>{temp});
    std::set<std::string> expected(others.begin(), others.end());
    expected.insert(".dir\\qvpart-0123abcd");
    EXPECT_EQ(Names(), expected);
    // A missing folder gives an empty result rather than an error.
    EXPECT_TRUE(RemoveStaleTemporaryFiles(dir_ / "missing", 3600).empty());
}

}  // namespace
