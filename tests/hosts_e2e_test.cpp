// End to end through the hosts only, as an application writes it: a CKvServer subclass that
// overrides OnRecvPacket, a CKvClient subclass, typed values both ways, and the peer's events,
// on each transport over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvlog.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvserver.h"
#include "support/loopback.h"

namespace {

// OnRecvPacket on both hosts branches on these numbers, so each must stay distinct; a packet of
// another type is dropped without a trace.
constexpr int TYPE_SAMPLE = 500;  // a Sample; the server answers with TYPE_ANSWER
constexpr int TYPE_ANSWER = 501;  // the Sample as the server read it
constexpr int TYPE_NUMBER = 502;  // one int, for ordering
constexpr int TYPE_TICK = 503;    // sent by the server's own thread
constexpr int TYPE_RAW = 504;     // a frame whose payload is checked byte for byte
constexpr int TYPE_KEPT = 505;    // kept by the server as a copy of the received packet

// One value of every kind the byte stream carries.
struct Sample {
    bool flag = false;
    char letter = 0;
    unsigned char byte = 0;
    short small = 0;
    unsigned short usmall = 0;
    int number = 0;
    unsigned int unumber = 0;
    long along = 0;
    unsigned long ulong = 0;
    float real = 0;
    double precise = 0;
    std::string text;
    std::string run;
    std::string block;  // carried compressed

    // The floating-point fields are compared with == because the stream should carry their bits
    // unchanged. A NaN would make a sample unequal to itself.
    bool operator==(const Sample& o) const {
        return flag == o.flag && letter == o.letter && byte == o.byte && small == o.small &&
               usmall == o.usmall && number == o.number && unumber == o.unumber &&
               along == o.along && ulong == o.ulong && real == o.real && precise == o.precise &&
               text == o.text && run == o.run && block == o.block;
    }
};

// The numbers sit near the ends of their ranges or are negative, so a lost sign or a narrowed type
// on the way changes the value instead of passing unnoticed.
Sample MakeSample() {
    Sample s;
    s.flag = true;
    s.letter = 'q';
    s.byte = 0xFE;
    s.small = -32000;
    s.usmall = 65000;
    s.number = -2000000000;
    s.unumber = 4000000000u;
    s.along = -7;
    // This still fits 32 bits, so the constant means the same where long has four bytes and where
    // it has eight.
    s.ulong = 0xFFFFFFF0ul;
    s.real = -1.5f;
    // Far below the smallest float: if the value passed through a float anywhere it would arrive
    // as 0.
    s.precise = 1e-300;
    s.text = "typed values over the hosts";
    // The explicit length 4 is needed because the first byte is zero; built from the bare literal,
    // the string would be empty.
    s.run = std::string("\0\x01\xFF\x7F", 4);
    // Repeats "abcdefg" (i = 7 gives 'a' again), which gives the compressor something to shrink.
    for (int i = 0; i < 3000; ++i) {
        s.block += static_cast<char>('a' + i % 7);
    }
    return s;
}

// The stream is read back purely by position, so the order here must match ReadSample exactly; a
// new field has to be added to both, to Sample and to operator==.
void WriteSample(CKvPacket& packet, int type, const Sample& s) {
    packet.SetType(type, true);
    packet << s.flag << s.letter << s.byte << s.small << s.usmall << s.number << s.unumber
           << s.along << s.ulong << s.real << s.precise << s.text;
    packet.Write(s.run.data(), static_cast<int>(s.run.size()));
    // WriteCompressed takes a pointer to mutable bytes while the sample is const, so it is given a
    // local copy.
    std::string block = s.block;
    int length = static_cast<int>(block.size());
    packet.WriteCompressed(reinterpret_cast<unsigned char*>(&block[0]), length);
}

// False when a value is missing; a value that is there but wrong shows in the comparison.
bool ReadSample(CKvPacket& packet, Sample& s) {
    // The && chain reads left to right and stops at the first failure, which keeps the reads in
    // the order WriteSample wrote them and leaves the later fields at their defaults.
    bool ok = packet.Read(s.flag) && packet.Read(s.letter) && packet.Read(s.byte) &&
              packet.Read(s.small) && packet.Read(s.usmall) && packet.Read(s.number) &&
              packet.Read(s.unumber) && packet.Read(s.along) && packet.Read(s.ulong) &&
              packet.Read(s.real) && packet.Read(s.precise) && packet.Read(s.text);
    char run[64];
    // Goes in as the room in run and comes back as the number of bytes read: 64 in, 4 out for the
    // run of MakeSample.
    int runLength = sizeof(run);
    ok = ok && packet.Read(run, runLength) == 1;
    // After a failed read, run may be uninitialised and runLength may still be the capacity, so
    // neither is used.
    if (ok) {
        s.run.assign(run, runLength);
    }
    // Must hold the block after decompression, which is 3000 bytes for MakeSample; the length is
    // again capacity in and size out.
    std::vector<unsigned char> block(8192);
    int blockLength = static_cast<int>(block.size());
    ok = ok && packet.ReadCompressed(block.data(), blockLength) == 1;
    if (ok) {
        s.block.assign(reinterpret_cast<char*>(block.data()), blockLength);
    }
    return ok;
}

// What one host saw, written on the provider's threads and read by the test.
struct Seen {
    // Guards every field below. It is not recursive, so Connected, Disconnected and Count must not
    // be called while the caller already holds it.
    std::mutex lock;
    std::vector<int> connected;
    std::vector<int> disconnected;
    std::vector<Sample> samples;
    std::vector<int> numbers;
    // On the server, entry i belongs to numbers[i], because both are pushed under one lock. The
    // client records numbers without flags.
    std::vector<int> numberFlags;  // the flag each number came with
    std::vector<std::string> raws;
    int ticks = 0;
    int badPackets = 0;

