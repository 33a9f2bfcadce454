// Deleting a file that another program may replace at any moment.
#include "platform/fs/SetAsideFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::set<std::string> Names(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// A new version renamed over the name while the old one is taken lies beside it: it is never
// replaced by the one put back, and deleting the taken one leaves it.
TEST(SetAsideFile, ANewVersionUnderTheNameIsNeverTouched) {
    TempDir dir;
    WriteFile(dir / "a.dat", "versao 1");
    TFileIdentity read;
    ASSERT_TRUE(GetFileIdentity(dir / "a.dat", read));
    TSetAsideFile file;
    ASSERT_EQ(file.Take(dir / "a.dat"), 0);
    EXPECT_EQ(file.Identity(), read);
    EXPECT_EQ(file.Path(), dir / "a.dat");
    EXPECT_EQ(ReadFile(file.PrivatePath()), "versao 1");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.dat"));

    WriteFile(dir / "novo", "versao 2");
    std::filesystem::rename(dir / "novo", dir / "a.dat");
    EXPECT_FALSE(file.PutBack());
    EXPECT_EQ(ReadFile(dir / "a.dat"), "versao 2");
    EXPECT_EQ(ReadFile(file.PrivatePath()), "versao 1");
    EXPECT_EQ(file.Delete(), 0);
    EXPECT_EQ(Names(dir), std::set<std::string>{"a.dat"});
    EXPECT_EQ(ReadFile(dir / "a.dat"), "versao 2");
}

// What cannot be deleted stays taken until it is put back, at the latest when it is let go.
TEST(SetAsideFile, WhatCannotBeTakenOrDeletedStays) {
    TempDir dir;
    TSetAsideFile missing;
    EXPECT_EQ(missing.Take(dir / "nada"), ENOENT);

    std::filesystem::create_directory(dir / "d.oki");
    {
        TSetAsideFile folder;
        ASSERT_EQ(folder.Take(dir / "d.oki"), 0);
        EXPECT_EQ(folder.Delete(), EISDIR);
        EXPECT_TRUE(std::filesystem::is_directory(folder.PrivatePath()));
        EXPECT_TRUE(folder.PutBack());
    }
    WriteFile(dir / "b.dat", "b");
    {
        TSetAsideFile file;
        ASSERT_EQ(file.Take(dir / "b.dat"), 0);
    }
    EXPECT_EQ(Names(dir), (std::set<std::string>{"b.dat", "d.oki"}));
    EXPECT_EQ(DeletionDenied(dir / "b.dat"), 0);
}
