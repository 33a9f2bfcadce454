/*
 * Tests TLogFile, which stamps each text, sends it as a syslog datagram, hands the stamped line to
 * OnLog and appends it with CRLF to a per-day file in Directory. The fixture points syslog at a
 * local UDP receiver, uses a temporary folder and records every printed line, so each test can
 * check the datagram, the printed line and the file together. The cases cover the order of these
 * three outputs, datagram truncation, appending to a locked file, failures raised as EInOutError
 * with errno and path, refusal of links, pipes and devices, file naming, folder creation, defaults
 * and serialisation across threads.
 */
#include "service/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/sysutils/SysUtils.h"
#include "service/UDPNotify.h"
#include "support/NetTest.h"
#include "support/TestSupport.h"
#include "support/UdpReceiver.h"

namespace {

using testsupport::PreciseNow;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Formats a moment in local time, the same zone the log stamps are compared in; 64 bytes is ample
// for the patterns used here.
std::string Strftime(const char* pattern, time_t at) {
    struct tm t;
    localtime_r(&at, &t);
    char buf[64];
    strftime(buf, sizeof buf, pattern, &t);
    return buf;
}

// Builds a broken-down time with the tm offsets applied, so Date(2024, 1, 31, ...) gives tm_year
// 124 and tm_mon 0; all other fields stay zero.
struct tm Date(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSyslogReceiver("127.0.0.1", receiver.Port());
        log.Directory = dir.Path();
        // A full path with a folder; FileIsNamedAfterBaseAndDay shows that only the last name,
        // without its extension, reaches the file name.
        log.BaseName = "/opt/qv/QVPontra2Service";
        log.OnLog = [this](const std::string& line) { printed.push_back(line); };
    }

    std::string TodaysFile() const {
        // Takes the day from the current clock, so it names the file that a Log call made at about
        // the same moment writes.
        return dir / ("QVPontra2Service_" + Strftime("%Y%m%d", time(nullptr)) + ".log");
    }

    // Logs one text and expects the line stamped with the moment of writing.
    std::string LogAndCheckLine(const std::string& text) {
        // The clock is read before and after the call so that a stamp falling on either side of a
        // second boundary still matches.
        time_t before = PreciseNow();
        log.Log(text);
        time_t after = PreciseNow();
        EXPECT_FALSE(printed.empty());
        if (printed.empty()) return std::string();
        std::string line = printed.back();
        EXPECT_TRUE(line == Strftime("%d/%m/%Y %H:%M:%S", before) + "  " + text ||
                    line == Strftime("%d/%m/%Y %H:%M:%S", after) + "  " + text)
            << line;
        return line;
    }

    testsupport::TempDir dir;
    testsupport::UdpReceiver receiver;
    TLogFile log;
    std::vector<std::string> printed;
};

TEST_F(LogFileTest, EntryIsStampedPrintedAndAppendedWithCrLf) {
    std::string first = LogAndCheckLine("QVPontra2Thread iniciada v1546822d");
    std::string second = LogAndCheckLine(
        "Enviando: \"/dados/sa\xed"
        "das/a.txt\" 1.50Kb");
    EXPECT_EQ(ReadFile(TodaysFile()), first + "\r\n" + second + "\r\n");
}

TEST_F(LogFileTest, EmptyTextGivesStampAndTwoBlanks) {
    std::string line = LogAndCheckLine("");
    // 21 is the 19 characters of "dd/mm/YYYY HH:MM:SS" plus the two separating spaces.
    EXPECT_EQ(line.size(), 21u);
    EXPECT_EQ(line.substr(19), "  ");
    std::string datagram;
    ASSERT_TRUE(receiver.Receive(datagram));
    EXPECT_TRUE(datagram.ends_with("[0]:DEBUG: Log Entry - ")) << datagram;
}

TEST_F(LogFileTest, DatagramGoesOutBeforeTheLineIsPrintedOrWritten) {
    bool datagramFirst = false, fileLater = false;
    std::string datagram;
    // OnLog is replaced to probe the state at the moment of printing: the datagram must already be
    // waiting and the file must not yet exist.
    log.OnLog = [&](const std::string&) {
        datagramFirst = receiver.Receive(datagram);
        fileLater = !FileExists(TodaysFile());
    };
    log.Log("Nada a receber");
    EXPECT_TRUE(datagramFirst);
    EXPECT_TRUE(fileLater);
    // <15> is the syslog priority for the user facility at debug severity (1 * 8 + 7).
    EXPECT_TRUE(datagram.starts_with("<15>")) << datagram;
    EXPECT_TRUE(datagram.ends_with("[0]:DEBUG: Log Entry - Nada a receber")) << datagram;
    EXPECT_TRUE(FileExists(TodaysFile()));
}