    int Connected() {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(connected.size());
    }
    int Disconnected() {
        std::lock_guard<std::mutex> guard(lock);
        return static_cast<int>(disconnected.size());
    }
    // The list must be a member of this same object, since it is this object's lock that is taken
    // before the size is read.
    size_t Count(std::vector<int>& list) {
        std::lock_guard<std::mutex> guard(lock);
        return list.size();
    }
};

// Records events, answers a Sample with what it read, and, with its own thread enabled, sends
// a tick to every connection it knows until m_Stop.
class AppServer : public CKvServer {
public:
    // Released here rather than left to the base destructor: by the time that runs, m_Seen, m_Kept
    // and the overrides are gone, and a late callback or Run would touch destroyed members.
    ~AppServer() override { ReleaseServer(); }

    void OnConnected(int id, int) override {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        m_Seen.connected.push_back(id);
    }
    void OnDisconnect(int id, int) override {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        m_Seen.disconnected.push_back(id);
    }
    // Runs on a provider thread and turns each packet type into something a test can wait for. An
    // unreadable Sample is counted in badPackets but still recorded and answered, so the test
    // fails on the comparison or the count instead of only timing out.
    void OnRecvPacket(int id, CKvPacket& packet, int flag) override {
        if (packet.GetType() == TYPE_SAMPLE) {
            Sample sample;
            bool ok = ReadSample(packet, sample);
            {
                // The inner scope gives up m_Seen.lock before the answer is built and sent. The
                // sample is recorded before the reply goes out, so a client that has its answer
                // knows the server's record is complete.
                std::lock_guard<std::mutex> guard(m_Seen.lock);
                m_Seen.samples.push_back(sample);
                m_Seen.badPackets += ok ? 0 : 1;
            }
            CKvPacket answer(8192);
            WriteSample(answer, TYPE_ANSWER, sample);
            SendPacket(id, answer, 0, 0);  // from the callback: no provider lock is held
        } else if (packet.GetType() == TYPE_NUMBER) {
            // Starts at -1, which no test sends, so it cannot be mistaken for a number that was
            // really carried.
            int number = -1;
            packet >> number;
            std::lock_guard<std::mutex> guard(m_Seen.lock);
            m_Seen.numbers.push_back(number);
            m_Seen.numberFlags.push_back(flag);
        } else if (packet.GetType() == TYPE_RAW) {
            std::lock_guard<std::mutex> guard(m_Seen.lock);
            // GetLength counts the head too, so it is subtracted to keep just the payload. The
            // string copies the bytes, which matters because the packet is read here only during
            // the callback.
            m_Seen.raws.emplace_back(packet.GetData() + PACKET_HEAD_SIZE,
                                     packet.GetLength() - PACKET_HEAD_SIZE);
        } else if (packet.GetType() == TYPE_KEPT) {
            std::lock_guard<std::mutex> guard(m_Seen.lock);
            m_Kept.push_back(packet);  // handed to the game loop, read after the callback
        }
    }

