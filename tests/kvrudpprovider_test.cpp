// The reliable-UDP provider on loopback: two providers in one process, and a plain ENet program
// on the other end to show that the wire is ENet's own.
#include "kvnetlib/kvrudpprovider.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/protocol.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kverror.h"
#include "kvnetlib/kvhost.h"
#include "support/logtext.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr auto EVENT_WAIT = std::chrono::seconds(5);
char LOOPBACK[] = "127.0.0.1";

// A frame image: 12-byte little-endian head (length, type, subtype), then a patterned body.
Bytes MakeFrame(int type, int length) {
    Bytes frame(static_cast<size_t>(length));
    for (int i = 12; i < length; ++i) {
        frame[i] = static_cast<unsigned char>(type * 31 + i);
    }
    const int32_t head[3] = {length, type, 0};
    std::memcpy(frame.data(), head, sizeof(head));
    return frame;
}

int FrameType(const Bytes& frame) {
    int32_t type = -1;
    if (frame.size() >= 8) {
        std::memcpy(&type, frame.data() + 4, sizeof(type));
    }
    return type;
}

// Records every event of one provider; optionally echoes each received frame on channel 0.
class RecordingListener : public CKvNetListener {
public:
    struct Received {
        int id;
        Bytes bytes;
    };

    // Set before the provider starts; the listener must outlive the provider's service thread.
    void EchoThrough(CKvRudpProvider* provider) { m_EchoTo = provider; }

    void OnRecvice(int id, unsigned char* data, int length, int flag) override {
        Record([&] {
            m_Received.push_back({id, Bytes(data, data + length)});
            m_NonZeroFlags += flag != 0;
        });
        if (m_EchoTo != nullptr) {
            m_EchoTo->SendData(id, data, length, 0);
        }
    }
    void OnConnected(int id, int flag) override {
        Record([&] {
            m_Connected.push_back(id);
            m_NonZeroFlags += flag != 0;
        });
    }
    void OnDisconnect(int id, int flag) override {
        Record([&] {
            m_Disconnected.push_back(id);
            m_NonZeroFlags += flag != 0;
        });
    }

    // Evaluates `condition` without the listener's lock, after each event and every 10 ms.
    bool WaitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = EVENT_WAIT) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return false;
            }
            std::unique_lock<std::mutex> lock(m_Lock);
            m_Changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
        }
        return true;
    }
    bool WaitConnected(size_t count) {
        return WaitUntil([&] { return Connected().size() >= count; });
    }
    bool WaitReceived(size_t count) {
        return WaitUntil([&] { return ReceivedFrames().size() >= count; });
    }
    bool WaitDisconnected(size_t count) {
        return WaitUntil([&] { return Disconnected().size() >= count; });
    }

    std::vector<int> Connected() { return Copy(m_Connected); }
    std::vector<int> Disconnected() { return Copy(m_Disconnected); }
    std::vector<Received> ReceivedFrames() { return Copy(m_Received); }
    int EventCount() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return static_cast<int>(m_Connected.size() + m_Disconnected.size() + m_Received.size());
    }
    int NonZeroFlags() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_NonZeroFlags;
    }

private:
    template <class F>
    void Record(F change) {
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            change();
        }
        m_Changed.notify_all();
    }
    template <class T>
    std::vector<T> Copy(const std::vector<T>& from) {
        std::lock_guard<std::mutex> lock(m_Lock);
        return from;
    }

    CKvRudpProvider* m_EchoTo = nullptr;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<int> m_Connected;
    std::vector<int> m_Disconnected;
    std::vector<Received> m_Received;
    int m_NonZeroFlags = 0;
};

// A server and a client provider, each with a recording listener; the server echoes.
class RudpPair : public ::testing::Test {
protected:
    void SetUp() override {
        m_ServerEvents.EchoThrough(&m_Server);
        m_Server.SetListener(&m_ServerEvents);
        m_Client.SetListener(&m_ClientEvents);
        m_Port = kvtest::StartOnFreePort(m_Server);
        ASSERT_NE(m_Port, 0);
        ASSERT_EQ(m_Client.Start(0), 1);
    }
    void TearDown() override {
        m_Client.Stop();
        m_Server.Stop();
    }

    // Connects the client to the server and waits for both sides' OnConnected.
    int ConnectClient() {
        size_t before = m_ServerEvents.Connected().size();
        int id = 0;
        EXPECT_EQ(m_Client.Connect(LOOPBACK, m_Port, id, 0), 1);
        EXPECT_TRUE(m_ClientEvents.WaitUntil([&] {
            for (int connected : m_ClientEvents.Connected()) {
                if (connected == id)
                    return true;
            }
            return false;
        }));
        EXPECT_TRUE(m_ServerEvents.WaitConnected(before + 1));
        return id;
    }

    RecordingListener m_ServerEvents;
    RecordingListener m_ClientEvents;
    CKvRudpProvider m_Server;
    CKvRudpProvider m_Client;
    int m_Port = 0;
};

TEST_F(RudpPair, ConnectRaisesOnConnectedOnBothSidesWithSlotIds) {
    int id = ConnectClient();
    EXPECT_GE(id, 1);
    EXPECT_LE(id, CKvRudpProvider::RUDP_PEER_COUNT);
    EXPECT_EQ(m_ClientEvents.Connected(), std::vector<int>{id});
    std::vector<int> serverIds = m_ServerEvents.Connected();
    ASSERT_EQ(serverIds.size(), 1u);
    EXPECT_GE(serverIds[0], 1);
    EXPECT_LE(serverIds[0], CKvRudpProvider::RUDP_PEER_COUNT);
    EXPECT_EQ(m_ClientEvents.NonZeroFlags() + m_ServerEvents.NonZeroFlags(), 0);
}