TEST_F(LogFileTest, LongTextIsWrittenWholeButSentCut) {
    std::string text(1500, 'x');
    std::string line = LogAndCheckLine(text);
    EXPECT_EQ(ReadFile(TodaysFile()), line + "\r\n");
    std::string datagram;
    ASSERT_TRUE(receiver.Receive(datagram));
    // The file gets all 1500 characters, but the datagram is capped at 1024 bytes, header
    // included.
    EXPECT_EQ(datagram.size(), 1024u);
}

TEST_F(LogFileTest, ExistingBusyFileIsAppendedNeverEmptied) {
    WriteFile(TodaysFile(), "earlier line\r\n");
    int holder = open(TodaysFile().c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    // Another descriptor holds an exclusive flock without blocking; Log must still append behind
    // the existing content instead of truncating or waiting.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::string line = LogAndCheckLine("depois");
    close(holder);
    EXPECT_EQ(ReadFile(TodaysFile()), "earlier line\r\n" + line + "\r\n");
}

TEST_F(LogFileTest, UnresolvableReceiverDoesNotStopLogging) {
    // A host that cannot be resolved must cost only the datagram, while the line is still printed
    // and written.
    SetSyslogReceiver(testsupport::UnresolvableHost, receiver.Port());
    std::string line;
    EXPECT_NO_THROW(line = LogAndCheckLine("ainda gravado"));
    EXPECT_EQ(ReadFile(TodaysFile()), line + "\r\n");
}

TEST_F(LogFileTest, UnwritableFolderRaisesAfterDatagramAndLine) {
    // A regular file in place of the folder makes opening the log file fail with ENOTDIR.
    WriteFile(dir / "plain", "not a folder");
    log.Directory = dir / "plain/";
    std::string expectedPath =
        log.Directory + "QVPontra2Service_" + Strftime("%Y%m%d", time(nullptr)) + ".log";
    try {
        log.Log("perdido");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ENOTDIR);
        // The message is the full file path, a colon and the strerror text for the code.
        EXPECT_EQ(e.Message(), expectedPath + ": " + std::strerror(ENOTDIR));
    }
    // The datagram and the printed line are both produced before the write fails, so exactly one
    // line is printed.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].ends_with("  perdido"));
    std::string datagram;
    ASSERT_TRUE(receiver.Receive(datagram));
    EXPECT_TRUE(datagram.ends_with("Log Entry - perdido"));
    // The lock was released: the next entry goes through once the folder is sound.
    log.Directory = dir.Path();
    // Succeeding here proves the failed call left no lock held.
    EXPECT_NO_THROW(log.Log("de novo"));
}

// The log folder on a file system of its own that is full.
TEST_F(LogFileTest, FailedWriteRaises) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const std::string folder = dir / "cheia";
    std::filesystem::create_directory(folder);
    // A 16 KiB tmpfs gives a file system that can be filled quickly without touching the real
    // disk.
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k,mode=0755"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        // MNT_DETACH detaches the mount even while something is still open on it; the destructor
        // runs even when an assertion returns early.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    log.Directory = folder + "/";
    // Today's file is there, and nothing more fits.
    const std::string file = folder + "/QVPontra2Service_" + Strftime("%Y%m%d", time(nullptr)) + ".log";
    // The log file is created before the filler, so its open succeeds and only the write can fail
    // with ENOSPC.
    WriteFile(file, "");
    {
        const int fill = open((folder + "/enche").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fill, 0);
        const std::string block(4096, 'x');
        // Writes blocks until write returns 0 or -1, which on a full tmpfs means no space is left.
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);
    }
    try {
        log.Log("cheio");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ENOSPC);
        EXPECT_EQ(e.Message(), file + ": " + std::strerror(ENOSPC));
    }
    // The line is printed before the write fails, matching the order checked by the other tests.
    EXPECT_EQ(printed.size(), 1u);
}

// A pipe or a device planted as the day's file is neither opened for long nor written: the entry
// fails at once.
TEST_F(LogFileTest, APipeOrADeviceAsTheFileIsNotWritten) {
    ASSERT_EQ(mkfifo(TodaysFile().c_str(), 0600), 0);
    try {
        log.Log("linha");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ENXIO);  // no reader: not even opened
    }
    // With a reader the pipe opens, and is still refused.
    const int reader = open(TodaysFile().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    try {
        log.Log("linha");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EINVAL);
    }
    char c;
    // A read of 0 means the FIFO is empty with no writer left open: Log opened it, wrote nothing
    // and closed it.
    EXPECT_EQ(read(reader, &c, 1), 0);
    close(reader);
    std::filesystem::remove(TodaysFile());
    // Without root no device node can be made, so the device half of the test is skipped.
    if (!testsupport::MakeFullDevice(TodaysFile())) GTEST_SKIP() << "needs root to make a device node";
    try {
        log.Log("linha");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EINVAL);
    }
}

