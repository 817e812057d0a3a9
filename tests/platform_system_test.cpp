/*
 * Checks the parts of the kvplat layer that need no network: the ini reader, the tick counter,
 * error codes and texts, the executable's path and thread handles. The ini tests share a fixture
 * that writes a fresh temporary file before each test and removes it afterwards. The others stand
 * alone and rely on short sleeps where time or another thread is involved.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "kvnetlib/platform/platform.h"

namespace {

class IniFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/kvnet_ini_XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_NE(fd, -1);
        close(fd);
        m_Path = pattern;
        // The stream is a temporary that closes at the end of this statement, so the content is on
        // file before a test reads it. "port" and "Port" are the same key to a reader that ignores
        // case, which makes them a duplicate entry.
        std::ofstream(m_Path) << "; Zevero.ini\n"
                                 "[proxy]\n"
                                 "ip = 127.0.0.1\n"
                                 "port=1080 ; the SOCKS port\n"
                                 "Port=9\n"
                                 "[DnsServer]\n"
                                 "IP=10.1.2.3\n"
                                 "word=abc\n"
                                 "long="
                              << std::string(180, 'x') << "\n";
    }
    void TearDown() override { unlink(m_Path.c_str()); }
    std::string m_Path;
};

TEST_F(IniFile, ReadsValuesBySectionAndKeyIgnoringCase) {
    EXPECT_EQ(kvplat::IniReadString(m_Path, "proxy", "ip", ""), "127.0.0.1");
    // The value is followed by a comment on its line, which must not disturb the number.
    EXPECT_EQ(kvplat::IniReadInt(m_Path, "proxy", "port", 0), 1080);  // the first entry wins
    EXPECT_EQ(kvplat::IniReadString(m_Path, "dnsserver", "ip", ""), "10.1.2.3");
    EXPECT_EQ(kvplat::IniReadString(m_Path, "dnsserver", "long", "").size(), 180u);
}

TEST_F(IniFile, MissingFileSectionOrKeyGivesTheDefault) {
    EXPECT_EQ(kvplat::IniReadString(m_Path, "proxy", "missing", "dflt"), "dflt");
    EXPECT_EQ(kvplat::IniReadString(m_Path, "nosection", "ip", "dflt"), "dflt");
    EXPECT_EQ(kvplat::IniReadInt(m_Path, "proxy", "missing", -7), -7);
    EXPECT_EQ(kvplat::IniReadString("/nonexistent/Zevero.ini", "proxy", "ip", "d"), "d");
    EXPECT_EQ(kvplat::IniReadInt("/nonexistent/Zevero.ini", "proxy", "port", 1080), 1080);
    EXPECT_EQ(kvplat::IniReadInt(m_Path, "dnsserver", "word", 5), 0);  // present, not a number
    // The default is subject to the length limit as well: 300 characters come back as 255.
    EXPECT_EQ(
        kvplat::IniReadString(m_Path, "proxy", "missing", std::string(300, 'd').c_str()).size(),
        255u);
}

TEST(PlatformTime, TickCountFollowsTheMonotonicClockInMilliseconds) {
    const uint32_t before = kvplat::TickCount();
    kvplat::SleepMs(50);
    // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 44 it gives 50.
    const uint32_t elapsed = kvplat::TickCount() - before;
    EXPECT_GE(elapsed, 49u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(PlatformErrors, ErrorTextIsEmptyOnlyForUnknownCodes) {
    EXPECT_EQ(kvplat::ErrorText(ECONNRESET), "Connection reset by peer");
    // The C library would answer with an "Unknown error" text here; the layer gives an empty
    // string, so callers can test for that.
    EXPECT_EQ(kvplat::ErrorText(9999), "");
    kvplat::SetLastError(EAGAIN);
    EXPECT_EQ(kvplat::LastError(), EAGAIN);
    EXPECT_TRUE(kvplat::IsWouldBlock(EAGAIN));
    EXPECT_TRUE(kvplat::IsWouldBlock(EWOULDBLOCK));
    EXPECT_FALSE(kvplat::IsWouldBlock(ECONNRESET));
    EXPECT_EQ(kvplat::ERR_CONNRESET, ECONNRESET);
    EXPECT_EQ(kvplat::ERR_INPROGRESS, EINPROGRESS);
}

TEST(PlatformProcess, ExecutablePathNamesThisProgram) {
    const std::string path = kvplat::ExecutablePath();
    ASSERT_FALSE(path.empty());
    // Takes what follows the last slash, so the test binary has to be built under exactly this
    // name.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "platform_system_test");
}

TEST(PlatformThreads, HandleClosedBeforeTheThreadEndsIsSafe) {
    // Static, so that the lambda can use it without a capture, which it needs to convert to a
    // plain function pointer, and so that it outlives the test if the thread runs late.
    static std::atomic<int> s_ran{0};
    kvplat::ThreadHandle handle = kvplat::ThreadCreate(
        [](void*) -> unsigned {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ++s_ran;
            return 3;
        },
        nullptr);
    ASSERT_NE(handle, kvplat::NoThread());
    // Closed while the thread is still in its 30 ms sleep; the thread must run to its end
    // regardless.
    kvplat::ThreadClose(handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // With the handle closed there is nothing left to wait on, so the counter is polled, for at
    // most ten seconds.
    while (s_ran == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(s_ran, 1);
    EXPECT_EQ(kvplat::ThreadWait(kvplat::NoThread(), 0), kvplat::WAIT_FAILED);
}

}  // namespace