TEST_F(RudpPair, FramesOnOneChannelArriveInOrderAndEchoBack) {
    int id = ConnectClient();
    constexpr int FRAME_COUNT = 300;
    for (int i = 0; i < FRAME_COUNT; ++i) {
        Bytes frame = MakeFrame(i, 12 + (i * 37) % 2000);
        ASSERT_EQ(m_Client.SendData(id, frame.data(), static_cast<int>(frame.size()), 1), 0);
    }
    ASSERT_TRUE(m_ServerEvents.WaitReceived(FRAME_COUNT));
    ASSERT_TRUE(m_ClientEvents.WaitReceived(FRAME_COUNT));

    std::vector<RecordingListener::Received> atServer = m_ServerEvents.ReceivedFrames();
    std::vector<RecordingListener::Received> echoed = m_ClientEvents.ReceivedFrames();
    int serverId = m_ServerEvents.Connected().at(0);
    for (int i = 0; i < FRAME_COUNT; ++i) {
        Bytes expected = MakeFrame(i, 12 + (i * 37) % 2000);
        ASSERT_EQ(atServer[i].id, serverId);
        ASSERT_EQ(atServer[i].bytes, expected) << "frame " << i << " at the server";
        ASSERT_EQ(echoed[i].id, id);
        ASSERT_EQ(echoed[i].bytes, expected) << "frame " << i << " echoed";
    }
}

TEST_F(RudpPair, ConcurrentSendersKeepTheirOwnOrder) {
    int id = ConnectClient();
    constexpr int SENDERS = 4;
    constexpr int FRAMES_EACH = 150;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int sender = 0; sender < SENDERS; ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < FRAMES_EACH; ++i) {
                Bytes frame = MakeFrame(sender * FRAMES_EACH + i, 64);
                refused += m_Client.SendData(id, frame.data(), 64, 0) != 0;
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(m_ServerEvents.WaitReceived(SENDERS * FRAMES_EACH));
    std::vector<int> next(SENDERS, 0);
    for (const RecordingListener::Received& r : m_ServerEvents.ReceivedFrames()) {
        int type = FrameType(r.bytes);
        int sender = type / FRAMES_EACH;
        ASSERT_TRUE(sender >= 0 && sender < SENDERS);
        EXPECT_EQ(type % FRAMES_EACH, next[sender]++) << "sender " << sender;
    }
}

TEST_F(RudpPair, SuccessfulSendBufferReleasesExactlyOneReference) {
    int id = ConnectClient();
    Bytes frame = MakeFrame(7, 64);
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(reinterpret_cast<char*>(frame.data()),
                                                static_cast<int>(frame.size()), 1);
    ASSERT_NE(buffer, nullptr);
    buffer->AddRef();  // the test's own reference, beside the one handed over
    ASSERT_EQ(m_Client.SendBuffer(id, buffer, 0, 0), 0);
    EXPECT_EQ(buffer->GetRefCount(), 1);
    ASSERT_TRUE(m_ServerEvents.WaitReceived(1));
    EXPECT_EQ(m_ServerEvents.ReceivedFrames()[0].bytes, frame);
    buffer->Release();
}

TEST_F(RudpPair, SendBeforeOnConnectedIsRefusedAndTheCallerKeepsTheBuffer) {
    // Nobody answers on this port, so the attempt stays pending.
    kvtest::ReservedPort silent(kvtest::ReservedPort::UDP);
    ASSERT_TRUE(silent.Ok());
    int id = 0;
    ASSERT_EQ(m_Client.Connect(LOOPBACK, silent.Port(), id, 0), 1);
    Bytes frame = MakeFrame(1, 64);
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(reinterpret_cast<char*>(frame.data()),
                                                static_cast<int>(frame.size()), 1);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(m_Client.SendBuffer(id, buffer, 0, 0), -1);
    EXPECT_EQ(buffer->GetRefCount(), 1);
    EXPECT_EQ(std::memcmp(buffer->GetData(), frame.data(), frame.size()), 0);
    buffer->Release();
}

TEST_F(RudpPair, ChannelIsTakenAsEightBitsBelowTheConnectionsChannelCount) {
    int id = ConnectClient();
    Bytes frame = MakeFrame(3, 32);
    struct Case {
        int channel;
        int result;
    };
    const Case cases[] = {{0, 0}, {127, 0}, {128, -1}, {255, -1}, {256, 0}, {-1, -1}};
    int accepted = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(m_Client.SendData(id, frame.data(), static_cast<int>(frame.size()), c.channel),
                  c.result)
            << "channel " << c.channel;
        accepted += c.result == 0;
    }
    EXPECT_TRUE(m_ServerEvents.WaitReceived(static_cast<size_t>(accepted)));
}

TEST_F(RudpPair, DisconnectIsSilentLocallyAndReachesTheRemoteSide) {
    int id = ConnectClient();
    int serverId = m_ServerEvents.Connected().at(0);
    EXPECT_EQ(m_Client.Disconnect(id, 5), 1);
    ASSERT_TRUE(m_ServerEvents.WaitDisconnected(1));
    EXPECT_EQ(m_ServerEvents.Disconnected(), std::vector<int>{serverId});

    Bytes frame = MakeFrame(2, 32);
    EXPECT_EQ(m_Client.SendData(id, frame.data(), static_cast<int>(frame.size()), 0), -1);
    EXPECT_FALSE(m_ClientEvents.WaitUntil([&] { return !m_ClientEvents.Disconnected().empty(); },
                                          std::chrono::milliseconds(200)));
}

TEST_F(RudpPair, DisconnectWithAnIdNamingNoConnectionIsRefusedAndChangesNothing) {
    int kept = ConnectClient();
    int dropped = ConnectClient();
    for (int bad : {0, -1, CKvRudpProvider::RUDP_PEER_COUNT + 1, 1 << 30, kept + (1 << 12)}) {
        EXPECT_EQ(m_Client.Disconnect(bad, 0), 0) << bad;
    }
    EXPECT_EQ(m_Client.Disconnect(dropped, 0), 1);
    EXPECT_EQ(m_Client.Disconnect(dropped, 0), 0) << "already ended";
    ASSERT_TRUE(m_ServerEvents.WaitDisconnected(1));
    Bytes frame = MakeFrame(4, 32);
    EXPECT_EQ(m_Client.SendData(kept, frame.data(), 32, 0), 0);
    EXPECT_TRUE(m_ServerEvents.WaitReceived(1));
    EXPECT_EQ(m_ServerEvents.Disconnected().size(), 1u);
}

