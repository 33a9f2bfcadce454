// The pass loop: its timing through the thread's own clock and sleep, the stop protocol,
// the console run's single cycle and its return value.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/QVBuildInfo.h"
#include "core/QVPontra2Config.h"
#include "service/LogFile.h"
#include "service/QVPontra2Thread.h"
#include "support/TestSupport.h"

namespace {

// A worker whose clock is simulated: each sleep advances it, and the pass's steps only record.
class TScriptedThread : public TQVPontra2Thread {
public:
    TScriptedThread() : TQVPontra2Thread(true) {}
    ~TScriptedThread() override {
        Terminate();
        WaitFor();
    }

    std::mutex m;
    double now = 100.0;          // days
    std::vector<double> passes;  // time each login ran
    int maxPasses = 1000000;
    bool failLogin = false, failSend = false, failReceive = false, failCreate = false;
    std::atomic<int> sleptMs{0};
    // A pass that blocks until released, for the stop protocol.
    bool holdPass = false;
    bool realSleep = false;  // the stop protocol polls in real time
    std::atomic<bool> inPass{false}, release{false};

protected:
    double CurrentTime() override {
        std::lock_guard<std::mutex> lock(m);
        return now;
    }
    void SleepMs(int ms) override {
        {
            std::lock_guard<std::mutex> lock(m);
            now += ms / 86400000.0;
        }
        sleptMs += ms;
        if (realSleep) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void CreateComponents() override {
        if (failCreate) throw Exception("create failed");
    }
    void DestroyComponents() override {}
    void LoginToBroker() override {
        {
            std::lock_guard<std::mutex> lock(m);
            passes.push_back(now);
            if (static_cast<int>(passes.size()) >= maxPasses) Terminate();
        }
        if (holdPass) {
            inPass = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (failLogin) throw Exception("Login: recusado");
    }
    void SendFiles() override {
        if (failSend) throw Exception("Envio de arquivo: falhou");
    }
    void ReceiveFiles() override {
        if (failReceive) throw Exception("Exception ao baixar arquivo: falhou");
    }
};

struct Fixture {
    TQVPontra2Config config;
    TLogFile log;
    std::vector<std::string> lines;
    testsupport::TempDir dir;
    Fixture() {
        log.Directory = dir.Path();
        log.SendUDP = false;
        log.OnLog = [this](const std::string& line) { lines.push_back(line.substr(21)); };
    }
    void Attach(TScriptedThread& t, uint8_t mode, int intervalSeconds) {
        config.Interval = intervalSeconds;
        t.Config = &config;
        t.LogWriter = &log;
        t.Mode = mode;
    }
};

constexpr double kSecond = 1.0 / 86400.0;

}  // namespace

TEST(QVPontra2Thread, ConsoleRunIsOneCycleWithItsReturnValue) {
    struct Case {
        bool failLogin, failSend, failReceive, failCreate;
        uint32_t result;
    } cases[] = {
        {false, false, false, false, 0}, {true, false, false, false, 1}, {false, true, false, false, 1},
        {false, false, true, false, 1},  {false, false, false, true, 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        TScriptedThread t;
        f.Attach(t, rmConsole, 3600);
        t.failLogin = c.failLogin;
        t.failSend = c.failSend;
        t.failReceive = c.failReceive;
        t.failCreate = c.failCreate;
        t.Resume();
        EXPECT_EQ(t.WaitFor(), c.result);
        EXPECT_EQ(t.passes.size(), c.failCreate ? 0u : 1u);
        ASSERT_GE(f.lines.size(), 2u);
        EXPECT_EQ(f.lines.front(), std::string("QVPontra2Thread iniciada ") + BuildId);
        EXPECT_EQ(f.lines.back(), "QVPontra2Thread terminada.");
        // The waits of a console run return at once: the stop request is already set.
        EXPECT_EQ(t.sleptMs.load(), 0);
    }
}

TEST(QVPontra2Thread, NextPassTimingAfterSuccessFailedPhaseAndFailedLogin) {
    // Service mode, interval 60 s: a clean pass waits the interval; a failed send phase makes the
    // next pass due at once (one 500 ms wait in 50 ms slices); a failed login waits the interval.
    struct Case {
        bool failLogin, failSend;
        double minGap, maxGap;  // seconds between the first two passes
    } cases[] = {
        {false, false, 60.0, 61.2},
        {false, true, 0.5, 0.56},
        {true, false, 60.0, 61.2},
    };
    for (const auto& c : cases) {
        Fixture f;
        TScriptedThread t;
        f.Attach(t, rmService, 60);
        t.failLogin = c.failLogin;
        t.failSend = c.failSend;
        t.maxPasses = 2;
        t.Resume();
        t.WaitFor();
        ASSERT_EQ(t.passes.size(), 2u);
        const double gap = (t.passes[1] - t.passes[0]) / kSecond;
        EXPECT_GE(gap, c.minGap - 1e-6) << c.failLogin << c.failSend;
        EXPECT_LE(gap, c.maxGap + 1e-6) << c.failLogin << c.failSend;
    }
}

TEST(QVPontra2Thread, FirstPassAtOnceAndZeroIntervalRepeatsEveryCycle) {
    Fixture f;
    TScriptedThread t;
    f.Attach(t, rmService, 0);
    const double start = 100.0;
    t.maxPasses = 3;
    t.Resume();
    t.WaitFor();
    ASSERT_EQ(t.passes.size(), 3u);
    EXPECT_DOUBLE_EQ(t.passes[0], start);
    // Interval 0: every cycle is due; cycles are one 1000 ms wait (11 slices of 100 ms) apart.
    EXPECT_NEAR((t.passes[2] - t.passes[1]) / kSecond, 1.1, 1e-6);
}

TEST(QVPontra2Thread, StopDuringAPassWaitsForItsEnd) {
    Fixture f;
    TScriptedThread t;
    f.Attach(t, rmService, 60);
    t.holdPass = true;
    t.realSleep = true;
    t.Resume();
    while (!t.inPass) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The worker sleeps no more while the pass is held: every sleep now is the stopper's.
    const int sleptBefore = t.sleptMs.load();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        t.StopAndTerminate();
        stopped = true;
    });
    // Until the stopper has looked at the busy pass three times (or wrongly returned).
    for (int i = 0; i < 10000 && !stopped && t.sleptMs.load() < sleptBefore + 300; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(t.sleptMs.load(), sleptBefore + 300);
    EXPECT_FALSE(stopped.load());  // still inside the pass
    EXPECT_FALSE(t.Terminated());
    t.release = true;
    stopper.join();
    EXPECT_TRUE(stopped.load());
    t.WaitFor();
    EXPECT_EQ(t.passes.size(), 1u);
    EXPECT_FALSE(t.Busy.load());
    EXPECT_EQ(f.lines.back(), "QVPontra2Thread terminada.");
}

TEST(QVPontra2Thread, MissingConfigurationEndsTheThreadWithItsError) {
    Fixture f;
    TScriptedThread t;
    t.LogWriter = &f.log;
    t.Resume();
    t.WaitFor();
    EXPECT_NE(t.FatalException(), nullptr);
    ASSERT_FALSE(f.lines.empty());
    EXPECT_EQ(f.lines.back(), "QVPontra2Thread terminada com erro: QVPontra2Config n\xe3o informado.");
}

TEST(QVPontra2Thread, ClientTypeNames) {
    TScriptedThread t;
    const std::pair<uint8_t, const char*> cases[] = {
        {rmClient, "Client"}, {rmService, "Service"}, {rmConsole, "Desconhecido"}, {rmNone, "Desconhecido"}};
    for (const auto& [mode, name] : cases) {
        t.Mode = mode;
        EXPECT_EQ(t.ClientTypeName(), name);
    }
}
