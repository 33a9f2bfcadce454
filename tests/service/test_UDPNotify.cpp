#include "service/UDPNotify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "QVSettings.h"
#include "support/NetTest.h"
#include "support/TestSupport.h"
#include "support/UdpReceiver.h"

namespace {

// Taken before any test points the receiver elsewhere.
const TSyslogReceiver builtInReceiver = SyslogReceiver();

std::string HostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The RFC 3164 header for a moment, built with the C library's own formatting.
std::string Header(int pri, time_t at) {
    struct tm t;
    localtime_r(&at, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &t);
    return "<" + std::to_string(pri) + ">" + stamp + " " + HostName() + " " + QVSettings::SyslogTag + "[0]:";
}

class UDPNotifyTest : public ::testing::Test {
protected:
    void SetUp() override { SetSyslogReceiver("127.0.0.1", receiver.Port()); }

    // Sends one notification and expects the datagram built at the moment of sending.
    void ExpectDatagram(const std::string& title, const std::string& text, TNotifyLevel level, int pri,
                        const std::string& message, size_t cut = 1024) {
        time_t before = testsupport::PreciseNow();
        SendUDPNotification(title, text, level);
        time_t after = testsupport::PreciseNow();
        std::string got;
        ASSERT_TRUE(receiver.Receive(got));
        std::string early = (Header(pri, before) + message).substr(0, cut);
        std::string late = (Header(pri, after) + message).substr(0, cut);
        EXPECT_TRUE(got == early || got == late) << "got:  " << got << "\nwant: " << early;
    }

    testsupport::UdpReceiver receiver;
};

TEST(UDPNotifyReceiver, BuiltInHostOnPort516) {
    EXPECT_EQ(builtInReceiver.Host, QVSettings::SyslogHost);
    EXPECT_EQ(builtInReceiver.Port, 516);
}

TEST_F(UDPNotifyTest, LogEntryDatagramByteForByte) {
    ExpectDatagram("Log Entry", "Conex\xe3o recusada: \"a.txt\"", nlDebug, 15,
                   "DEBUG: Log Entry - Conex\xe3o recusada: \"a.txt\"");
}

TEST_F(UDPNotifyTest, LevelsGiveNameAndSeverity) {
    struct Case {
        uint8_t level;
        int pri;
        const char* name;
    };
    for (Case c : {Case{0, 15, "DEBUG"}, Case{1, 11, "ERROR"}, Case{2, 14, "INFO"}, Case{3, 14, "INFO"},
                   Case{255, 14, "INFO"}}) {
        SCOPED_TRACE(c.level);
        ExpectDatagram("T", "x", static_cast<TNotifyLevel>(c.level), c.pri, std::string(c.name) + ": T - x");
    }
}

TEST_F(UDPNotifyTest, EmptyTextEndsWithTheSeparator) {
    ExpectDatagram("Log Entry", "", nlDebug, 15, "DEBUG: Log Entry - ");
}

TEST_F(UDPNotifyTest, DatagramIsCutAt1024BytesHeaderIncluded) {
    std::string text(2000, 'z');
    text[900] = '\xe9';
    ExpectDatagram("Log Entry", text, nlDebug, 15, "DEBUG: Log Entry - " + text);

    // One byte over the limit loses exactly that byte; at the limit nothing is lost.
    size_t room =
        1024 - Header(15, testsupport::PreciseNow()).size() - std::string("DEBUG: Log Entry - ").size();
    std::string got;
    SendUDPNotification("Log Entry", std::string(room + 1, 'y'), nlDebug);
    ASSERT_TRUE(receiver.Receive(got));
    EXPECT_EQ(got.size(), 1024u);
    EXPECT_EQ(got.back(), 'y');
    SendUDPNotification("Log Entry", std::string(room - 1, 'y'), nlDebug);
    ASSERT_TRUE(receiver.Receive(got));
    EXPECT_EQ(got.size(), 1023u);
}

TEST_F(UDPNotifyTest, HostNameIsResolvedToIPv4) {
    SetSyslogReceiver("localhost", receiver.Port());
    ExpectDatagram("Log Entry", "a", nlDebug, 15, "DEBUG: Log Entry - a");
}

TEST_F(UDPNotifyTest, FailuresAreDropped) {
    // A label longer than 63 characters cannot be resolved; no query leaves the machine.
    SetSyslogReceiver(testsupport::UnresolvableHost, receiver.Port());
    EXPECT_NO_THROW(SendUDPNotification("Log Entry", "a", nlDebug));
    SetSyslogReceiver("", receiver.Port());
    EXPECT_NO_THROW(SendUDPNotification("Log Entry", "a", nlDebug));
    SetSyslogReceiver("127.0.0.1", 0);
    EXPECT_NO_THROW(SendUDPNotification("Log Entry", "a", nlDebug));
    SetSyslogReceiver("127.0.0.1", 70000);
    EXPECT_NO_THROW(SendUDPNotification("Log Entry", "a", nlDebug));
    std::string got;
    EXPECT_FALSE(receiver.Receive(got, 50));

    // A receiver that is not listening.
    int closedPort;
    {
        testsupport::UdpReceiver gone;
        closedPort = gone.Port();
    }
    SetSyslogReceiver("127.0.0.1", closedPort);
    EXPECT_NO_THROW(SendUDPNotification("Log Entry", "a", nlDebug));
    EXPECT_NO_THROW(SendUDPNotification("Log Entry", "b", nlDebug));
}

TEST(SyslogTimeStamp, MonthDayPaddedWithBlankAndTime) {
    struct Case {
        int year, month, day, hour, minute, second;
        const char* want;
    };
    for (Case c :
         {Case{2024, 3, 5, 9, 7, 3, "Mar  5 09:07:03"}, Case{2024, 12, 31, 23, 59, 59, "Dec 31 23:59:59"},
          Case{2025, 1, 10, 0, 0, 0, "Jan 10 00:00:00"}, Case{2023, 9, 1, 12, 30, 0, "Sep  1 12:30:00"}}) {
        struct tm t = {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(SyslogTimeStamp(t), c.want);
    }
}

}  // namespace