TEST_F(RudpPair, StopWithOpenConnectionsRaisesNothingAndStartWorksAgain) {
    int oldId = ConnectClient();
    int eventsBefore = m_ClientEvents.EventCount();
    EXPECT_EQ(m_Client.Stop(), 1);
    EXPECT_EQ(m_ClientEvents.EventCount(), eventsBefore);

    // Stopped: the old id is void and requests are refused or ignored.
    Bytes frame = MakeFrame(5, 32);
    EXPECT_EQ(m_Client.SendData(oldId, frame.data(), 32, 0), -1);
    EXPECT_EQ(m_Client.Disconnect(oldId, 0), 1);
    int id = -7;
    EXPECT_EQ(m_Client.Connect(LOOPBACK, m_Port, id, 0), 0);
    EXPECT_EQ(id, -7);

    ASSERT_EQ(m_Client.Start(0), 1);
    int newId = ConnectClient();
    EXPECT_NE(newId, oldId) << "an id from before the stop names the new connection";
    EXPECT_EQ(m_Client.SendData(oldId, frame.data(), 32, 0), -1);
    EXPECT_EQ(m_Client.SendData(newId, frame.data(), 32, 0), 0);
    EXPECT_TRUE(m_ClientEvents.WaitReceived(1));  // echoed by the server
}

// Every call with `id` refuses it as naming no connection.
void ExpectIdRefused(CKvRudpProvider& provider, int id) {
    Bytes frame = MakeFrame(6, 32);
    EXPECT_EQ(provider.SendData(id, frame.data(), 32, 0), -1);
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(reinterpret_cast<char*>(frame.data()), 32, 1);
    ASSERT_NE(buffer, nullptr);
    buffer->AddRef();  // kept alive should the send wrongly take one
    EXPECT_EQ(provider.SendBuffer(id, buffer, KV_SEND_UNRELIABLE, 0), -1);
    EXPECT_EQ(buffer->GetRefCount(), 2);
    buffer->Release();
    buffer->Release();
    std::string ip;
    unsigned int port = 0;
    EXPECT_EQ(provider.GetPeerIp(id, ip, port), -1);
    EXPECT_EQ(provider.GetLocalIp(id, ip, port), -1);
    CKvNetOption option;
    EXPECT_EQ(provider.GetNetOption(id, option), 0);
    EXPECT_EQ(provider.SetNetOption(id, option), 0);
    CKvNetStat stat;
    EXPECT_EQ(provider.GetNetStat(id, stat), 0);
    CKvNetQuality quality;
    EXPECT_EQ(provider.GetNetQuality(id, quality), 0);
    EXPECT_EQ(provider.DisconnectLater(id), 0);
    EXPECT_EQ(provider.Disconnect(id, 0), 0);
}

// With one slot every connection of the client takes the same one; the ids of those that ended
// must name nothing, whatever holds the slot now.
TEST(RudpProvider, IdsOfEndedConnectionsAreRefusedWhileLaterOnesHoldTheirSlot) {
    RecordingListener serverEvents;
    RecordingListener clientEvents;
    CKvRudpProvider server;
    CKvRudpProvider client;
    serverEvents.EchoThrough(&server);
    server.SetListener(&serverEvents);
    client.SetListener(&clientEvents);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    ASSERT_EQ(client.SetMaxConnections(1), 1);
    ASSERT_EQ(client.Start(0), 1);

    constexpr int ROUNDS = 30;
    std::vector<int> ids;
    for (int round = 0; round < ROUNDS; ++round) {
        int id = 0;
        ASSERT_EQ(client.Connect(LOOPBACK, port, id, 0), 1) << "round " << round;
        ASSERT_TRUE(clientEvents.WaitConnected(ids.size() + 1));
        ASSERT_TRUE(serverEvents.WaitConnected(ids.size() + 1));
        EXPECT_GT(id, 0);
        for (int stale : ids) {
            ExpectIdRefused(client, stale);
        }
        // The live connection was left alone: it still carries frames both ways.
        Bytes frame = MakeFrame(round, 40);
        ASSERT_EQ(client.SendData(id, frame.data(), 40, 0), 0);
        ASSERT_TRUE(clientEvents.WaitReceived(ids.size() + 1)) << "round " << round;
        EXPECT_EQ(clientEvents.ReceivedFrames().back().id, id);
        EXPECT_EQ(serverEvents.Disconnected().size(), 0u) << "the client ended a connection";
        ids.push_back(id);
        // The server ends it, so the slot is free at once for the next round.
        ASSERT_EQ(server.Disconnect(serverEvents.Connected().back(), 0), 1);
        ASSERT_TRUE(clientEvents.WaitDisconnected(ids.size()));
    }
    std::vector<int> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "an id repeated";
    client.Stop();
    server.Stop();
}

// A connection this side ended keeps its slot from connects to the same address for a while:
// that address may not have heard of the end and still sends to it. A connect to another
// address may take it.
TEST(RudpProvider, SlotClosedHereIsKeptFromTheSameAddressOnly) {
    RecordingListener serverEvents;
    RecordingListener otherEvents;
    RecordingListener clientEvents;
    CKvRudpProvider server;
    CKvRudpProvider other;  // the same host, another port: another address
    CKvRudpProvider client;
    server.SetListener(&serverEvents);
    other.SetListener(&otherEvents);
    client.SetListener(&clientEvents);
    const int port = kvtest::StartOnFreePort(server);
    const int otherPort = kvtest::StartOnFreePort(other);
    ASSERT_NE(port, 0);
    ASSERT_NE(otherPort, 0);
    ASSERT_EQ(client.SetMaxConnections(1), 1);
    ASSERT_EQ(client.Start(0), 1);
    int first = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, port, first, 0), 1);
    ASSERT_TRUE(clientEvents.WaitConnected(1));
    ASSERT_EQ(client.Disconnect(first, 0), 1);
    ASSERT_TRUE(serverEvents.WaitDisconnected(1));

    int again = -7;
    EXPECT_EQ(client.Connect(LOOPBACK, port, again, 0), 0);
    EXPECT_EQ(again, -7);
    int second = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, otherPort, second, 0), 1);
    ASSERT_TRUE(clientEvents.WaitConnected(2));
    EXPECT_NE(second, first);
    Bytes frame = MakeFrame(3, 32);
    EXPECT_EQ(client.SendData(second, frame.data(), 32, 0), 0);
    EXPECT_TRUE(otherEvents.WaitReceived(1));
    client.Stop();
    other.Stop();
    server.Stop();
}

// Counts the callbacks for the id last closed that begin once its Disconnect has returned.
class LateCallbackListener : public CKvNetListener {
public:
    void OnConnected(int id, int) override { m_Connected.store(id); }
    void OnRecvice(int id, unsigned char*, int, int) override {
        m_LateFrames += id == m_Closed.load();
        m_Frames += 1;
    }
    void OnDisconnect(int id, int) override { m_LateEnds += id == m_Closed.load(); }
    std::atomic<int> m_Connected{0};
    std::atomic<int> m_Closed{0};
    std::atomic<int> m_LateFrames{0};
    std::atomic<int> m_LateEnds{0};
    std::atomic<int> m_Frames{0};
};

