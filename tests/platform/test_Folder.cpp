/*
 * Tests TFolder, a handle on an open directory through which entries are opened, created, renamed,
 * removed and listed by names relative to it. SetUp builds one entry of each kind: a plain file, a
 * file in a subfolder, a file link, a folder link and a FIFO. It then opens the temporary folder,
 * so each test sees how an operation treats names it must not follow or block on. The operations
 * return an errno value, 0 on success, while the constructor throws.
 */
#include "platform/fs/Folder.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir_ / "sub");
        WriteFile(dir_ / "plain", "plain");
        WriteFile(dir_ / "sub/secret", "secret");
        std::filesystem::create_symlink(dir_ / "sub/secret", dir_ / "link");
        std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "folderlink");
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        folder_ = TFolder(dir_.Path());
    }
    TempDir dir_;
    TFolder folder_;
};

TEST_F(FolderTest, ALinkAsTheFolderIsRefused) {
    TFolder other;
    // Open refuses a link, even with a trailing slash, unless TLinkRule::Follow is passed;
    // OpenFolder refuses it the same way.
    EXPECT_EQ(TFolder::Open(dir_ / "folderlink", other), ENOTDIR);  // the kernel's answer to a link with O_DIRECTORY
    EXPECT_EQ(TFolder::Open(dir_ / "folderlink/", other), ENOTDIR);
    EXPECT_EQ(TFolder::Open(dir_ / "folderlink", other, TLinkRule::Follow), 0);
    EXPECT_EQ(folder_.OpenFolder("folderlink", other), ENOTDIR);
    EXPECT_EQ(folder_.OpenFolder("sub", other), 0);
    // A folder opened through its parent reports a path ending with a slash.
    EXPECT_EQ(other.Path(), dir_ / "sub/");
    EXPECT_THROW(TFolder(dir_ / "missing"), EInOutError);
}

// Only a plain file is read; a pipe neither blocks nor opens, a link is never followed.
TEST_F(FolderTest, OnlyAPlainFileIsRead) {
    const struct {
        const char* name;
        int err;
    } cases[] = {{"plain", 0}, {"link", ELOOP}, {"fifo", EINVAL}, {"sub", EISDIR}, {"missing", ENOENT},
                 {"sub/secret", EINVAL}, {"..", EINVAL}, {"", EINVAL}};
    for (const auto& c : cases) {
        int err = -1;
        // OpenRead returns a descriptor with err 0, or -1 with err set. A name holding a slash,
        // "..", the empty name and a FIFO all give EINVAL.
        const int fd = folder_.OpenRead(c.name, 0, err);
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(fd >= 0, c.err == 0) << c.name;
        if (fd >= 0) close(fd);
    }
    int err = 0;
    const int held = folder_.OpenRead("plain", LOCK_EX, err);
    ASSERT_GE(held, 0);
    // The lock is tried without waiting: while the first descriptor holds LOCK_EX, a second open
    // fails with EWOULDBLOCK instead of blocking.
    EXPECT_EQ(folder_.OpenRead("plain", LOCK_EX, err), -1);
    EXPECT_EQ(err, EWOULDBLOCK);
    close(held);
}

TEST_F(FolderTest, RenamesAndRemovesTheNameItself) {
    TFolder sub;
    // The true flag creates the folder, here with mode 0700.
    ASSERT_EQ(folder_.OpenFolder("made", sub, true, 0700), 0);
    EXPECT_EQ(std::filesystem::status(dir_ / "made").permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(folder_.Rename("plain", sub, "moved", true), 0);
    EXPECT_EQ(ReadFile(dir_ / "made/moved"), "plain");
    WriteFile(dir_ / "made/taken", "taken");
    // With the last argument true, the rename will not replace an existing name and fails with
    // EEXIST; with false, it replaces whatever stands there.
    EXPECT_EQ(sub.Rename("moved", sub, "taken", true), EEXIST);
    EXPECT_EQ(sub.Rename("moved", folder_, "link", false), 0);  // the link goes, not its target
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "link"));
    EXPECT_EQ(ReadFile(dir_ / "sub/secret"), "secret");
    // Removing a link removes only the link; RemoveFolder leaves a non-empty folder in place and
    // reports ENOTEMPTY.
    EXPECT_EQ(folder_.Remove("folderlink"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "sub/secret"));
    EXPECT_EQ(folder_.RemoveFolder("sub"), ENOTEMPTY);
    int err = 0;
    EXPECT_EQ(folder_.CreateNew("fifo", 0600, err), -1);
    EXPECT_EQ(err, EEXIST);
}

TEST_F(FolderTest, ListsEveryKindWithoutFollowing) {
    std::map<std::string, unsigned char> kinds;
    // Types come from the entries themselves, so both links report DT_LNK rather than their
    // targets' types.
    for (const auto& e : folder_.List()) kinds[e.Name] = e.Type;
    EXPECT_EQ(kinds, (std::map<std::string, unsigned char>{
                         {"plain", DT_REG}, {"link", DT_LNK}, {"folderlink", DT_LNK}, {"fifo", DT_FIFO}, {"sub", DT_DIR}}));
}

}  // namespace