    Seen m_Seen;
    std::vector<CKvPacket> m_Kept;  // guarded by m_Seen.lock
    // Atomic because tests read it without taking m_Seen.lock.
    std::atomic<int> m_RunsFinished{0};

protected:
    // Body of the server's own thread. Ids stay in connected after a disconnect, so a tick may be
    // sent to a connection that has gone; the result of SendPacket is ignored for that reason.
    int Run(int) override {
        while (!m_Stop) {
            std::vector<int> ids;
            {
                std::lock_guard<std::mutex> guard(m_Seen.lock);
                // Copies the ids so that sending happens without the lock; otherwise the callbacks
                // on provider threads would wait for a whole round of sends.
                ids = m_Seen.connected;
            }
            for (int id : ids) {
                CKvPacket tick(64);
                tick.SetType(TYPE_TICK, true);
                SendPacket(id, tick, 0, 0);
            }
            // Paces the ticks and also bounds how long a stop waits for the loop to look at m_Stop
            // again.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Counted on the way out, so a value of 1 means the loop has ended, not merely that the
        // thread began.
        ++m_RunsFinished;
        return 0;
    }
};

class AppClient : public CKvClient {
public:
    // As in AppServer, the release must come before m_Seen is destroyed.
    ~AppClient() override { ReleaseClient(); }

    void OnConnected(int id, int) override {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        m_Seen.connected.push_back(id);
    }
    void OnDisconnect(int id, int) override {
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        m_Seen.disconnected.push_back(id);
    }
    void OnRecvPacket(int, CKvPacket& packet, int) override {
        // Held for the whole callback, which is acceptable here because the client sends nothing
        // from it.
        std::lock_guard<std::mutex> guard(m_Seen.lock);
        if (packet.GetType() == TYPE_ANSWER) {
            Sample sample;
            m_Seen.badPackets += ReadSample(packet, sample) ? 0 : 1;
            m_Seen.samples.push_back(sample);
        } else if (packet.GetType() == TYPE_TICK) {
            ++m_Seen.ticks;
        } else if (packet.GetType() == TYPE_NUMBER) {
            int number = -1;
            packet >> number;
            m_Seen.numbers.push_back(number);
        }
    }