// The server streams to each connection; the client ends it from its own thread while frames
// arrive, and in every other round the server ends it at the same moment.
TEST(RudpProvider, NoCallbackForAnIdBeginsOnceItsDisconnectHasReturned) {
    RecordingListener serverEvents;
    LateCallbackListener clientEvents;
    CKvRudpProvider server;
    CKvRudpProvider client;
    server.SetListener(&serverEvents);
    client.SetListener(&clientEvents);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    ASSERT_EQ(client.Start(0), 1);
    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        int id = 0;
        clientEvents.m_Closed.store(0);  // a later connection may get the id again
        ASSERT_EQ(client.Connect(LOOPBACK, port, id, 0), 1);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return clientEvents.m_Connected.load() == id; }));
        ASSERT_TRUE(serverEvents.WaitConnected(static_cast<size_t>(round) + 1));
        const int serverId = serverEvents.Connected().back();
        std::atomic<bool> streaming{true};
        std::thread streamer([&] {
            Bytes frame = MakeFrame(round, 64);
            while (streaming.load()) {
                for (int i = 0; i < 16; ++i) {
                    server.SendData(serverId, frame.data(), 64, 0);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const int framesBefore = clientEvents.m_Frames.load();
        ASSERT_TRUE(
            kvtest::WaitUntil([&] { return clientEvents.m_Frames.load() >= framesBefore + 50; }));
        if (round % 2 == 1) {
            server.Disconnect(serverId, 0);
        }
        client.Disconnect(id, 0);
        clientEvents.m_Closed.store(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        streaming.store(false);
        streamer.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A callback the service thread had already begun when Disconnect came may still be on
    // its way into the listener and count here; that takes a few instructions' luck, not the
    // rest of a service pass, which gave some 15 late callbacks in these 40 rounds.
    EXPECT_EQ(clientEvents.m_LateEnds.load(), 0);
    EXPECT_LE(clientEvents.m_LateFrames.load(), 1);
    client.Stop();
    server.Stop();
}

// ENet gives up on a silent peer only after 5 s or more; a peer that was told learns at once.
constexpr auto PROMPT = std::chrono::milliseconds(2500);

TEST(RudpProvider, StopTellsEveryRemoteSideAtOnceAndRaisesNothingLocally) {
    RecordingListener serverEvents;
    CKvRudpProvider server;
    server.SetListener(&serverEvents);
    int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    constexpr int CLIENTS = 3;
    RecordingListener clientEvents[CLIENTS];
    CKvRudpProvider clients[CLIENTS];
    int ids[CLIENTS] = {};
    for (int i = 0; i < CLIENTS; ++i) {
        clients[i].SetListener(&clientEvents[i]);
        ASSERT_EQ(clients[i].Start(0), 1);
        ASSERT_EQ(clients[i].Connect(LOOPBACK, port, ids[i], 0), 1);
        ASSERT_TRUE(clientEvents[i].WaitConnected(1));
    }
    ASSERT_TRUE(serverEvents.WaitConnected(CLIENTS));

    // A disconnect still queued when its provider stops is carried out, not dropped.
    int clientEvents0 = clientEvents[0].EventCount();
    EXPECT_EQ(clients[0].Disconnect(ids[0], 0), 1);
    EXPECT_EQ(clients[0].Stop(), 1);
    EXPECT_TRUE(
        serverEvents.WaitUntil([&] { return serverEvents.Disconnected().size() == 1; }, PROMPT));
    EXPECT_EQ(clientEvents[0].EventCount(), clientEvents0);

    // A stopping server tells each of the clients still connected.
    int serverEventsBefore = serverEvents.EventCount();
    EXPECT_EQ(server.Stop(), 1);
    EXPECT_EQ(serverEvents.EventCount(), serverEventsBefore);
    for (int i = 1; i < CLIENTS; ++i) {
        EXPECT_TRUE(clientEvents[i].WaitUntil(
            [&] { return clientEvents[i].Disconnected() == std::vector<int>{ids[i]}; }, PROMPT))
            << "client " << i;
    }
    for (CKvRudpProvider& client : clients) {
        client.Stop();
    }
}

// Holds the service thread in the first callback that reaches it until released (or a time
// limit ends the hold, so that a failing test cannot hang in Stop).
class CallbackGate {
public:
    void HoldFirst() {
        std::unique_lock<std::mutex> lock(m_Lock);
        if (m_Held) {
            return;
        }
        m_Held = true;
        m_Changed.notify_all();
        m_Changed.wait_for(lock, 2 * EVENT_WAIT, [&] { return m_Released; });
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, EVENT_WAIT, [&] { return m_Held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Held = false;
    bool m_Released = false;
};

// Keeps the service thread inside the first OnRecvice until released.
class StallingListener : public RecordingListener {
public:
    void OnRecvice(int id, unsigned char* data, int length, int flag) override {
        RecordingListener::OnRecvice(id, data, length, flag);
        gate.HoldFirst();
    }
    CallbackGate gate;
};

// Starts `server` on a free port and `client`, connects the client and waits for both sides'
// OnConnected. The client's id, or 0 when a step failed.
int StartAndConnect(CKvRudpProvider& server, RecordingListener& serverEvents,
                    CKvRudpProvider& client, RecordingListener& clientEvents, int& port) {
    server.SetListener(&serverEvents);
    client.SetListener(&clientEvents);
    port = kvtest::StartOnFreePort(server);
    int id = 0;
    if (port == 0 || client.Start(0) != 1 || client.Connect(LOOPBACK, port, id, 0) != 1 ||
        !serverEvents.WaitConnected(1) || !clientEvents.WaitConnected(1)) {
        return 0;
    }
    return id;
}

TEST(RudpProvider, SendFromAnotherThreadLeavesWhileTheServiceThreadIsBusy) {
    RecordingListener serverEvents;
    StallingListener clientEvents;
    CKvRudpProvider server;
    CKvRudpProvider client;
    int port = 0;
    const int id = StartAndConnect(server, serverEvents, client, clientEvents, port);
    ASSERT_NE(id, 0);

    Bytes frame = MakeFrame(9, 64);
    int serverId = serverEvents.Connected()[0];
    ASSERT_EQ(server.SendData(serverId, frame.data(), 64, 0), 0);
    ASSERT_TRUE(clientEvents.gate.WaitHeld());
    // The client's service thread makes no ENet call now, so only the send itself can put the
    // packet on the wire.
    EXPECT_EQ(client.SendData(id, frame.data(), 64, 0), 0);
    EXPECT_TRUE(serverEvents.WaitReceived(1));
    clientEvents.gate.Release();
}

// Keeps the service thread inside the first OnDisconnect until released.
class StallingOnDisconnect : public RecordingListener {
public:
    void OnDisconnect(int id, int flag) override {
        RecordingListener::OnDisconnect(id, flag);
        gate.HoldFirst();
    }
    CallbackGate gate;
};

// The application cannot know that a connection has just ended while its OnDisconnect has not
// run yet. A Disconnect it asks for then must not end the connection that took the freed slot:
// with one slot on the client, the second connection must take the first one's.
TEST(RudpProvider, DisconnectOfAConnectionThatHasEndedSparesTheNextOneInItsSlot) {
    RecordingListener serverEvents;
    StallingOnDisconnect clientEvents;
    CKvRudpProvider server;
    CKvRudpProvider client;
    server.SetListener(&serverEvents);
    client.SetListener(&clientEvents);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    ASSERT_EQ(client.SetMaxConnections(1), 1);
    ASSERT_EQ(client.Start(0), 1);
    int first = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, port, first, 0), 1);
    ASSERT_TRUE(serverEvents.WaitConnected(1));
    ASSERT_TRUE(clientEvents.WaitConnected(1));

    ASSERT_EQ(server.Disconnect(serverEvents.Connected()[0], 0), 1);
    ASSERT_TRUE(clientEvents.gate.WaitHeld());
    int second = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, port, second, 0), 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(client.Disconnect(first, 0), 0);
    clientEvents.gate.Release();

    // Had the stale id reached the slot, the second connect would have been ended silently:
    // neither side would ever see it complete.
    ASSERT_TRUE(clientEvents.WaitConnected(2));
    ASSERT_TRUE(serverEvents.WaitConnected(2));
    Bytes frame = MakeFrame(8, 64);
    EXPECT_EQ(client.SendData(second, frame.data(), 64, 0), 0);
    EXPECT_TRUE(serverEvents.WaitReceived(1));
    EXPECT_EQ(clientEvents.Disconnected(), std::vector<int>{first});
    EXPECT_EQ(serverEvents.Disconnected().size(), 0u) << "the second connection was ended";
    client.Stop();
    server.Stop();
}

TEST(RudpProvider, IdleProviderRefusesEveryRequest) {
    RecordingListener events;
    CKvRudpProvider provider;
    provider.SetListener(&events);
    int id = -7;
    EXPECT_EQ(provider.Connect(LOOPBACK, 7000, id, 0), 0);
    EXPECT_EQ(id, -7);
    unsigned char byte = 0;
    EXPECT_EQ(provider.SendData(1, &byte, 1, 0), -1);
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(provider.SendBuffer(1, buffer, 0, 0), -1);
    EXPECT_EQ(buffer->GetRefCount(), 1);
    buffer->Release();
    EXPECT_EQ(provider.Disconnect(1, 0), 1);
    EXPECT_EQ(provider.Stop(), 1);
    EXPECT_EQ(events.EventCount(), 0);
}

TEST(RudpProvider, SecondProviderOnABoundPortFailsToStart) {
    RecordingListener firstEvents;
    CKvRudpProvider first;
    first.SetListener(&firstEvents);
    int port = kvtest::StartOnFreePort(first);
    ASSERT_NE(port, 0);
    CKvRudpProvider second;
    EXPECT_EQ(second.Start(port), 0);
    // The failed one is still usable, and the first one is unharmed by its failure.
    EXPECT_EQ(second.Start(0), 1);
    EXPECT_EQ(second.Stop(), 1);
    int id = 0;
    CKvRudpProvider client;
    ASSERT_EQ(client.Start(0), 1);
    ASSERT_EQ(client.Connect(LOOPBACK, port, id, 0), 1);
    EXPECT_TRUE(firstEvents.WaitConnected(1));
}

TEST(RudpProvider, UnresolvableNamesFailConnect) {
    CKvRudpProvider provider;
    ASSERT_EQ(provider.Start(0), 1);
    // Names that the resolver rejects without asking a name server.
    char emptyName[] = "";
    char badName[] = "not a host name!";
    for (char* name : {emptyName, badName, static_cast<char*>(nullptr)}) {
        int id = -7;
        EXPECT_EQ(provider.Connect(name, 7000, id, 0), 0) << (name ? name : "(null)");
        EXPECT_EQ(id, -7);
    }
}

TEST(RudpProvider, NegativeLengthIsRefusedAndLogged) {
    RecordingListener serverEvents;
    RecordingListener clientEvents;
    CKvRudpProvider server;
    CKvRudpProvider client;
    server.SetListener(&serverEvents);
    client.SetListener(&clientEvents);
    int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    ASSERT_EQ(client.Start(0), 1);
    int id = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, port, id, 0), 1);
    ASSERT_TRUE(clientEvents.WaitConnected(1));
    unsigned char byte = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.SendData(id, &byte, -1, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("rUDP packet_create fail!"),
              std::string::npos);
    EXPECT_EQ(client.SendData(id, nullptr, 12, 0), -1);
}

TEST(RudpProvider, PeerSlotsAreSharedByIncomingAndOutgoingUpTo255) {
    RecordingListener aEvents;
    CKvRudpProvider a;
    CKvRudpProvider b;
    a.SetListener(&aEvents);
    int portA = kvtest::StartOnFreePort(a);
    int portB = kvtest::StartOnFreePort(b);
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);

    constexpr int INCOMING = 100;
    int id = 0;
    for (int i = 0; i < INCOMING; ++i) {
        ASSERT_EQ(b.Connect(LOOPBACK, portA, id, 0), 1);
    }
    ASSERT_TRUE(aEvents.WaitConnected(INCOMING));
    std::vector<int> ids = aEvents.Connected();
    for (int i = INCOMING; i < CKvRudpProvider::RUDP_PEER_COUNT; ++i) {
        ASSERT_EQ(a.Connect(LOOPBACK, portB, id, 0), 1) << "connect " << i;
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), CKvRudpProvider::RUDP_PEER_COUNT);

    testing::internal::CaptureStdout();
    id = -7;
    EXPECT_EQ(a.Connect(LOOPBACK, portB, id, 0), 0);
    EXPECT_EQ(kvtest::Unstamped(testing::internal::GetCapturedStdout()),
              "No available peers for initiating an ENet connection.\n");
    EXPECT_EQ(id, -7);
}

