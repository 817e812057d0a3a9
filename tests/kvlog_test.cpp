#include "kvnetlib/kvlog.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_copy.h"

// Each test runs in a copy of this program in a fresh directory (kvtest::RunInFreshCopy), so
// the log file beside it holds only that test's lines and goes away with the directory.

namespace {

std::string LogPath() {
    return GetModulePath() + "/kvnetlib.log";
}

std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(kvtest::ReadFile(LogPath()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::regex STAMPED(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\]-(.*)$)");

std::string StampNow() {
    char text[64];
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof(text), "[%m/%d/%Y %H:%M:%S]-", &local);
    return text;
}

TEST(GetModulePath, IsTheExecutablesDirectoryWithoutTrailingSlash) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetModulePath(), exe.parent_path().string());
    EXPECT_NE(GetModulePath().back(), '/');
}

TEST(NetLibLog, AppendsOneStampedLineAndEchoesItOnStdout) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    std::ofstream(LogPath()) << "earlier content\n";
    const std::string before = StampNow();
    testing::internal::CaptureStdout();
    NetLibLog("accept fail");
    NetLibLog("connect count limit to %d", 512);
    const std::string echoed = testing::internal::GetCapturedStdout();
    const std::string after = StampNow();

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier content");
    const std::string stamp = lines[1].substr(0, before.size());
    EXPECT_TRUE(stamp == before || stamp == after) << lines[1];
    EXPECT_EQ(lines[1], stamp + "accept fail");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[2], match, STAMPED)) << lines[2];
    EXPECT_EQ(match[1], "connect count limit to 512");
    EXPECT_EQ(echoed, lines[1] + "\n" + lines[2] + "\n");
}

TEST(NetLibLog, AMessagesOwnLineBreakLeavesAnEmptyLine) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    NetLibLog("[%d]connect is offline\n", 5);
    const std::string file = kvtest::ReadFile(LogPath());
    ASSERT_TRUE(std::regex_match(file, std::regex(R"(^\[[^\]]+\]-\[5\]connect is offline\n\n$)")))
        << file;
}

TEST(NetLibLog, LongMessagesAreCutTo1023Characters) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    const std::string message(2000, 'm');
    NetLibLog("%s", message.c_str());
    NetLibLogSocketError("%s", message.c_str());
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.size(), 1023u);
        EXPECT_EQ(line.back(), 'm');
    }
}

TEST(NetLibLog, ConcurrentCallsNeverMixTheirLines) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    const std::string filler(300, 'f');
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < LINES; ++i) {
                NetLibLog("thread %d line %d %s end", t, i, filler.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * LINES));
    std::vector<int> perThread(THREADS, 0);
    const std::regex shape("^\\[[^\\]]+\\]-thread (\\d) line (\\d+) " + filler + " end$");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(std::stoi(match[2]), perThread[t]++);  // each thread's lines in its order
    }
}

void MakeLogUnopenable(const std::string& dir) {
    std::filesystem::create_directory(dir + "/kvnetlib.log");
}

TEST(NetLibLog, AnUnopenableFileStillLeavesTheStdoutCopy) {
    if (!kvtest::RunInFreshCopy(MakeLogUnopenable)) {
        return;
    }
    errno = 0;
    testing::internal::CaptureStdout();
    NetLibLog("still %s", "printed");
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(echoed, std::regex(R"(^\[[^\]]+\]-still printed\n$)"))) << echoed;
    EXPECT_EQ(errno, 0) << "logging changed the caller's error";
}

TEST(NetLibLogSocketError, AddsTheErrorCodeAndItsText) {
    if (!kvtest::RunInFreshCopy()) {
        return;
    }
    testing::internal::CaptureStdout();
    errno = ECONNRESET;
    NetLibLogSocketError("CKvSocketEx::RecvBuffer fail");
    EXPECT_EQ(errno, ECONNRESET);
    errno = 9999;  // no text exists for it
    NetLibLogSocketError("recv %s", "head");
    const std::string echoed = testing::internal::GetCapturedStdout();

    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, STAMPED));
    EXPECT_EQ(match[1], "CKvSocketEx::RecvBuffer fail(" + std::to_string(ECONNRESET) +
                            ")Connection reset by peer");
    ASSERT_TRUE(std::regex_match(lines[1], match, STAMPED));
    EXPECT_EQ(match[1], "recv head(9999)");
    EXPECT_EQ(echoed, lines[0] + "\n" + lines[1] + "\n");
}

}  // namespace
