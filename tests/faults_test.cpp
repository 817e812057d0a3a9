// Peers that misbehave while a healthy peer keeps sending: a reader that stops reading, a reset
// in the middle of a frame, a length word and then silence, a process killed mid-stream. The
// server must end each faulty connection with one OnDisconnect and serve the healthy one
// throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvnetoption.h"
#include "support/loadcheck.h"
#include "support/loopback.h"

namespace {

using kvtest::Fd;
using kvtest::Figure;

constexpr int TCP = 1;
constexpr uint32_t HEALTHY_STREAM = 1000;

void ResetOnClose(int fd) {
    linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

std::string LengthWord(int32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), 4);
}

// A raw peer that sends checked frames of one stream until it is stopped.
class HealthyPeer {
public:
    explicit HealthyPeer(int port) : m_Fd(kvtest::ConnectTo("127.0.0.1", port)) {
        m_Thread = std::thread([this] {
            uint32_t seed = 5;
            while (!m_Stop) {
                const std::string frame = kvtest::MakeCheckedFrame(
                    HEALTHY_STREAM, m_Sent, kvtest::MixedPayloadSize(seed) % 4096 + 16);
                if (!kvtest::SendAll(m_Fd.Get(), frame)) {
                    m_Failed = true;
                    return;
                }
                m_Sent++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~HealthyPeer() { Stop(); }

    uint32_t Stop() {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Sent;
    }
    bool Ok() const { return m_Fd.Valid() && !m_Failed; }

private:
    Fd m_Fd;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Failed{false};
    std::atomic<uint32_t> m_Sent{0};
    std::thread m_Thread;
};

class PeerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        m_Server.offlineTimeOutMs = OFFLINE_MS;
        ASSERT_EQ(1, m_Server.InitServer(TCP));
        ASSERT_EQ(1, m_Server.StartServerAt("127.0.0.1", 0));
        m_Port = m_Server.GetListenPort();
        m_Healthy.reset(new HealthyPeer(m_Port));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return m_Server.connected.load() == 1; }));
        m_HealthyId = m_Server.ConnectedIds()[0];
    }

    // The faulty peer's connection id on the server side.
    int ConnectFaulty(Fd& fd) {
        const int before = m_Server.connected.load();
        fd = kvtest::ConnectTo("127.0.0.1", m_Port);
        if (!fd.Valid() ||
            !kvtest::WaitUntil([&] { return m_Server.connected.load() == before + 1; }))
            return -1;
        return m_Server.ConnectedIds().back();
    }

    // One OnDisconnect for `id` within the time-out, still one a little later.
    void ExpectOneDisconnect(int id, int timeoutMs = 5000) {
        EXPECT_TRUE(kvtest::WaitUntil([&] { return m_Server.DisconnectsOf(id) >= 1; }, timeoutMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(1, m_Server.DisconnectsOf(id));
    }

    void TearDown() override {
        if (m_Healthy) {
            const uint32_t sent = m_Healthy->Stop();
            EXPECT_TRUE(m_Healthy->Ok());
            EXPECT_GT(sent, 0u);
            EXPECT_TRUE(kvtest::WaitUntil([&] {
                return m_Server.tally.NextOf(HEALTHY_STREAM) == sent;
            })) << "healthy peer: "
                << m_Server.tally.NextOf(HEALTHY_STREAM) << " of " << sent;
            EXPECT_TRUE(m_Server.tally.Clean()) << m_Server.tally.Summary();
            EXPECT_EQ(0, m_Server.DisconnectsOf(m_HealthyId));
        }
        m_Server.StopServer();
    }

    static constexpr int OFFLINE_MS = 1000;
    kvtest::CheckingServer m_Server;
    int m_Port = 0;
    int m_HealthyId = -1;
    std::unique_ptr<HealthyPeer> m_Healthy;
};

TEST_F(PeerFaults, ResetInTheMiddleOfAFrameEndsOnlyThatConnection) {
    Fd fd;
    const int id = ConnectFaulty(fd);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(kvtest::SendAll(fd.Get(), LengthWord(1000) + std::string(500, 'r')));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ResetOnClose(fd.Get());
    fd.Reset();
    ExpectOneDisconnect(id);
}

TEST_F(PeerFaults, LengthWordThenSilenceEndsByInactivityTimeOut) {
    Fd fd;
    const int id = ConnectFaulty(fd);
    ASSERT_GE(id, 0);
    const long long start = kvtest::NowMs();
    ASSERT_TRUE(kvtest::SendAll(fd.Get(), LengthWord(100)));
    ExpectOneDisconnect(id, 10000);
    const long long elapsed = kvtest::NowMs() - start;
    EXPECT_GE(elapsed, OFFLINE_MS - 100);
    EXPECT_TRUE(kvtest::WaitPeerClosed(fd.Get(), 2000));
    Figure("length_word_then_silence", "offline_timeout_ms=" + std::to_string(OFFLINE_MS) +
                                           " ended_after_ms=" + std::to_string(elapsed));
}

TEST_F(PeerFaults, PeerKilledMidStreamIsReportedOnce) {
    // Everything the child sends is made before fork: after fork only send and pause run.
    std::string stream;
    for (uint32_t i = 0; i < 200; ++i)
        stream += kvtest::MakeCheckedFrame(7, i, 512);
    const std::string partial = kvtest::MakeCheckedFrame(7, 200, 60000).substr(0, 30000);
    stream += partial;

    Fd fd;
    const int id = ConnectFaulty(fd);
    ASSERT_GE(id, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        size_t sent = 0;
        while (sent < stream.size()) {
            const ssize_t n =
                send(fd.Get(), stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                _exit(1);
            sent += static_cast<size_t>(n);
        }
        for (;;)
            pause();
    }
    fd.Reset();  // the child holds the only copy now
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_Server.tally.NextOf(7) == 200; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    ExpectOneDisconnect(id);
    EXPECT_EQ(200u, m_Server.tally.NextOf(7));
}

// A reader that stops reading: its queue fills up to the limit and further sends are refused
// with the limit's line, while another connection of the same server keeps its throughput.
class SlowReaderServer : public CKvServer {
public:
    void OnConnected(int id, int) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ids.push_back(id);
    }
    std::vector<int> Ids() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ids;
    }

private:
    std::mutex m_Mutex;
    std::vector<int> m_Ids;
};

