/*
 * The tests check what the provider and listener base classes do when a subclass adds as little as
 * possible. A notification enters through a provider's Notify method and goes to the listener set
 * at that moment, if there is one. Received bytes pass through OnRecvice, whose default wraps them
 * in a packet and calls OnRecvPacket. The listeners here store what they were given, and the tests
 * compare that afterwards.
 */
#include "kvnetlib/kvnetprovider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvpacket.h"

namespace {

// Implements only what the base leaves pure, so the base's defaults show.
class BareProvider : public CKvNetProvider {
public:
    int Start(int) override { return 1; }
    int Stop() override { return 1; }
    // The comma operator stores the id first and then returns 1.
    int Connect(const char*, int, int& id, int) override { return id = 1, 1; }
    int Disconnect(int, int) override { return 1; }
    int SendBuffer(int, CKvBuffer*, int, int) override { return -1; }
};

// Turns callbacks into lines of text, so a single vector comparison checks their order, arguments
// and payload. OnRecvice is not overridden, which lets received frames arrive through the base's
// default.
struct Recorder : CKvNetListener {
    std::vector<std::string> events;
    void OnSend(int id) override { events.push_back("send " + std::to_string(id)); }
    void OnConnected(int id, int flag) override {
        events.push_back("connected " + std::to_string(id) + " " + std::to_string(flag));
    }
    void OnDisconnect(int id, int flag) override {
        events.push_back("disconnect " + std::to_string(id) + " " + std::to_string(flag));
    }
    void OnRecvPacket(int id, CKvPacket& packet, int flag) override {
        // Taken before the extraction below, which moves the read offset.
        const int start = packet.GetReadOffset();
        int value = 0;
        std::string text;
        packet >> value >> text;
        events.push_back("packet " + std::to_string(id) + " " + std::to_string(flag) + " type " +
                         std::to_string(packet.GetType()) + " at " + std::to_string(start) +
                         " length " + std::to_string(packet.GetLength()) + " buffer " +
                         (packet.GetBuffer() == nullptr ? "none" : "some") + " " +
                         std::to_string(value) + " " + text);
    }
};

// Builds a finished frame in a temporary packet and copies its bytes out, so the result outlives
// the packet and its buffer. The text has to fit in 256 bytes together with the head.
std::vector<unsigned char> Frame(int type, int value, const char* text) {
    CKvPacket packet(256);
    packet.SetType(type, true);
    packet << value << text;
    packet.EndWrite();
    return std::vector<unsigned char>(packet.GetData(), packet.GetData() + packet.GetLength());
}

TEST(KvNetProvider, BaseQueriesAndOptionsReturnZero) {
    BareProvider provider;
    std::string ip;
    unsigned port = 0;
    CKvNetOption option;
    CKvNetStat stat;
    int value = 0;
    EXPECT_EQ(provider.GetPeerIp(1, ip, port), 0);
    EXPECT_EQ(provider.GetLocalIp(1, ip, port), 0);
    EXPECT_EQ(provider.SetNetOption(1, option), 0);
    EXPECT_EQ(provider.SetNetOption(option), 0);
    EXPECT_EQ(provider.GetNetOption(1, option), 0);
    EXPECT_EQ(provider.GetNetOption(option), 0);
    EXPECT_EQ(provider.GetNetStat(1, stat), 0);
    EXPECT_EQ(provider.GetNetStat(stat), 0);
    EXPECT_EQ(provider.GetBufferRate(1, 0, value), 0);
    EXPECT_EQ(provider.GetListener(), nullptr);
}

TEST(KvNetProvider, NotificationsReachTheListenerOrAreDropped) {
    BareProvider provider;
    Recorder recorder;
    std::vector<unsigned char> frame = Frame(5, 77, "payload");

    provider.NotifyConnected(3, 0);  // no listener yet: dropped
    provider.SetListener(&recorder);
    provider.NotifyConnected(3, 0);
    provider.NotifySend(3);
    provider.NotifyRecvice(3, frame.data(), static_cast<int>(frame.size()), 0);
    provider.NotifyDisconnect(3, 0);
    // Taking the listener away makes the next NotifySend a drop, so "send 3" may appear only once
    // in the events.
    provider.SetListener(nullptr);
    provider.NotifySend(3);

    // The packet is read from offset 12, just after the head, and has no buffer because it views
    // the caller's memory directly.
    const std::vector<std::string> expected = {
        "connected 3 0",
        "send 3",
        "packet 3 0 type 5 at 12 length " + std::to_string(frame.size()) +
            " buffer none 77 payload",
        "disconnect 3 0",
    };
    EXPECT_EQ(recorder.events, expected);
}

TEST(KvNetListener, DefaultOnRecviceWrapsTheFramePositionedAfterTheHead) {
    struct Positions : CKvNetListener {
        // The starting values of -1 and null cannot be mistaken for a delivered frame if
        // OnRecvPacket is not called.
        int readOffset = -1;
        int type = -1;
        const char* data = nullptr;
        int flag = -1;
        void OnRecvPacket(int, CKvPacket& packet, int f) override {
            readOffset = packet.GetReadOffset();
            type = packet.GetType();
            data = packet.GetData();
            flag = f;
        }
    } listener;
    std::vector<unsigned char> frame = Frame(9, 1, "x");
    // Called on the listener itself, without a provider, so only the default OnRecvice is under
    // test. The flag 4 has to come through unchanged.
    listener.OnRecvice(1, frame.data(), static_cast<int>(frame.size()), 4);
    EXPECT_EQ(listener.readOffset, PACKET_HEAD_SIZE);
    EXPECT_EQ(listener.type, 9);
    EXPECT_EQ(listener.data, reinterpret_cast<char*>(frame.data()));  // no copy
    EXPECT_EQ(listener.flag, 4);
}

TEST(KvNetListener, OverridingOnRecviceBypassesOnRecvPacket) {
    // Deriving from Recorder makes a stray call of OnRecvPacket visible as an entry in events,
    // which must stay empty.
    struct Raw : Recorder {
        int length = 0;
        void OnRecvice(int, unsigned char*, int n, int) override { length = n; }
    } listener;
    std::vector<unsigned char> frame = Frame(9, 1, "x");
    BareProvider provider;
    provider.SetListener(&listener);
    provider.NotifyRecvice(2, frame.data(), static_cast<int>(frame.size()), 0);
    EXPECT_EQ(listener.length, static_cast<int>(frame.size()));
    EXPECT_TRUE(listener.events.empty());
}

}  // namespace
