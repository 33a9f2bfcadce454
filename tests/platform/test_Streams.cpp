/*
 * Tests the stream classes: TMemoryStream over a byte string, and TFileStream over a path, whose
 * open mode chooses create or read and sharing with other programs, and whose TLinkRule says
 * whether a final link is followed; failures raise EFOpenError or EFCreateError carrying the path
 * and the system's text.
 */
#include "platform/sysutils/Streams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/TestSupport.h"

namespace {

TEST(MemoryStream, ReadsWritesAndOverwritesAtThePosition) {
    TMemoryStream s;
    s.WriteBuffer("abcdef", 6);
    EXPECT_EQ(s.Position(), 6);
    s.SetPosition(2);
    // Writing at 2 overwrites 'cdef' and runs one byte past the old end, so the size grows from 6
    // to 7.
    s.WriteBuffer("XYZWV", 5);
    EXPECT_EQ(s.Bytes(), "abXYZWV");
    s.SetPosition(5);
    char buffer[8] = {};
    EXPECT_EQ(s.Read(buffer, 8), 2u);
    EXPECT_STREQ(buffer, "WV");
    EXPECT_EQ(s.Read(buffer, 8), 0u);
    // A position past the end is allowed and simply reads nothing.
    s.SetPosition(100);
    EXPECT_EQ(s.Read(buffer, 1), 0u);
}

TEST(FileStream, OpenCreateAndTheirFailures) {
    testsupport::TempDir dir;
    {
        TFileStream out(dir / "f\xe9.bin", TFileOpen::Create);  // a Windows-1252 name
        out.WriteBuffer("hello", 5);
    }
    // The Windows-1252 name is stored on disk under its UTF-8 form.
    EXPECT_EQ(testsupport::ReadFile(dir / "f\xc3\xa9.bin"), "hello");
    {
        TFileStream in(dir / "f\xe9.bin", TFileOpen::ReadDenyWrite);
        EXPECT_EQ(in.Size(), 5);
        char buffer[8];
        EXPECT_EQ(in.Read(buffer, 8), 5u);
        EXPECT_EQ(in.Position(), 5);
    }
    {
        TFileStream again(dir / "f\xe9.bin", TFileOpen::Create);
        // Create empties a file that already exists.
        EXPECT_EQ(again.Size(), 0);
    }
    try {
        TFileStream missing(dir / "none", TFileOpen::Read);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + (dir / "none") + "\". No such file or directory");
    }
    // A folder given to a read mode fails to open, and a missing parent makes Create fail.
    EXPECT_THROW(TFileStream(dir.Path(), TFileOpen::Read), EFOpenError);
    EXPECT_THROW(TFileStream(dir / "no/folder", TFileOpen::Create), EFCreateError);
}

// Not followed, a link is refused in every read mode, whatever it points to; followed, it reads
// as its target.
TEST(FileStream, ALinkIsReadOnlyWhenFollowed) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "real", "alvo");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    for (const TFileOpen mode : {TFileOpen::Read, TFileOpen::ReadDenyWrite, TFileOpen::ReadExclusive}) {
        EXPECT_NO_THROW(TFileStream(dir / "link", mode, TLinkRule::Follow));
        try {
            TFileStream refused(dir / "link", mode, TLinkRule::NoFollow);
            ADD_FAILURE() << "read through the link";
        } catch (const EFOpenError& e) {
            // With NoFollow the open fails with ELOOP, the error a final link gives when it must
            // not be followed.
            EXPECT_EQ(e.Message(), "Cannot open file \"" + (dir / "link") + "\". " + std::strerror(ELOOP));
        }
        EXPECT_NO_THROW(TFileStream(dir / "real", mode, TLinkRule::NoFollow));
    }
}

TEST(FileStream, DenyWriteRefusesAFileLockedByAnotherProgram) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "locked", "x");
    int fd = ::open((dir / "locked").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // An exclusive flock held on another descriptor makes ReadDenyWrite refuse while plain Read
    // ignores it; once that descriptor is closed, ReadDenyWrite opens.
    EXPECT_THROW(TFileStream(dir / "locked", TFileOpen::ReadDenyWrite), EFOpenError);
    EXPECT_NO_THROW(TFileStream(dir / "locked", TFileOpen::Read));
    ::close(fd);
    EXPECT_NO_THROW(TFileStream(dir / "locked", TFileOpen::ReadDenyWrite));
}

}  // namespace
