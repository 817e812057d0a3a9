// Peers that make the library refuse them as fast as they can: what reaches the terminal stays a
// few lines a second, and the counts of what was held back still add up to every refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvlog.h"
#include "support/loopback.h"
#include "support/recordinghosts.h"

namespace {

char LOOPBACK[] = "127.0.0.1";

// The lines of a kind and the counts of its summaries, as they reached standard output.
struct Tally {
    long long lines = 0;    // lines whose message matched
    long long counted = 0;  // those lines and what the summaries say was held back
    size_t bytes = 0;
};

Tally TallyOf(const std::string& output, const std::regex& kind) {
    Tally tally;
    tally.bytes = output.size();
    const std::regex summary(R"(^\[[^\]]+\]-(\d+) more like the last line(: (.*))?$)");
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, summary)) {
            tally.counted += std::stoll(match[1]);
        } else if (std::regex_search(line, kind)) {
            ++tally.lines;
            ++tally.counted;
        }
    }
    return tally;
}

// Lines a bounded log may write in `ms` for one kind: the limit and a summary per second.
long long BoundFor(long long ms) {
    return (ms / 1000 + 2) * (NETLIB_LOG_REPEAT_LIMIT + 1);
}

class LogFlood : public testing::Test {
protected:
    void SetUp() override {
        NetLibSetLogFile(nullptr);
        NetLibSetLogEcho(NETLIB_LOG_ECHO_STDOUT);
        testing::internal::CaptureStdout();
        m_Start = kvtest::NowMs();
    }
    void TearDown() override { NetLibSetLogRepeatLimit(NETLIB_LOG_REPEAT_LIMIT); }
    // Ends the capture after writing what is still held back.
    std::string Output() {
        m_Ms = kvtest::NowMs() - m_Start;
        NetLibSetLogRepeatLimit(0);
        return testing::internal::GetCapturedStdout();
    }
    long long m_Start = 0;
    long long m_Ms = 0;
};

TEST_F(LogFlood, ConnectHammerAgainstALimitOfTwo) {
    kvtest::RecordingServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.SetMaxConnections(2));
    ASSERT_EQ(1, server.StartServerAt(LOOPBACK, 0));
    const int port = server.GetListenPort();
    kvtest::Fd first = kvtest::ConnectTo(LOOPBACK, port);
    kvtest::Fd second = kvtest::ConnectTo(LOOPBACK, port);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Record.Connected() == 2; }));

    constexpr int CONNECTS = 2000;
    constexpr int BATCH = 50;
    for (int done = 0; done < CONNECTS; done += BATCH) {
        std::vector<kvtest::Fd> batch;
        for (int i = 0; i < BATCH; ++i) {
            batch.push_back(kvtest::ConnectTo(LOOPBACK, port));
            ASSERT_TRUE(batch.back().Valid());
        }
        for (kvtest::Fd& peer : batch) {
            ASSERT_TRUE(kvtest::WaitPeerClosed(peer.Get()));  // refused by the library
        }
    }
    const std::string output = Output();
    server.StopServer();
    const Tally tally = TallyOf(output, std::regex("connect count limit to 2$"));
    EXPECT_LE(tally.lines, BoundFor(m_Ms)) << tally.bytes << " bytes in " << m_Ms << " ms";
    EXPECT_LE(static_cast<long long>(tally.bytes), BoundFor(m_Ms) * 120);
    EXPECT_EQ(CONNECTS, tally.counted);
    EXPECT_EQ(2, server.m_Record.Connected());
}

TEST_F(LogFlood, ThreadsSendingToAPeerThatDoesNotRead) {
    kvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.Ok());
    kvtest::RecordingClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    int id = 0;
    ASSERT_EQ(1, client.ConnectServer(LOOPBACK, listener.Port(), id, 1));
    kvtest::Fd peer = listener.Accept();
    ASSERT_TRUE(peer.Valid());

    constexpr int THREADS = 4;
    std::atomic<long long> refused{0};
    std::vector<std::thread> senders;
    const std::string frame = kvtest::MakeFrame(1, 1000, 0);
    for (int t = 0; t < THREADS; ++t) {
        senders.emplace_back([&] {
            const long long until = kvtest::NowMs() + 1500;
            while (kvtest::NowMs() < until) {
                if (kvtest::Send(client, id, frame) != 0) {
                    refused.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    const std::string output = Output();
    client.StopClient();
    const Tally tally = TallyOf(output, std::regex("send buffer full,buffer size \\d+,maxsize"));
    ASSERT_GT(refused.load(), 1000) << "the queue never filled";
    EXPECT_LE(tally.lines, BoundFor(m_Ms)) << tally.bytes << " bytes in " << m_Ms << " ms";
    EXPECT_LE(static_cast<long long>(tally.bytes), BoundFor(m_Ms) * 120);
    EXPECT_EQ(refused.load(), tally.counted);
}

}  // namespace