    Seen m_Seen;
};

// The log lines written while it lives.
class LogLines {
public:
    // The address of this object is registered as the user pointer, so it must stay put while it
    // lives; that is why copying is deleted below.
    LogLines() { NetLibSetLogCallback(&LogLines::Collect, this); }
    // Unregisters the callback so that later log lines are not delivered to a destroyed object.
    ~LogLines() { NetLibSetLogCallback(nullptr, nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (const std::string& line : m_Lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static void Collect(const char* line, void* user) {
        // user is the this pointer given at registration. The lock is needed because lines can
        // come from provider threads while the test calls Has.
        LogLines* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> guard(self->m_Lock);
        self->m_Lines.emplace_back(line);
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Lines;
};

// A port free on loopback; never the proxied destination port, so that a Zevero.ini written by
// another test cannot route these connects through a proxy.
int FreeHostPort() {
    // The result is only a candidate: another process may take the port before the caller binds
    // it, so a caller should be ready to try again.
    for (;;) {
        int port = kvtest::FreePort();
        if (port != 20987) {
            return port;
        }
    }
}

// The parameter is the transport, so each TEST_P of this suite runs once per value given at the
// instantiation. The fixture holds no hosts; every test owns its own, and their destructors shut
// them down.
class HostsEndToEnd : public ::testing::TestWithParam<int> {
protected:
    int Transport() const { return GetParam(); }

    // Starts `server` on 127.0.0.1, on a port the system picks; that port, or 0.
    int StartServer(AppServer& server) {
        if (server.InitServer(Transport()) != 1 || server.StartServerAt("127.0.0.1", 0) != 1) {
            return 0;
        }
        return server.GetListenPort();
    }

    // Connects `client` (non-blocking) and waits until both sides raised OnConnected.
    int Connect(AppClient& client, AppServer& server, int port, int serverConnections) {
        // A client that is already started is left as it is, so calling this again adds a
        // connection instead of initialising twice.
        if (client.GetStart() == 0) {
            EXPECT_EQ(1, client.InitClient(Transport()));
            EXPECT_EQ(1, client.StartClient());
        }
        char host[] = "127.0.0.1";
        int id = 0;
        // Taken before ConnectServer, because the event may arrive on another thread before that
        // call returns. Comparing with the earlier count also works for a client that already has
        // connections.
        int before = client.m_Seen.Connected();
        EXPECT_EQ(1, client.ConnectServer(host, port, id, 0));
        EXPECT_TRUE(kvtest::WaitUntil([&] { return client.m_Seen.Connected() > before; }));
        // serverConnections is the total of OnConnected events since the server object was
        // created, not the number now open, because the connected list never shrinks.
        EXPECT_TRUE(
            kvtest::WaitUntil([&] { return server.m_Seen.Connected() >= serverConnections; }));
        return id;
    }
};

TEST_P(HostsEndToEnd, TypedValuesRoundTripThroughServerAndBack) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    const Sample sent = MakeSample();
    CKvPacket packet(8192);
    WriteSample(packet, TYPE_SAMPLE, sent);
    ASSERT_EQ(0, client.SendPacket(id, packet, 0, 0));
    // The answer is sent after the server records its sample, so this one wait covers both sides.
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(client.m_Seen.lock);
        return !client.m_Seen.samples.empty();
    }));
    // Holding both locks cannot deadlock, since nothing else here takes the two together.
    std::lock_guard<std::mutex> serverGuard(server.m_Seen.lock);
    std::lock_guard<std::mutex> clientGuard(client.m_Seen.lock);
    ASSERT_EQ(1u, server.m_Seen.samples.size());
    EXPECT_EQ(0, server.m_Seen.badPackets);
    EXPECT_TRUE(server.m_Seen.samples[0] == sent) << "the server read different values";
    EXPECT_EQ(0, client.m_Seen.badPackets);
    EXPECT_TRUE(client.m_Seen.samples[0] == sent) << "the answer came back different";
}

TEST_P(HostsEndToEnd, PacketsOfOneConnectionArriveInOrder) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    constexpr int COUNT = 300;
    for (int i = 0; i < COUNT; ++i) {
        CKvPacket packet(64);
        packet.SetType(TYPE_NUMBER, true);
        packet << i;
        ASSERT_EQ(0, client.SendPacket(id, packet, 0, 0)) << "packet " << i;
    }
    // The sends go out back to back without waiting for each other, so order has to be kept by the
    // transport. The exact count also rejects a duplicate that arrives before the check.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return server.m_Seen.Count(server.m_Seen.numbers) == static_cast<size_t>(COUNT); }));
    std::lock_guard<std::mutex> guard(server.m_Seen.lock);
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(i, server.m_Seen.numbers[i]);
    }
}

TEST_P(HostsEndToEnd, MemoryBackedPacketMayBeReusedRightAfterTheSend) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    // The host hands the provider a view of this memory; a provider that keeps it must copy.
    std::vector<unsigned char> frame(PACKET_HEAD_SIZE + 1000);
    std::vector<std::string> expected;
    for (int round = 0; round < 20; ++round) {
        // Each round has its own letter, 'A' for round 0 up to 'T' for round 19, so a payload from
        // the wrong round shows in the comparison.
        std::memset(frame.data() + PACKET_HEAD_SIZE, 'A' + round, 1000);
        CKvPacket view(frame.data(), static_cast<int>(frame.size()));
        // Set anew each round because the overwrite at the end of the previous one wiped the head
        // as well.
        view.SetType(TYPE_RAW, true);
        ASSERT_EQ(0, client.SendPacket(id, view, 0, 0));
        expected.emplace_back(1000, static_cast<char>('A' + round));
        // If the provider still read from this memory after the send returned, the server would
        // get 0xEE bytes or a broken head, and the wait or the comparison below would fail.
        std::memset(frame.data(), 0xEE, frame.size());  // overwrite at once
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(server.m_Seen.lock);
        return server.m_Seen.raws.size() == expected.size();
    }));
    std::lock_guard<std::mutex> guard(server.m_Seen.lock);
    EXPECT_EQ(expected, server.m_Seen.raws);
}