// The source port of the first datagram `fd` receives within 5 s, or 0.
int SenderPort(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    sockaddr_in from = {};
    socklen_t fromLength = sizeof(from);
    unsigned char datagram[4096];
    if (poll(&ready, 1, 5000) != 1 ||
        recvfrom(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from),
                 &fromLength) < 0) {
        return 0;
    }
    return ntohs(from.sin_port);
}

// A provider started without a port has no listening endpoint, even though its socket has a
// port once it has sent: a stranger's connects there complete nothing and take no slot.
TEST(RudpProvider, ProviderStartedWithoutPortRefusesConnectsItDidNotStart) {
    RecordingListener events;
    CKvRudpProvider client;
    client.SetListener(&events);
    ASSERT_EQ(client.Start(0), 1);

    // The client's first connect goes to a port that never answers; it tells the client's port.
    int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addressLength = sizeof(address);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &addressLength), 0);
    int id = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, ntohs(address.sin_port), id, 0), 1);
    int clientPort = SenderPort(silent);
    close(silent);
    ASSERT_NE(clientPort, 0);

    constexpr int STRANGERS = 8;
    ENetHost* stranger = enet_host_create(nullptr, STRANGERS, 2, 0, 0);
    ASSERT_NE(stranger, nullptr);
    ENetAddress clientAddress;
    enet_address_set_host_ip(&clientAddress, "127.0.0.1");
    clientAddress.port = static_cast<enet_uint16>(clientPort);
    for (int i = 0; i < STRANGERS; ++i) {
        ASSERT_NE(enet_host_connect(stranger, &clientAddress, 2, 0), nullptr);
    }
    // A connect that is let in completes within milliseconds on loopback.
    int strangerConnected = 0;
    ENetEvent event;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         std::chrono::steady_clock::now() < end;) {
        if (enet_host_service(stranger, &event, 5) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
            ++strangerConnected;
        }
    }
    enet_host_destroy(stranger);
    EXPECT_EQ(strangerConnected, 0);
    EXPECT_EQ(events.EventCount(), 0);

    // Its own connects still complete, and frames flow both ways.
    RecordingListener serverEvents;
    CKvRudpProvider server;
    serverEvents.EchoThrough(&server);
    server.SetListener(&serverEvents);
    int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    ASSERT_EQ(client.Connect(LOOPBACK, port, id, 0), 1);
    ASSERT_TRUE(events.WaitConnected(1));
    EXPECT_EQ(events.Connected(), std::vector<int>{id});
    Bytes frame = MakeFrame(6, 100);
    EXPECT_EQ(client.SendData(id, frame.data(), 100, 0), 0);
    ASSERT_TRUE(events.WaitReceived(1));
    EXPECT_EQ(events.ReceivedFrames()[0].bytes, frame);
    client.Stop();
    server.Stop();
}

