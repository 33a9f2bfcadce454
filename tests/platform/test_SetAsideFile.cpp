// Deleting a file that another program may replace at any moment.
#include "platform/fs/SetAsideFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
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

// The folder and its set-aside folder, made as a pass makes them.
struct Folders {
    explicit Folders(const TempDir& dir) : folder(dir.Path()), aside(OpenSetAsideFolder(folder, true)) {}
    TFolder folder;
    TSetAsideFolder aside;
};

}  // namespace

// A new version renamed over the name while the old one is taken lies beside it: it is never
// replaced by the one put back, and deleting the taken one leaves it.
TEST(SetAsideFile, ANewVersionUnderTheNameIsNeverTouched) {
    TempDir dir;
    WriteFile(dir / "a.dat", "versao 1");
    TFileIdentity read;
    ASSERT_TRUE(GetFileIdentity(dir / "a.dat", read));
    Folders f(dir);
    ASSERT_EQ(f.aside.State, TSetAsideFolder::Ready);
    TSetAsideFile file;
    ASSERT_EQ(file.Take(f.folder, f.aside.Folder, "a.dat"), 0);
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
    RemoveSetAsideFolder(f.folder, f.aside);
    EXPECT_EQ(Names(dir), std::set<std::string>{"a.dat"});
    EXPECT_EQ(ReadFile(dir / "a.dat"), "versao 2");
}

// What cannot be deleted stays taken until it is put back, at the latest when it is let go.
TEST(SetAsideFile, WhatCannotBeTakenOrDeletedStays) {
    TempDir dir;
    Folders f(dir);
    TSetAsideFile missing;
    EXPECT_EQ(missing.Take(f.folder, f.aside.Folder, "nada"), ENOENT);

    std::filesystem::create_directory(dir / "d.oki");
    {
        TSetAsideFile folder;
        ASSERT_EQ(folder.Take(f.folder, f.aside.Folder, "d.oki"), 0);
        EXPECT_EQ(folder.Delete(), EISDIR);
        EXPECT_TRUE(std::filesystem::is_directory(folder.PrivatePath()));
        EXPECT_EQ(folder.PutBack(), 0);
    }
    WriteFile(dir / "b.dat", "b");
    {
        TSetAsideFile file;
        ASSERT_EQ(file.Take(f.folder, f.aside.Folder, "b.dat"), 0);
    }
    RemoveSetAsideFolder(f.folder, f.aside);
    EXPECT_EQ(Names(dir), (std::set<std::string>{"b.dat", "d.oki"}));
    EXPECT_EQ(DeletionDenied(f.folder, "b.dat"), 0);
}

// A writer that opened the file before it was taken may still write into it: what it adds after
// the check keeps the file from being deleted, and it goes back whole.
TEST(SetAsideFile, AFileWrittenWhileTakenIsNotDeleted) {
    TempDir dir;
    WriteFile(dir / "a.dat", "parte 1");
    const int writer = open((dir / "a.dat").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    Folders f(dir);
    TSetAsideFile file;
    ASSERT_EQ(file.Take(f.folder, f.aside.Folder, "a.dat"), 0);
    ASSERT_EQ(write(writer, " e 2", 4), 4);
    close(writer);
    EXPECT_EQ(file.Delete(), ECANCELED);
    EXPECT_EQ(file.PutBack(), 0);
    EXPECT_EQ(ReadFile(dir / "a.dat"), "parte 1 e 2");
    RemoveSetAsideFolder(f.folder, f.aside);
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
        ASSERT_EQ(mkdir((dir / ".\\qvaside").c_str(), 0700), 0);
        WriteFile(dir / c.aside, "deixado");
        if (c.nameTaken) WriteFile(dir / c.name, "mais novo");
        WriteFile(dir / "outro.dat", "fica");
        const TFolder folder(dir.Path());
        const TSetAsideFolder aside = OpenSetAsideFolder(folder, false);
        ASSERT_EQ(aside.State, TSetAsideFolder::Ready);
        const auto recovered = RecoverSetAsideFiles(folder, aside);
        RemoveSetAsideFolder(folder, aside);
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0].Path, dir / c.name);
        EXPECT_EQ(recovered[0].Outcome, c.nameTaken ? TRecoveredFile::Removed : TRecoveredFile::PutBack);
        EXPECT_EQ(ReadFile(dir / c.name), c.nameTaken ? "mais novo" : "deixado");
        EXPECT_EQ(Names(dir), (std::set<std::string>{c.name, "outro.dat"}));
    }
}