TEST_P(HostsEndToEnd, CopiesOfReceivedPacketsStayIntactAfterTheCallback) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    constexpr int COUNT = 50;
    // Lengths jump about between 1 and 3000: i = 0 gives 1, i = 1 gives 398, i = 8 gives 3176 %
    // 3000 + 1 = 177. The upper bound matches the size of run, and the frame fits the 4096-byte
    // packet.
    auto runLength = [](int i) { return 1 + (i * 397) % 3000; };
    std::vector<char> run(3000);
    for (int i = 0; i < COUNT; ++i) {
        for (int j = 0; j < runLength(i); ++j) {
            // Depends on packet and position. i * 7 repeats modulo 256 only after 256 packets, so
            // no two of the 50 start with the same byte and mixed-up memory is noticed.
            run[j] = static_cast<char>(i * 7 + j);
        }
        CKvPacket packet(4096);
        packet.SetType(TYPE_KEPT, true);
        packet << i;
        packet.Write(run.data(), runLength(i));
        ASSERT_EQ(0, client.SendPacket(id, packet, 0, 0)) << "packet " << i;
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(server.m_Seen.lock);
        return server.m_Kept.size() == static_cast<size_t>(COUNT);
    }));
    // Let the provider reuse its receive memory before the copies are read.
    client.Disconnect(id, 0);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Seen.Disconnected() == 1; }));

    std::lock_guard<std::mutex> guard(server.m_Seen.lock);
    int wrong = 0;
    for (int i = 0; i < COUNT; ++i) {
        // Taken by reference, as extraction moves the packet's read position; each kept packet can
        // be read through once.
        CKvPacket& kept = server.m_Kept[i];
        int index = -1;
        kept >> index;
        std::vector<char> back(3000);
        int length = static_cast<int>(back.size());
        // The order matters: length is the capacity 3000 until Read replaces it with the bytes
        // delivered, so it may be compared only after Read.
        const bool ok = kept.GetType() == TYPE_KEPT && index == i &&
                        kept.Read(back.data(), length) == 1 && length == runLength(i);
        bool same = ok;
        // Skipped unless ok holds, because length is not a trustworthy bound after a failed read.
        for (int j = 0; same && j < length; ++j) {
            same = back[j] == static_cast<char>(i * 7 + j);
        }
        wrong += same ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0) << "of " << COUNT << " kept copies read back wrong";
    // Drops the copies while the server is still up; otherwise ~AppServer would release the
    // provider first and destroy m_Kept afterwards.
    server.m_Kept.clear();
}

TEST_P(HostsEndToEnd, DisconnectRaisesOnDisconnectOnThePeerOnly) {
    AppServer server;
    AppClient leaving, dropped;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int leavingId = Connect(leaving, server, port, 1);
    Connect(dropped, server, port, 2);

    EXPECT_EQ(1, leaving.Disconnect(leavingId, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Seen.Disconnected() == 1; }));

    int droppedOnServer;
    {
        std::lock_guard<std::mutex> guard(server.m_Seen.lock);
        // Client and server ids need not agree, so the remaining connection is found by
        // elimination. With connected {5, 6} and disconnected {5}, the first entry matches and 6
        // is chosen.
        droppedOnServer = server.m_Seen.connected[0] == server.m_Seen.disconnected[0]
                              ? server.m_Seen.connected[1]
                              : server.m_Seen.connected[0];
    }
    EXPECT_EQ(1, server.Disconnect(droppedOnServer, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return dropped.m_Seen.Disconnected() == 1; }));

    // A missing event cannot be waited for, so the test gives a wrong one time to show up before
    // it checks the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong event
    EXPECT_EQ(0, leaving.m_Seen.Disconnected()) << "the side that disconnects is not told";
    EXPECT_EQ(1, server.m_Seen.Disconnected()) << "the server's own Disconnect is not reported";
}

TEST_P(HostsEndToEnd, StoppedServerStartsAgainAndStopRaisesNoLocalEvents) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    Connect(client, server, port, 1);

    EXPECT_EQ(1, server.StopServer());
    EXPECT_EQ(0, server.GetStart());
    EXPECT_EQ(0, server.m_Seen.Disconnected()) << "connections closed by Stop are not reported";

    int again = 0;
    // The port may be taken between FreeHostPort and the bind, so up to five candidates are tried;
    // again stays 0 until a start succeeds.
    for (int attempt = 0; attempt < 5 && again == 0; ++attempt) {
        int candidate = FreeHostPort();
        again = server.StartServer(static_cast<unsigned>(candidate)) == 1 ? candidate : 0;
    }
    ASSERT_NE(0, again);
    AppClient second;
    // Expects 2 because the connection from before the stop is still counted in m_Seen.
    Connect(second, server, again, 2);
    EXPECT_EQ(1, server.ReleaseServer());
    // A repeated release reports 0 and does nothing more, which the destructor relies on when it
    // releases once again.
    EXPECT_EQ(0, server.ReleaseServer());
}

