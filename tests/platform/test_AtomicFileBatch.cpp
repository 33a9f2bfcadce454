#include "platform/fs/AtomicFileBatch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>

#include "platform/sysutils/SysUtils.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class AtomicFileBatchTest : public ::testing::Test {
protected:
    std::set<std::string> Names(const std::string& folder) const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            names.insert(e.path().filename().string());
        return names;
    }
    std::set<std::string> Names() const { return Names(dir_.Path()); }
    void Add(TAtomicFileBatch& batch, const std::string& name, const std::string& content) {
        batch.Begin(Folder(), name);
        batch.Write(content.data(), content.size());
        batch.End();
    }
    static long OpenDescriptors() {
        auto fds = std::filesystem::directory_iterator("/proc/self/fd");
        return std::distance(begin(fds), end(fds));
    }

    const TFolder& Folder() {
        if (!folder_.IsOpen()) folder_ = TFolder(dir_.Path());
        return folder_;
    }

    TempDir dir_;
    TFolder folder_;
};

TEST_F(AtomicFileBatchTest, FilesAppearTogetherAtCommit) {
    WriteFile(dir_ / "b.txt", "old");
    TAtomicFileBatch batch;
    Add(batch, "a.txt", "first");
    Add(batch, "b.txt", "second");
    EXPECT_EQ(batch.Ended(), 2u);
    // Until then only hidden temporary files are new, and the old file is unchanged.
    EXPECT_EQ(Names().size(), 3u);
    for (const auto& n : Names()) EXPECT_TRUE(n == "b.txt" || n[0] == '.') << n;
    EXPECT_EQ(ReadFile(dir_ / "b.txt"), "old");
    batch.Commit();
    EXPECT_EQ(Names(), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "first");
    EXPECT_EQ(ReadFile(dir_ / "b.txt"), "second");
    EXPECT_EQ(batch.Ended(), 0u);
    // The batch takes more files afterwards; the same name twice: the later content stays.
    Add(batch, "c.txt", "1");
    Add(batch, "c.txt", "2");
    batch.Commit();
    EXPECT_EQ(ReadFile(dir_ / "c.txt"), "2");
    EXPECT_EQ(Names(), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(AtomicFileBatchTest, UnfinishedAndUncommittedFilesLeaveNothing) {
    WriteFile(dir_ / "a.txt", "old");
    {
        TAtomicFileBatch batch;
        Add(batch, "a.txt", "new");
        batch.Begin(Folder(), "b.txt");
        batch.Write("part", 4);
    }
    EXPECT_EQ(Names(), std::set<std::string>{"a.txt"});
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "old");

    // A failed write: the files ended before it are kept by the commit, nothing of that one.
    TAtomicFileBatch batch;
    Add(batch, "a.txt", "new");
    try {
        testsupport::FileSizeLimit limit(4096);
        batch.Begin(Folder(), "big.bin");
        const std::string chunk(8192, 'x');
        batch.Write(chunk.data(), chunk.size());
        FAIL() << "no failure";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EFBIG);
        EXPECT_EQ(e.Message().rfind("Error writing \"" + (dir_ / "big.bin") + "\". ", 0), 0u) << e.Message();
    }
    batch.Commit();
    EXPECT_EQ(Names(), std::set<std::string>{"a.txt"});
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "new");
}

// Ended files are synced through their own descriptors, a bounded number of them held at once.
TEST_F(AtomicFileBatchTest, ABatchHoldsFewDescriptors) {
    Folder();
    const long before = OpenDescriptors();
    TAtomicFileBatch batch;
    for (int i = 0; i < 300; ++i) {
        Add(batch, "f" + std::to_string(i), std::to_string(i));
        EXPECT_LE(OpenDescriptors(), before + 65);
    }
    batch.Commit();
    EXPECT_EQ(Names().size(), 300u);
    EXPECT_EQ(ReadFile(dir_ / "f299"), "299");
}

TEST_F(AtomicFileBatchTest, FailedRenameRaisesAfterTheEarlierOnes) {
    TAtomicFileBatch batch;
    Add(batch, "a.txt", "a");
    Add(batch, "b", "b");
    Add(batch, "c.txt", "c");
    std::filesystem::create_directory(dir_ / "b");
    std::filesystem::create_directory(dir_ / "b/inside");  // a folder that is not empty
    try {
        batch.Commit();
        FAIL() << "no failure";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message().rfind("Cannot replace \"" + (dir_ / "b") + "\". ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(ReadFile(dir_ / "a.txt"), "a");
    EXPECT_EQ(Names(), (std::set<std::string>{"a.txt", "b"}));
    // The caller learns which files are not in place.
    EXPECT_EQ(batch.LeftOut(), (std::vector<std::string>{dir_ / "b", dir_ / "c.txt"}));
    Add(batch, "d.txt", "d");
    batch.Commit();
    EXPECT_TRUE(batch.LeftOut().empty());
}

// The folder may be another user's to write: what stands at a name is replaced, never followed
// or opened, and a private name taken over meanwhile is not put in place.
TEST_F(AtomicFileBatchTest, NamesInTheFolderAreReplacedNeverFollowed) {
    std::filesystem::create_directory(dir_ / "real");
    WriteFile(dir_ / "real/x.txt", "old");
    std::filesystem::create_symlink(dir_ / "real/x.txt", dir_ / "x.txt");
    ASSERT_EQ(mkfifo((dir_ / "y.txt").c_str(), 0600), 0);
    TAtomicFileBatch batch;
    Add(batch, "x.txt", "new");
    Add(batch, "y.txt", "y");
    batch.Commit();
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "x.txt"));
    EXPECT_EQ(ReadFile(dir_ / "x.txt"), "new");
    EXPECT_EQ(ReadFile(dir_ / "real/x.txt"), "old");
    EXPECT_EQ(ReadFile(dir_ / "y.txt"), "y");

    Add(batch, "z.txt", "z");
    std::string temporary;
    for (const std::string& name : Names())
        if (name.rfind(".z.txt", 0) == 0) temporary = name;
    ASSERT_FALSE(temporary.empty());
    std::filesystem::rename(dir_ / temporary, dir_ / "taken");
    ASSERT_EQ(mkfifo((dir_ / temporary).c_str(), 0600), 0);
    try {
        batch.Commit();  // a pipe opened by name here would hold the caller for ever
        FAIL() << "no failure";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message().rfind("Cannot replace \"" + (dir_ / "z.txt") + "\". ", 0), 0u) << e.Message();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "z.txt"));
}

TEST_F(AtomicFileBatchTest, WriteWithoutFileBegunRaises) {
    TAtomicFileBatch batch;
    EXPECT_THROW(batch.Write("x", 1), EInOutError);
    EXPECT_THROW(batch.End(), EInOutError);
    batch.Commit();  // nothing to do
    EXPECT_TRUE(Names().empty());
}

}  // namespace