// ---- a plain ENet program on the other end ------------------------------------------------

// An ENet host driven on its own thread, echoing every packet on the channel it came on.
class PlainEnetEchoServer {
public:
    PlainEnetEchoServer() {
        enet_initialize();
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = 0;
        m_Host = enet_host_create(&address, 4, 255, 0, 0);
        if (m_Host != nullptr) {
            m_Thread = std::thread([this] { Serve(); });
        }
    }
    ~PlainEnetEchoServer() {
        m_Stop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        if (m_Host != nullptr) {
            enet_host_destroy(m_Host);
        }
    }
    int Port() const { return m_Host != nullptr ? m_Host->address.port : 0; }
    std::vector<int> Channels() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Channels;
    }

private:
    void Serve() {
        ENetEvent event;
        while (!m_Stop) {
            if (enet_host_service(m_Host, &event, 5) <= 0) {
                continue;
            }
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                {
                    std::lock_guard<std::mutex> lock(m_Lock);
                    m_Channels.push_back(event.channelID);
                }
                ENetPacket* echo = enet_packet_create(event.packet->data, event.packet->dataLength,
                                                      ENET_PACKET_FLAG_RELIABLE);
                if (enet_peer_send(event.peer, event.channelID, echo) != 0) {
                    enet_packet_destroy(echo);
                }
                enet_packet_destroy(event.packet);
            }
        }
    }

    ENetHost* m_Host = nullptr;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<int> m_Channels;
};

// Services `host` until an event of `type` arrives or the time runs out.
bool AwaitEnetEvent(ENetHost* host, ENetEventType type, ENetEvent& event) {
    auto deadline = std::chrono::steady_clock::now() + EVENT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (enet_host_service(host, &event, 5) > 0) {
            if (event.type == type) {
                return true;
            }
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
            }
        }
    }
    return false;
}

TEST(RudpProviderWire, PlainEnetClientGetsItsFrameEchoedByTheProvider) {
    RecordingListener serverEvents;
    CKvRudpProvider server;
    serverEvents.EchoThrough(&server);
    server.SetListener(&serverEvents);
    int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);

    enet_initialize();
    ENetHost* client = enet_host_create(nullptr, 1, 2, 0, 0);
    ASSERT_NE(client, nullptr);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    ENetPeer* peer = enet_host_connect(client, &address, 2, 0);
    ASSERT_NE(peer, nullptr);
    ENetEvent event;
    ASSERT_TRUE(AwaitEnetEvent(client, ENET_EVENT_TYPE_CONNECT, event));

    Bytes frame = MakeFrame(42, 700);
    ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet_peer_send(peer, 1, packet), 0);
    ASSERT_TRUE(AwaitEnetEvent(client, ENET_EVENT_TYPE_RECEIVE, event));
    EXPECT_EQ(Bytes(event.packet->data, event.packet->data + event.packet->dataLength), frame);
    EXPECT_EQ(event.channelID, 0);  // the echoing listener answers on channel 0
    enet_packet_destroy(event.packet);

    ASSERT_TRUE(serverEvents.WaitReceived(1));
    EXPECT_EQ(serverEvents.ReceivedFrames()[0].bytes, frame);

    // A graceful ENet disconnect is reported by the provider.
    enet_peer_disconnect(peer, 0);
    AwaitEnetEvent(client, ENET_EVENT_TYPE_DISCONNECT, event);
    EXPECT_TRUE(serverEvents.WaitDisconnected(1));
    EXPECT_EQ(serverEvents.Disconnected(), serverEvents.Connected());
    enet_host_destroy(client);
}