TEST_P(HostsEndToEnd, ServerThreadSendsUntilStopped) {
    AppServer server;
    AppClient client;
    // Set before the start, since starting the server is what launches Run.
    server.SetEnableThread(1);
    int port = StartServer(server);
    ASSERT_NE(0, port);
    Connect(client, server, port, 1);
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        std::lock_guard<std::mutex> guard(client.m_Seen.lock);
        // There is one connection and each pass sends it one tick, so three ticks mean that the
        // loop went round at least three times.
        return client.m_Seen.ticks >= 3;
    }));
    EXPECT_EQ(1, server.StopServer());
    // Read without waiting: the count can be relied on to be 1 only if StopServer returns after
    // Run has finished.
    EXPECT_EQ(1, server.m_RunsFinished.load());
}

TEST_P(HostsEndToEnd, FailedStartOnATakenPortStopsTheServerThread) {
    AppServer first;
    int port = StartServer(first);
    ASSERT_NE(0, port);

    // first stays alive to the end of the test and keeps the port occupied.
    AppServer second;
    second.SetEnableThread(1);
    ASSERT_EQ(1, second.InitServer(Transport()));
    EXPECT_EQ(0, second.StartServer(static_cast<unsigned>(port)));
    EXPECT_EQ(0, second.GetStart());
    // No wait here either, so the failed start itself must have stopped the thread and joined it
    // before returning 0.
    EXPECT_EQ(1, second.m_RunsFinished.load()) << "the thread was started and waited for";
    EXPECT_EQ(1, second.StopServer());
}

TEST_P(HostsEndToEnd, RefusedSendLeavesTheCallersBufferAlone) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    // Reference count: CreateBuffer gives 1 and the packet below adds 1, which is the 2 expected
    // after each refused send.
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(64);
    CKvPacket packet(buffer);  // a second reference, so the buffer outlives a wrong release
    packet.SetType(TYPE_NUMBER, true);
    packet << 1;
    // SendBuffer is given the bare buffer and not the packet, so the frame has to be completed by
    // hand first.
    packet.EndWrite();
    int unknownId = id + 1000;
    EXPECT_EQ(-1, client.SendBuffer(unknownId, buffer, 0, 0));
    EXPECT_EQ(2, buffer->GetRefCount());
    // A frame of just a head: its first four bytes hold the length, low byte first.
    unsigned char bytes[PACKET_HEAD_SIZE] = {PACKET_HEAD_SIZE, 0, 0, 0, 1};
    EXPECT_EQ(-1, client.Send(unknownId, bytes, PACKET_HEAD_SIZE, 0, 0));
    EXPECT_EQ(-1, client.SendPacket(unknownId, packet, 0, 0));
    EXPECT_EQ(2, buffer->GetRefCount()) << "the packet's own buffer is never handed over";

    buffer->AddRef();  // a send that is taken consumes exactly one reference
    EXPECT_EQ(0, client.SendBuffer(id, buffer, 0, 0));
    // The count is 3 when the send is taken and falls to 2 once the provider drops its reference,
    // which may happen after SendBuffer has returned, hence the wait.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return buffer->GetRefCount() == 2; }));
    // Gives back the reference from CreateBuffer; the last one belongs to the packet.
    buffer->Release();
}

