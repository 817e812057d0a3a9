// kvwire's reliable-UDP peer (tools/python/kvwire.py) as a bot uses it, against a server built
// on the hosts: idle longer than the server's time-out and still connected; dropped by the
// server and told so; each of the library's send modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvserver.h"
#include "support/process.h"

namespace {

constexpr int TYPE_ECHO = 701;
constexpr int TYPE_DROP_ME = 702;
// ENet drops a peer that answers nothing after 5 s at the least (5.6 s measured on loopback);
// an idle bot that is not serviced misses that by this margin.
constexpr int IDLE_SECONDS = 8;

std::string BotScript() {
    const char* root = std::getenv("KVNET_SOURCE_DIR");
    return std::string(root != nullptr ? root : KVNET_SOURCE_DIR_FALLBACK) +
           "/tests/wire/rudp_bot.py";
}

class BotServer : public CKvServer {
public:
    ~BotServer() override { ReleaseServer(); }

    void OnConnected(int, int) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Connects;
    }
    void OnDisconnect(int, int) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Disconnects;
    }
    void OnRecvPacket(int id, CKvPacket& packet, int) override {
        if (packet.GetType() == TYPE_DROP_ME) {
            Disconnect(id, 0);
            return;
        }
        int number = 0;
        packet.Read(number);
        CKvPacket echo(64);
        echo.SetType(TYPE_ECHO, true);
        echo.Write(number);
        SendPacket(id, echo, 0, 0);
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Echoes;
    }

    std::mutex m_Lock;
    int m_Connects = 0;
    int m_Disconnects = 0;
    int m_Echoes = 0;
};

class KvwireRudp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_Server.InitServer(0), 1);
        ASSERT_EQ(m_Server.StartServerAt("127.0.0.1", 0), 1);
    }
    void TearDown() override { m_Server.StopServer(); }

    kvtest::ProcessOutput RunBot(const std::vector<std::string>& args) {
        std::vector<std::string> all = {BotScript()};
        all.insert(all.end(), args.begin(), args.end());
        return kvtest::RunProgram(KVNET_PYTHON3, all, 30000);
    }
    std::string Port() { return std::to_string(m_Server.GetListenPort()); }

    BotServer m_Server;
};

TEST_F(KvwireRudp, IdleBotOutlastsTheServersTimeOutAndThenSends) {
    const kvtest::ProcessOutput bot = RunBot({"idle", Port(), std::to_string(IDLE_SECONDS)});
    EXPECT_EQ(bot.status, 0) << bot.out << bot.err;
    std::lock_guard<std::mutex> guard(m_Server.m_Lock);
    EXPECT_EQ(m_Server.m_Connects, 1);
    EXPECT_EQ(m_Server.m_Echoes, 2);
}

TEST_F(KvwireRudp, PeerTheServerDroppedRaisesConnectionErrorOnSendAndRecv) {
    const kvtest::ProcessOutput bot = RunBot({"dropped", Port()});
    EXPECT_EQ(bot.status, 0) << bot.out << bot.err;
    std::lock_guard<std::mutex> guard(m_Server.m_Lock);
    EXPECT_EQ(m_Server.m_Echoes, 1);  // nothing sent after the drop reached the server
}

TEST_F(KvwireRudp, EachSendModeAndRawEnetFlagsReachTheServer) {
    const kvtest::ProcessOutput bot = RunBot({"modes", Port()});
    EXPECT_EQ(bot.status, 0) << bot.out << bot.err;
    std::lock_guard<std::mutex> guard(m_Server.m_Lock);
    EXPECT_EQ(m_Server.m_Echoes, 4);
}

}  // namespace