// The log folder itself as a link is not followed either.
TEST_F(LogFileTest, ALinkAsTheFolderIsNotFollowed) {
    testsupport::TempDir other;
    // The trailing delimiter is dropped so the link names the folder itself.
    std::filesystem::create_directory_symlink(ExcludeTrailingPathDelimiter(other.Path()), dir / "ligada");
    log.Directory = dir / "ligada/";
    EXPECT_THROW(log.Log("linha"), EInOutError);
    // Nothing may be created through the link in its target.
    EXPECT_TRUE(std::filesystem::is_empty(other.Path()));
}

// A link planted as the day's file is not written through: the entry fails and what it points
// to keeps its content.
TEST_F(LogFileTest, ALinkAsTheFileIsNotFollowed) {
    testsupport::TempDir other;
    WriteFile(other / "alheio", "intacto");
    std::filesystem::create_symlink(other / "alheio", TodaysFile());
    try {
        log.Log("linha");
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ELOOP);
    }
    EXPECT_EQ(ReadFile(other / "alheio"), "intacto");
    // The planted link must still be there, neither replaced nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(TodaysFile()));
}

TEST_F(LogFileTest, FileIsNamedAfterBaseAndDay) {
    struct Case {
        const char* base;
        struct tm at;
        const char* name;
    };
    // The first two cases straddle a month boundary a second apart; the third shows that only the
    // last extension is dropped from "Other.Prog.exe".
    for (const Case& c :
         {Case{"/opt/qv/QVPontra2Service", Date(2024, 1, 31, 23, 59, 59), "QVPontra2Service_20240131.log"},
          Case{"/opt/qv/QVPontra2Service", Date(2024, 2, 1, 0, 0, 0), "QVPontra2Service_20240201.log"},
          Case{"/x/Other.Prog.exe", Date(2025, 12, 9, 8, 0, 0), "Other.Prog_20251209.log"}}) {
        log.BaseName = c.base;
        // GetLogFileName names the file after the tm it is given, not after the current time.
        EXPECT_EQ(log.GetLogFileName(c.at), dir / c.name);
    }
}

TEST_F(LogFileTest, MissingFolderIsCreated) {
    log.Directory = dir / "a/b/Log/";
    // Asking for the name is enough to create the whole missing folder chain.
    std::string name = log.GetLogFileName(Date(2024, 1, 31, 12, 0, 0));
    EXPECT_EQ(name, dir / "a/b/Log/QVPontra2Service_20240131.log");
    EXPECT_TRUE(DirectoryExists(dir / "a/b/Log"));
    log.Log("primeira");
    EXPECT_EQ(ReadFile(log.Directory + "QVPontra2Service_" + Strftime("%Y%m%d", time(nullptr)) + ".log"),
              printed.back() + "\r\n");
}

TEST_F(LogFileTest, DefaultsAreTheProgramAndItsLogFolder) {
    // Empty Directory and BaseName fall back to the program's own name and a "Log/" folder beside
    // it.
    log.Directory.clear();
    log.BaseName.clear();
    std::string program = ProgramPath();
    std::string folder = ExtractFilePath(program) + "Log/";
    std::string name = log.GetLogFileName(Date(2024, 1, 31, 12, 0, 0));
    EXPECT_EQ(name, folder + ExtractFileName(program) + "_20240131.log");
    EXPECT_TRUE(DirectoryExists(folder));
    std::string today = folder + ExtractFileName(program) + "_" + Strftime("%Y%m%d", time(nullptr)) + ".log";
    log.Log("na pasta do programa");
    EXPECT_EQ(ReadFile(today), printed.back() + "\r\n");
    DeleteFile(today);
    rmdir(folder.c_str());  // other test programs may share the folder
}

TEST_F(LogFileTest, ConcurrentCallersAreSerialised) {
    // SendUDP is turned off so that 200 datagrams do not flood the receiver.
    log.SendUDP = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                log.Log("thread " + std::to_string(t) + " entry " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    ASSERT_EQ(printed.size(), 200u);
    std::string expected;
    // The expected file is built in print order, so it matches only if each print and its append
    // happen together under one lock.
    for (const std::string& line : printed) expected += line + "\r\n";
    EXPECT_EQ(ReadFile(TodaysFile()), expected);
}

}  // namespace