// 100 room entries into a kilobyte: 33 fit, the 34th would go half. The frame never leaves.
TEST_P(HostsEndToEnd, APacketWhoseWritingFailedIsRefusedAndNothingOfItArrives) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    CKvPacket rooms(1024);
    rooms.SetType(TYPE_NUMBER, true);  // the server would record its count, 100
    rooms << 100;
    for (int i = 0; i < 100; ++i) {
        rooms << i << "lobby room number" << (i % 8);
    }
    // Checked once after the loop, as the failure sticks: later entries that might have fitted do
    // not clear it.
    ASSERT_TRUE(rooms.WriteFailed());
    {
        LogLines log;
        EXPECT_EQ(-1, client.SendPacket(id, rooms, 0, 0));
        EXPECT_TRUE(log.Has("send packet refused: a write into it failed"));
    }

    // Starting a new frame also clears the failed state, which is why the next send is accepted.
    rooms.SetType(TYPE_NUMBER, true);  // the same packet, a new frame
    rooms << 7;
    EXPECT_EQ(0, client.SendPacket(id, rooms, 0, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Seen.Count(server.m_Seen.numbers) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stray frame
    std::lock_guard<std::mutex> guard(server.m_Seen.lock);
    EXPECT_EQ(server.m_Seen.numbers, std::vector<int>{7});
}

// Reliable UDP hands over the channel a frame came on; TCP has none and passes 0.
TEST_P(HostsEndToEnd, ReceivedFramesCarryTheirChannelInTheFlag) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    int id = Connect(client, server, port, 1);

    // The number sent is the channel itself, so each arrival can be checked alone; frames on
    // different channels may arrive in any order.
    const std::vector<int> channels = {0, 3, 127};
    for (int channel : channels) {
        CKvPacket packet(64);
        packet.SetType(TYPE_NUMBER, true);
        packet << channel;
        EXPECT_EQ(0, client.SendPacket(id, packet, 0, channel));
    }
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.m_Seen.Count(server.m_Seen.numbers) == 3; }));
    std::lock_guard<std::mutex> guard(server.m_Seen.lock);
    for (size_t i = 0; i < server.m_Seen.numbers.size(); ++i) {
        const int channel = server.m_Seen.numbers[i];
        EXPECT_EQ(server.m_Seen.numberFlags[i], Transport() == NET_TYPE_RUDP ? channel : 0)
            << "sent on channel " << channel;
    }
}

// The last argument names each variant, so a test shows up with the suffix Rudp or Tcp instead of
// an index. The names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Transports, HostsEndToEnd, ::testing::Values(NET_TYPE_RUDP, NET_TYPE_TCP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == NET_TYPE_TCP ? "Tcp" : "Rudp");
                         });

// What only TCP offers: the broadcast id, blocking connects, addresses and statistics.
class TcpHostsEndToEnd : public HostsEndToEnd {};

TEST_P(TcpHostsEndToEnd, BroadcastReachesEveryClient) {
    AppServer server;
    AppClient clients[3];
    int port = StartServer(server);
    ASSERT_NE(0, port);
    // Connect returns after the server has raised OnConnected, so all three clients are known to
    // it before the broadcast goes out.
    for (int i = 0; i < 3; ++i) {
        Connect(clients[i], server, port, i + 1);
    }
    CKvPacket packet(64);
    packet.SetType(TYPE_NUMBER, true);
    packet << 77;
    EXPECT_EQ(0, server.SendPacket(-1, packet, 0, 0));
    for (AppClient& client : clients) {
        ASSERT_TRUE(
            kvtest::WaitUntil([&] { return client.m_Seen.Count(client.m_Seen.numbers) == 1; }));
        std::lock_guard<std::mutex> guard(client.m_Seen.lock);
        EXPECT_EQ(77, client.m_Seen.numbers[0]);
    }
}

TEST_P(TcpHostsEndToEnd, BlockingConnectNeedsNoEventAndAddressesAndStatisticsMatch) {
    AppServer server;
    AppClient client;
    int port = StartServer(server);
    ASSERT_NE(0, port);
    // Set up by hand, because Connect waits for OnConnected and a blocking connect, asked for by
    // the last argument 1, does not raise it.
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client.StartClient());
    char host[] = "127.0.0.1";
    int id = 0;
    ASSERT_EQ(1, client.ConnectServer(host, port, id, 1));
    for (int i = 0; i < 10; ++i) {
        CKvPacket packet(64);
        packet.SetType(TYPE_NUMBER, true);
        packet << i;
        ASSERT_EQ(0, client.SendPacket(id, packet, 0, 0));
    }
    ASSERT_TRUE(
        kvtest::WaitUntil([&] { return server.m_Seen.Count(server.m_Seen.numbers) == 10; }));
    EXPECT_EQ(0, client.m_Seen.Connected()) << "a blocking connect raises no OnConnected";

    int serverId;
    {
        std::lock_guard<std::mutex> guard(server.m_Seen.lock);
        ASSERT_EQ(1u, server.m_Seen.connected.size());
        serverId = server.m_Seen.connected[0];
    }
    std::string clientLocal, serverPeer, serverLocal;
    unsigned int clientLocalPort = 0, serverPeerPort = 0, serverLocalPort = 0;
    EXPECT_EQ(1, client.GetLocalIp(id, clientLocal, clientLocalPort));
    EXPECT_EQ(1, server.GetPeerIp(serverId, serverPeer, serverPeerPort));
    EXPECT_EQ(1, server.GetLocalIp(serverId, serverLocal, serverLocalPort));
    // Nothing translates addresses on loopback, so the client's own end must be exactly the peer
    // the server sees.
    EXPECT_EQ(clientLocal, serverPeer);
    EXPECT_EQ(clientLocalPort, serverPeerPort);
    EXPECT_EQ("127.0.0.1", serverLocal);
    EXPECT_EQ(static_cast<unsigned>(port), serverLocalPort);

    CKvNetStat stat;
    ASSERT_EQ(1, server.GetNetStat(serverId, stat));
    EXPECT_EQ(10, stat.m_RecvPackets);
    // Each frame is the head plus one four-byte int, so ten of them make 10 * (PACKET_HEAD_SIZE +
    // 4) bytes.
    EXPECT_EQ(10 * (PACKET_HEAD_SIZE + 4), stat.m_RecvBytes);
    // Polled because a send may be counted after SendPacket returns. Every try refills stat, so
    // the byte check below uses the snapshot that met the condition.
    ASSERT_TRUE(kvtest::WaitUntil(
        [&] { return client.GetNetStat(id, stat) == 1 && stat.m_SendPackets == 10; }));
    EXPECT_EQ(10 * (PACKET_HEAD_SIZE + 4), stat.m_SendBytes);
    int value = -1;
    EXPECT_EQ(0, server.GetBufferRate(serverId, 0, value));
}