// The set-aside folder is used only when it is a real folder of the running user that no one
// else may enter. A link, a file or a pipe at its name is removed (never what a link points
// to) and the folder made; a folder that is not its own, or that others may enter, is left and
// never entered: what lies in it stays there.
TEST(SetAsideFile, OnlyAFolderOfItsOwnClosedToOthersIsUsed) {
    const bool root = geteuid() == 0;
    const struct Case {
        const char* what;
        const char* kind;  // what stands at the name: "", "folder", "link", "file", "pipe"
        mode_t mode;       // of a folder
        bool othersFolder;
        bool create;
        TSetAsideFolder::TState state;
        mode_t removed;
    } cases[] = {
        {"nothing, looked for", "", 0, false, false, TSetAsideFolder::Missing, 0},
        {"nothing, made", "", 0, false, true, TSetAsideFolder::Ready, 0},
        {"its own folder", "folder", 0700, false, true, TSetAsideFolder::Ready, 0},
        {"its own folder others may enter", "folder", 0755, false, true, TSetAsideFolder::Foreign, 0},
        {"its own folder its group may enter", "folder", 0710, false, false, TSetAsideFolder::Foreign, 0},
        {"another user's folder", "folder", 0700, true, true, TSetAsideFolder::Foreign, 0},
        {"a link to a folder, made", "link", 0, false, true, TSetAsideFolder::Ready, S_IFLNK},
        {"a link to a folder, looked for", "link", 0, false, false, TSetAsideFolder::Missing, S_IFLNK},
        {"a file", "file", 0, false, true, TSetAsideFolder::Ready, S_IFREG},
        {"a pipe", "pipe", 0, false, true, TSetAsideFolder::Ready, S_IFIFO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.othersFolder && !root) {
            std::cout << "skipped (needs root to give a folder to another user): " << c.what << "\n";
            continue;
        }
        TempDir dir, elsewhere;
        const std::string name = dir / ".\\qvaside";
        // Where a link leads, and what a folder in the way holds: a file of the caller's own.
        WriteFile(elsewhere / "segredo.txt", "segredo");
        const std::string kind = c.kind;
        if (kind == "folder") {
            ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
            if (c.state == TSetAsideFolder::Foreign) WriteFile(name + "/segredo.txt", "segredo");
            if (c.othersFolder) {
                ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
        } else if (kind == "link") {
            ASSERT_EQ(symlink(elsewhere.Path().c_str(), name.c_str()), 0);
        } else if (kind == "file") {
            WriteFile(name, "arquivo");
        } else if (kind == "pipe") {
            ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        }
        WriteFile(dir / "segredo.txt", "mais novo");
        const TFolder folder(dir.Path());
        const TSetAsideFolder aside = OpenSetAsideFolder(folder, c.create);
        EXPECT_EQ(aside.State, c.state);
        EXPECT_EQ(aside.Removed, c.removed);
        EXPECT_EQ(aside.Path, name);
        EXPECT_EQ(aside.Folder.IsOpen(), c.state == TSetAsideFolder::Ready);
        struct stat st {};
        const bool there = lstat(name.c_str(), &st) == 0;
        if (c.state == TSetAsideFolder::Ready) {
            ASSERT_TRUE(there);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, geteuid());
        } else if (c.state == TSetAsideFolder::Foreign) {
            EXPECT_EQ(aside.Mode, c.mode);
            EXPECT_EQ(aside.Owner, c.othersFolder ? 65534u : geteuid());
            EXPECT_EQ(st.st_mode & 0777, c.mode);
        } else {
            EXPECT_FALSE(there);
        }
        // Nothing is taken out of what was in the way, and the name's own file stays.
        const auto recovered = RecoverSetAsideFiles(folder, aside);
        EXPECT_TRUE(recovered.empty());
        EXPECT_EQ(ReadFile(dir / "segredo.txt"), "mais novo");
        EXPECT_EQ(ReadFile(elsewhere / "segredo.txt"), "segredo");
        if (c.state == TSetAsideFolder::Foreign) {
            EXPECT_EQ(ReadFile(name + "/segredo.txt"), "segredo");
        }
        RemoveSetAsideFolder(folder, aside);
        if (c.state != TSetAsideFolder::Foreign) {
            EXPECT_EQ(Names(dir), std::set<std::string>{"segredo.txt"});
        }
    }
}

// The older form beside the name is handed back only when it is a plain file: a link or a
// folder of that form stays where it is, and so does what it leads to.
TEST(SetAsideFile, OnlyAPlainFileOfTheOlderFormIsHandedBack) {
    TempDir dir, elsewhere;
    WriteFile(elsewhere / "segredo", "segredo");
    ASSERT_EQ(symlink((elsewhere / "segredo").c_str(), (dir / ".a.oki\\qvaside-0123abcd").c_str()), 0);
    ASSERT_EQ(mkdir((dir / ".b.oki\\qvaside-0123abcd").c_str(), 0700), 0);
    WriteFile(dir / ".c.oki\\qvaside-0123abcd", "");
    const TFolder folder(dir.Path());
    const auto recovered = RecoverSetAsideFiles(folder, OpenSetAsideFolder(folder, false));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].Path, dir / "c.oki");
    EXPECT_EQ(recovered[0].Outcome, TRecoveredFile::PutBack);
    EXPECT_EQ(Names(dir), (std::set<std::string>{".a.oki\\qvaside-0123abcd", ".b.oki\\qvaside-0123abcd", "c.oki"}));
    EXPECT_EQ(ReadFile(elsewhere / "segredo"), "segredo");
}

// The set-aside folder's name swapped for a link once it is open: files still go into the folder
// that was opened, never through the link, and come back from it.
TEST(SetAsideFile, TheOpenedFolderIsUsedWhateverItsNameBecomes) {
    TempDir dir, elsewhere;
    WriteFile(dir / "a.dat", "a");
    WriteFile(dir / "b.dat", "b");
    Folders f(dir);
    ASSERT_EQ(f.aside.State, TSetAsideFolder::Ready);
    std::filesystem::rename(dir / ".\\qvaside", dir / "movida");
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), (dir / ".\\qvaside").c_str()), 0);
    TSetAsideFile a, b;
    ASSERT_EQ(a.Take(f.folder, f.aside.Folder, "a.dat"), 0);
    ASSERT_EQ(b.Take(f.folder, f.aside.Folder, "b.dat"), 0);
    EXPECT_EQ(ReadFile(dir / "movida/a.dat"), "a");
    EXPECT_EQ(a.Delete(), 0);
    EXPECT_EQ(b.PutBack(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "movida"));
    // Its name no longer holds it: it is not removed by that name.
    RemoveSetAsideFolder(f.folder, f.aside);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / ".\\qvaside"));
    EXPECT_EQ(Names(dir), (std::set<std::string>{".\\qvaside", "b.dat", "movida"}));
}