TEST(RudpProviderWire, ProviderGetsItsFramesEchoedByAPlainEnetServer) {
    PlainEnetEchoServer echo;
    ASSERT_NE(echo.Port(), 0);
    RecordingListener events;
    CKvRudpProvider client;
    client.SetListener(&events);
    ASSERT_EQ(client.Start(0), 1);
    int id = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, echo.Port(), id, 0), 1);
    ASSERT_TRUE(events.WaitConnected(1));
    EXPECT_EQ(events.Connected(), std::vector<int>{id});

    // 256 travels as channel 0; a frame above one MTU exercises ENet's fragments.
    const int channels[] = {0, 5, 256, 127};
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i) {
        frames.push_back(MakeFrame(i, i == 3 ? 5000 : 64));
        ASSERT_EQ(
            client.SendData(id, frames[i].data(), static_cast<int>(frames[i].size()), channels[i]),
            0);
    }
    ASSERT_TRUE(events.WaitReceived(4));
    EXPECT_EQ(echo.Channels(), (std::vector<int>{0, 5, 0, 127}));
    // Order holds within a channel; across channels only the set is fixed.
    std::vector<RecordingListener::Received> received = events.ReceivedFrames();
    std::vector<Bytes> ordered(4);
    for (const RecordingListener::Received& r : received) {
        EXPECT_EQ(r.id, id);
        int type = FrameType(r.bytes);
        ASSERT_TRUE(type >= 0 && type < 4);
        ordered[type] = r.bytes;
    }
    EXPECT_EQ(ordered, frames);
}

// A plain ENet server that answers only when the test services it, so that the provider's
// connect is held pending for as long as the test likes.
TEST(RudpProviderWire, OptionsSetWhileTheConnectIsPendingHoldOnceItCompletes) {
    enet_initialize();
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* server = enet_host_create(&address, 1, 2, 0, 0);
    ASSERT_NE(server, nullptr);
    RecordingListener events;
    CKvRudpProvider client;
    client.SetListener(&events);
    ASSERT_EQ(client.Start(0), 1);
    int id = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, server->address.port, id, 0), 1);
    CKvNetOption option;
    ASSERT_EQ(client.GetNetOption(id, option), 1);
    option.m_MaxPacketSize = 1000;
    ASSERT_EQ(client.SetNetOption(id, option), 1);

    ENetEvent event;
    ASSERT_TRUE(AwaitEnetEvent(server, ENET_EVENT_TYPE_CONNECT, event));
    ENetPeer* peer = event.peer;
    ASSERT_TRUE(events.WaitConnected(1));
    CKvNetOption kept;
    ASSERT_EQ(client.GetNetOption(id, kept), 1);
    EXPECT_EQ(kept.m_MaxPacketSize, 1000);
    Bytes large = MakeFrame(1, 1001);
    EXPECT_EQ(client.SendData(id, large.data(), 1001, 0), -1);
    // A receipt above the limit ends the connection.
    ENetPacket* packet = enet_packet_create(large.data(), large.size(), ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet_peer_send(peer, 0, packet), 0);
    enet_host_flush(server);
    EXPECT_TRUE(events.WaitDisconnected(1));
    EXPECT_EQ(events.ReceivedFrames().size(), 0u);
    client.Stop();
    enet_host_destroy(server);
}

// From the first OnConnected: starts two connects to a port that answers nothing and holds the
// service thread past their limit, so that both are found overdue in one pass. The first one's
// OnDisconnect ends the second.
class OverdueChainListener : public RecordingListener {
public:
    OverdueChainListener(CKvRudpProvider& provider, int silentPort)
        : m_Provider(provider), m_SilentPort(silentPort) {}
    void OnConnected(int id, int flag) override {
        if (m_First.load() == 0) {
            int first = 0;
            int second = 0;
            m_Provider.Connect(LOOPBACK, m_SilentPort, first, 0);
            m_Provider.Connect(LOOPBACK, m_SilentPort, second, 0);
            m_Second.store(second);
            m_First.store(first);
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * LIMIT_MS));
        }
        RecordingListener::OnConnected(id, flag);
    }
    void OnDisconnect(int id, int flag) override {
        if (id == m_First.load() && id != 0) {
            m_SecondDisconnect.store(m_Provider.Disconnect(m_Second.load(), 0));
        }
        RecordingListener::OnDisconnect(id, flag);
    }
    static constexpr int LIMIT_MS = 200;
    CKvRudpProvider& m_Provider;
    const int m_SilentPort;
    std::atomic<int> m_First{0};
    std::atomic<int> m_Second{0};
    std::atomic<int> m_SecondDisconnect{-1};
};