INSTANTIATE_TEST_SUITE_P(Transports, TcpHostsEndToEnd, ::testing::Values(NET_TYPE_TCP),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("Tcp"); });

// Reliable UDP keeps no per-connection records: the queries give the base results.
TEST(RudpHostsEndToEnd, QueriesAnswerForTheConnectionAndSecondInitKeepsTheProvider) {
    AppServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_RUDP));
    // The reliable UDP client connecting further down confirms that the refused second call did
    // not replace the provider.
    EXPECT_EQ(0, server.InitServer(NET_TYPE_TCP)) << "initialised once; the UDP provider stays";
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    ASSERT_NE(0, port);
    AppClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    ASSERT_EQ(1, client.StartClient());
    char host[] = "127.0.0.1";
    int id = 0;
    ASSERT_EQ(1, client.ConnectServer(host, port, id, 0));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client.m_Seen.Connected() == 1; }));

    std::string ip;
    unsigned int peerPort = 0;
    int value = -1;
    CKvNetStat stat;
    CKvNetOption option;
    EXPECT_EQ(1, client.GetPeerIp(id, ip, peerPort));
    EXPECT_EQ("127.0.0.1", ip);
    EXPECT_EQ(static_cast<unsigned>(port), peerPort);
    EXPECT_EQ(1, client.GetLocalIp(id, ip, peerPort));
    EXPECT_EQ(1, client.GetNetStat(id, stat));
    EXPECT_EQ(1, client.GetNetOption(id, option));
    // The forms without an id and the buffer rate keep the provider base's results.
    EXPECT_EQ(0, client.GetNetStat(stat));
    EXPECT_EQ(0, client.SetNetOption(option));
    EXPECT_EQ(0, client.GetBufferRate(id, 0, value));
}

// A free slot's limits are no reason to give for a refusal: no connection has the id.
TEST(RudpHostsEndToEnd, SendToAnIdWithNoConnectionSaysSo) {
    AppServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_RUDP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    std::vector<unsigned char> frame(300016);
    const int32_t length = static_cast<int32_t>(frame.size());
    // The frame starts with its own length as a 32-bit integer; memcpy writes it without any
    // alignment demand on the byte vector.
    std::memcpy(frame.data(), &length, sizeof(length));
    testing::internal::CaptureStdout();
    LogLines log;
    EXPECT_EQ(-1, server.Send(2, frame.data(), length, 0, 0));
    // Passes 16 bytes of a frame whose head still says 300016. As with the full-size send above,
    // the missing connection must be the reason given, ahead of any complaint about size.
    EXPECT_EQ(-1, server.Send(3, frame.data(), 16, 0, 0));
    // Ends the capture before the checks, so that their failure messages reach the real output.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.Has("send refused: no connection has id 2"));
    EXPECT_TRUE(log.Has("send refused: no connection has id 3"));
    EXPECT_EQ(printed.find("too large"), std::string::npos) << printed;
}

}  // namespace