// Sends `frames` frames of `size` bytes to `id`, retrying refused ones, while `reader` takes
// them; the megabytes per second the reader got.
double Throughput(CKvHost& server, int id, int readerFd, int frames, int size) {
    std::atomic<bool> readerOk{true};
    std::thread reader([&] {
        std::vector<char> buffer(static_cast<size_t>(size));
        for (int i = 0; i < frames; ++i) {
            if (!kvtest::RecvExact(readerFd, buffer.data(), buffer.size(), 10000)) {
                readerOk = false;
                return;
            }
        }
    });
    std::string frame = kvtest::MakeCheckedFrame(1, 0, size - 12);
    const long long start = kvtest::NowMs();
    for (int i = 0; i < frames; ++i) {
        while (server.Send(id, reinterpret_cast<unsigned char*>(&frame[0]), size, 0, 0) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    const long long elapsed = kvtest::NowMs() - start;
    if (!readerOk)
        return 0;
    return (static_cast<double>(frames) * size / 1e6) / (elapsed > 0 ? elapsed / 1000.0 : 0.001);
}

TEST(SlowReader, FullQueueRefusesSendsAndOthersKeepTheirThroughput) {
    SlowReaderServer server;
    ASSERT_EQ(1, server.InitServer(TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    Fd stalled = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.Ids().size() == 1; }));
    Fd reading = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.Ids().size() == 2; }));
    const int stalledId = server.Ids()[0];
    const int readingId = server.Ids()[1];
    const int frameSize = 16384;
    const int frames = 2000 * kvtest::SoakFactor();

    const double before = Throughput(server, readingId, reading.Get(), frames, frameSize);
    ASSERT_GT(before, 0);

    // Fill the stalled connection until the queue limit refuses.
    CKvNetOption option;
    ASSERT_EQ(1, server.GetNetOption(stalledId, option));
    std::string frame = kvtest::MakeCheckedFrame(2, 0, frameSize - 12);
    const int64_t rssBefore = kvtest::ResidentBytes();
    testing::internal::CaptureStdout();
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 10000 && refused < 3; ++i) {
        if (server.Send(stalledId, reinterpret_cast<unsigned char*>(&frame[0]), frameSize, 0, 0) ==
            0) {
            ++accepted;
        } else {
            ++refused;
        }
    }
    const std::string refusals = testing::internal::GetCapturedStdout();
    ASSERT_EQ(3, refused);
    EXPECT_NE(std::string::npos, refusals.find("send buffer full,buffer size "));
    EXPECT_NE(std::string::npos,
              refusals.find("maxsize " + std::to_string(option.m_MaxSendBufferSize) + "\n"));
    CKvNetStat stat;
    ASSERT_EQ(1, server.GetNetStat(stalledId, stat));
    EXPECT_LE(stat.m_SendBufferSize, option.m_MaxSendBufferSize);

    const double during = Throughput(server, readingId, reading.Get(), frames, frameSize);
    const int64_t growth = kvtest::ResidentBytes() - rssBefore;
    // Generous, since other tests load the machine too: what must not happen is the stalled
    // peer holding up the I/O thread, which would take the other connection down to nothing.
    EXPECT_GT(during, before * 0.05) << "before " << before << " MB/s, during " << during;
    EXPECT_LT(growth, 32 << 20);
    Figure("slow_reader", "accepted_before_full=" + std::to_string(accepted) +
                              " queued_bytes=" + std::to_string(stat.m_SendBufferSize) +
                              " limit=" + std::to_string(option.m_MaxSendBufferSize) +
                              " other_mb_s_before=" + std::to_string(before) +
                              " other_mb_s_during=" + std::to_string(during) +
                              " rss_growth_kib=" + std::to_string(growth / 1024));
    server.StopServer();
}

}  // namespace