TEST(RudpProvider, DisconnectFromOneEndCallbackCallsOffAnEndDecidedInTheSamePass) {
    kvtest::ReservedPort silent(kvtest::ReservedPort::UDP);
    ASSERT_TRUE(silent.Ok());
    RecordingListener serverEvents;
    CKvRudpProvider server;
    server.SetListener(&serverEvents);
    const int port = kvtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    CKvRudpProvider client;
    OverdueChainListener events(client, silent.Port());
    client.SetListener(&events);
    client.SetConnectTimeout(OverdueChainListener::LIMIT_MS);
    ASSERT_EQ(client.Start(0), 1);
    int toServer = 0;
    ASSERT_EQ(client.Connect(LOOPBACK, port, toServer, 0), 1);
    ASSERT_TRUE(events.WaitDisconnected(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a late end
    EXPECT_EQ(events.m_SecondDisconnect.load(), 1);
    EXPECT_EQ(events.Disconnected(), std::vector<int>{events.m_First.load()});
    client.Stop();
    server.Stop();
}

// A loopback relay to `serverPort` that holds every datagram of the server's for `delayMs`: a
// slow link, whose answers to a connect can come after the connect's limit.
class SlowAnswers {
public:
    SlowAnswers(int serverPort, int delayMs) : m_DelayMs(delayMs) {
        m_Front = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_Back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(any);
        sockaddr_in server = any;
        server.sin_port = htons(static_cast<uint16_t>(serverPort));
        if (bind(m_Front, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
            getsockname(m_Front, reinterpret_cast<sockaddr*>(&any), &len) != 0 ||
            connect(m_Back, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            return;
        }
        m_Port = ntohs(any.sin_port);
        m_Thread = std::thread([this] { Relay(); });
    }
    ~SlowAnswers() {
        m_Stop.store(true);
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        close(m_Front);
        close(m_Back);
    }
    int Port() const { return m_Port; }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        Bytes bytes;
    };
    void Relay() {
        sockaddr_in client{};
        socklen_t clientLength = 0;
        std::deque<Held> held;
        unsigned char datagram[4096];
        while (!m_Stop.load()) {
            pollfd fds[2] = {{m_Front, POLLIN, 0}, {m_Back, POLLIN, 0}};
            poll(fds, 2, 1);
            if ((fds[0].revents & POLLIN) != 0) {
                clientLength = sizeof(client);
                const ssize_t n = recvfrom(m_Front, datagram, sizeof(datagram), 0,
                                           reinterpret_cast<sockaddr*>(&client), &clientLength);
                if (n > 0) {
                    send(m_Back, datagram, static_cast<size_t>(n), 0);
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                const ssize_t n = recv(m_Back, datagram, sizeof(datagram), 0);
                if (n > 0) {
                    held.push_back(
                        {std::chrono::steady_clock::now() + std::chrono::milliseconds(m_DelayMs),
                         Bytes(datagram, datagram + n)});
                }
            }
            while (!held.empty() && held.front().due <= std::chrono::steady_clock::now()) {
                sendto(m_Front, held.front().bytes.data(), held.front().bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&client), clientLength);
                held.pop_front();
            }
        }
    }

    const int m_DelayMs;
    int m_Front = -1;
    int m_Back = -1;
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// The server's answer to a connect that this side ended comes late, while the application
// tries again at once: it must reach no connect but its own, and the retry completes.
TEST(RudpProvider, LateAnswerToAnEndedConnectSparesTheRetry) {
    constexpr int DELAY_MS = 500;
    enum class End { PastItsLimit, Disconnect, DisconnectLater };
    for (End end : {End::PastItsLimit, End::Disconnect, End::DisconnectLater}) {
        SCOPED_TRACE(static_cast<int>(end));
        RecordingListener serverEvents;
        CKvRudpProvider server;
        server.SetListener(&serverEvents);
        const int port = kvtest::StartOnFreePort(server);
        ASSERT_NE(port, 0);
        SlowAnswers link(port, DELAY_MS);
        ASSERT_NE(link.Port(), 0);
        RecordingListener events;
        CKvRudpProvider client;
        client.SetListener(&events);
        client.SetConnectTimeout(end == End::PastItsLimit ? DELAY_MS / 2 : 8 * DELAY_MS);
        ASSERT_EQ(client.Start(0), 1);
        int first = 0;
        ASSERT_EQ(client.Connect(LOOPBACK, link.Port(), first, 0), 1);
        std::vector<int> ends;
        if (end == End::PastItsLimit) {
            ASSERT_TRUE(events.WaitDisconnected(1));
            ends.push_back(first);
        } else {
            // The request is on its way to the server by then.
            std::this_thread::sleep_for(std::chrono::milliseconds(DELAY_MS / 5));
            ASSERT_EQ(end == End::Disconnect ? client.Disconnect(first, 0)
                                             : client.DisconnectLater(first),
                      1);
        }
        client.SetConnectTimeout(8 * DELAY_MS);
        int retry = 0;
        ASSERT_EQ(client.Connect(LOOPBACK, link.Port(), retry, 0), 1);
        EXPECT_TRUE(events.WaitUntil([&] { return !events.Connected().empty(); }));
        EXPECT_EQ(events.Connected(), std::vector<int>{retry});
        EXPECT_EQ(events.Disconnected(), ends);
        client.Stop();
        server.Stop();
    }
}

// Records the reason NetLibGetLastError gives in each OnDisconnect.
class EndReasonListener : public RecordingListener {
public:
    void OnDisconnect(int id, int flag) override {
        {
            std::lock_guard<std::mutex> guard(m_ReasonLock);
            m_Reasons.push_back(NetLibGetLastError());
        }
        RecordingListener::OnDisconnect(id, flag);
    }
    std::vector<KvError> Reasons() {
        std::lock_guard<std::mutex> guard(m_ReasonLock);
        return m_Reasons;
    }

private:
    std::mutex m_ReasonLock;
    std::vector<KvError> m_Reasons;
};

// A server that ends a connect before it answers it (as a host stopping does, for a connect it
// had not yet verified): the connect ends at once, closed by the peer, not timed out.
TEST(RudpProvider, ConnectEndedByThePeersNoticeIsClosedNotTimedOut) {
    kvtest::Fd server(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(getsockname(server.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EndReasonListener events;
    CKvRudpProvider client;
    client.SetListener(&events);
    ASSERT_EQ(client.Start(0), 1);
    int id = 0;
    const long long start = kvtest::NowMs();
    ASSERT_EQ(client.Connect(LOOPBACK, ntohs(address.sin_port), id, 0), 1);

    // The request: ENet's header with its sent time, the command's header, then the connecting
    // side's peer id, which the notice is addressed to.
    unsigned char request[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    pollfd ready = {server.Get(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    const ssize_t got = recvfrom(server.Get(), request, sizeof(request), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GE(got, 10);
    ASSERT_EQ(request[4] & ENET_PROTOCOL_COMMAND_MASK, ENET_PROTOCOL_COMMAND_CONNECT);
    const unsigned char notice[10] = {
        request[8], request[9], ENET_PROTOCOL_COMMAND_DISCONNECT, 0xFF, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(sendto(server.Get(), notice, sizeof(notice), 0, reinterpret_cast<sockaddr*>(&from),
                     fromLength),
              static_cast<ssize_t>(sizeof(notice)));

    ASSERT_TRUE(events.WaitDisconnected(1));
    EXPECT_LT(kvtest::NowMs() - start, 2000);
    EXPECT_EQ(events.Disconnected(), std::vector<int>{id});
    EXPECT_EQ(events.Reasons(), std::vector<KvError>{KvError::Closed});
    client.Stop();
}

}  // namespace
