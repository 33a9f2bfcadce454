// Deleting a file that another program may replace at any moment.
#include "platform/fs/SetAsideFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
    EXPECT_EQ(file.PutBack(), EEXIST);
    EXPECT_EQ(ReadFile(dir / "a.dat"), "versao 2");
    EXPECT_EQ(ReadFile(file.PrivatePath()), "versao 1");
    EXPECT_EQ(file.Delete(), 0);
    RemoveSetAsideFolder(dir.Path());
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
        EXPECT_EQ(folder.PutBack(), 0);
    }
    WriteFile(dir / "b.dat", "b");
    {
        TSetAsideFile file;
        ASSERT_EQ(file.Take(dir / "b.dat"), 0);
    }
    RemoveSetAsideFolder(dir.Path());
    EXPECT_EQ(Names(dir), (std::set<std::string>{"b.dat", "d.oki"}));
    EXPECT_EQ(DeletionDenied(dir / "b.dat"), 0);
}

// A writer that opened the file before it was taken may still write into it: what it adds after
// the check keeps the file from being deleted, and it goes back whole.
TEST(SetAsideFile, AFileWrittenWhileTakenIsNotDeleted) {
    TempDir dir;
    WriteFile(dir / "a.dat", "parte 1");
    const int writer = open((dir / "a.dat").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    TSetAsideFile file;
    ASSERT_EQ(file.Take(dir / "a.dat"), 0);
    ASSERT_EQ(write(writer, " e 2", 4), 4);
    close(writer);
    EXPECT_EQ(file.Delete(), ECANCELED);
    EXPECT_EQ(file.PutBack(), 0);
    EXPECT_EQ(ReadFile(dir / "a.dat"), "parte 1 e 2");
    RemoveSetAsideFolder(dir.Path());
    EXPECT_EQ(Names(dir), std::set<std::string>{"a.dat"});
}

// A process killed while a file was aside leaves it there: it goes back under its own name when
// that is free, and gives way to a file put there since. Also the older form beside the name,
// and a name too long for that form.
TEST(SetAsideFile, WhatAKilledProcessLeftAsideGoesBack) {
    const std::string longName(250, 'n');
    const struct Case {
        const char* what;
        std::string aside;  // where it was left
        std::string name;   // its own name
        bool nameTaken;
    } cases[] = {
        {"aside, name free", ".\\qvaside/a.dat", "a.dat", false},
        {"aside, name taken", ".\\qvaside/a.dat", "a.dat", true},
        {"aside, long name", ".\\qvaside/" + longName, longName, false},
        {"older form, name free", ".b.oki\\qvaside-0123abcd", "b.oki", false},
        {"older form, name taken", ".b.oki\\qvaside-0123abcd", "b.oki", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::filesystem::create_directory(dir / ".\\qvaside");
        WriteFile(dir / c.aside, "deixado");
        if (c.nameTaken) WriteFile(dir / c.name, "mais novo");
        WriteFile(dir / "outro.dat", "fica");
        const auto recovered = RecoverSetAsideFiles(dir.Path());
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0].Path, dir / c.name);
        EXPECT_EQ(recovered[0].Outcome, c.nameTaken ? TRecoveredFile::Removed : TRecoveredFile::PutBack);
        EXPECT_EQ(ReadFile(dir / c.name), c.nameTaken ? "mais novo" : "deixado");
        EXPECT_EQ(Names(dir), (std::set<std::string>{c.name, "outro.dat"}));
    }
}
