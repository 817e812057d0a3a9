// Host logic against a provider double: state table, start orders, results without a provider,
// forwarding, and who owns the buffers of a send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvclient.h"
#include "kvnetlib/kvnetprovider.h"
#include "kvnetlib/kvpacket.h"
#include "kvnetlib/kvserver.h"
#include "kvnetlib/netlib.h"

namespace {

// What the provider double saw; shared with the test so that it outlives the double, which the
// host deletes.
struct ProviderRecord {
    // One text per call in calling order: the operation's name, then its logged arguments.
    // Contains and Count search these texts.
    std::vector<std::string> calls;
    std::vector<int> startPorts;
    bool destroyed = false;
    // State of the host's thread at the moment of the provider's Start and Stop.
    bool threadHeldAtStart = false;
    bool threadHeldAtStop = false;
    // Stays at -1 until Stop is called, so a call that never came cannot pass for one that found
    // no finished run.
    int runsFinishedAtStop = -1;
    // The last buffer handed to SendBuffer, with its state during the call.
    CKvBuffer* sentBuffer = nullptr;
    int sentRefCount = 0;
    // -1 until something is sent, as both 0 and 1 are real answers.
    int sentIsOwn = -1;
    // A copy, because an accepted buffer is given up during the call and may be gone when the test
    // looks.
    std::string sentBytes;
};

// What the double asks the host about its own thread.
class HostProbe {
public:
    virtual bool ThreadHeld() const = 0;
    virtual int RunsFinished() const = 0;

protected:
    // Protected and not virtual, so nobody can delete a host through this interface.
    ~HostProbe() {}
};

// Results, distinct per operation so that a mixed-up forward shows.
struct ProviderResults {
    // For start, stop and send the defaults are the success values that the host acts on. The
    // numbers from 11 up have no meaning of their own and only have to come back unchanged.
    int start = 1, stop = 1, connect = 11, disconnect = 12, send = 0, peerIp = 13, localIp = 14,
        setOptionId = 15, setOption = 16, getOptionId = 17, getOption = 18, getStatId = 19,
        getStat = 20, bufferRate = 21;
};

// Logs each operation in the shared record, fills the outputs with fixed values and returns the
// result chosen for that operation. It does not own the host, but asks it about its thread in
// Start and Stop, so the host must still be whole when those run.
class FakeProvider : public CKvNetProvider {
public:
    FakeProvider(std::shared_ptr<ProviderRecord> record, ProviderResults results,
                 const HostProbe* host)
        : m_Results(results), m_Record(std::move(record)), m_Host(host) {}
    ~FakeProvider() override { m_Record->destroyed = true; }

    int Start(int port) override {
        Call("Start " + std::to_string(port));
        m_Record->startPorts.push_back(port);
        m_Record->threadHeldAtStart = m_Host->ThreadHeld();
        return m_Results.start;
    }
    int Stop() override {
        Call("Stop");
        m_Record->threadHeldAtStop = m_Host->ThreadHeld();
        m_Record->runsFinishedAtStop = m_Host->RunsFinished();
        return m_Results.stop;
    }
    int Connect(const char* host, int port, int& id, int block) override {
        Call("Connect " + std::string(host) + " " + std::to_string(port) + " " +
             std::to_string(block));
        // Set whatever the result is, so a test can tell that the id came through from here.
        id = 4242;
        return m_Results.connect;
    }
    int Disconnect(int id, int reason) override {
        Call("Disconnect " + std::to_string(id) + " " + std::to_string(reason));
        return m_Results.disconnect;
    }
    int SendBuffer(int id, CKvBuffer* buffer, int reserved, int channel) override {
        Call("SendBuffer " + std::to_string(id) + " " + std::to_string(reserved) + " " +
             std::to_string(channel));
        // All of this is noted before the reference is given up below. After an accepted send the
        // pointer is good for comparing only.
        m_Record->sentBuffer = buffer;
        m_Record->sentRefCount = buffer->GetRefCount();
        m_Record->sentIsOwn = buffer->IsOwnBuffer();
        m_Record->sentBytes.assign(buffer->GetData(), buffer->GetLength());
        if (m_Results.send == 0) {
            buffer->Release();  // taken over, and done with at once
        } else {
            buffer->AddRef();  // an observer reference: the test sees the host drop its own
        }
        return m_Results.send;
    }
    int GetPeerIp(int id, std::string& ip, unsigned int& port) override {
        Call("GetPeerIp " + std::to_string(id));
        ip = "10.0.0.1";
        port = 1111;
        return m_Results.peerIp;
    }
    int GetLocalIp(int id, std::string& ip, unsigned int& port) override {
        Call("GetLocalIp " + std::to_string(id));
        ip = "10.0.0.2";
        port = 2222;
        return m_Results.localIp;
    }
    int SetNetOption(int id, CKvNetOption& option) override {
        Call("SetNetOption " + std::to_string(id) + " " + std::to_string(option.m_MaxPacketSize));
        return m_Results.setOptionId;
    }
    int SetNetOption(CKvNetOption& option) override {
        Call("SetNetOption " + std::to_string(option.m_MaxPacketSize));
        return m_Results.setOption;
    }
    int GetNetOption(int id, CKvNetOption& option) override {
        Call("GetNetOption " + std::to_string(id));
        option.m_MaxPacketSize = 77;
        return m_Results.getOptionId;
    }
    int GetNetOption(CKvNetOption& option) override {
        Call("GetNetOption");
        option.m_MaxPacketSize = 78;
        return m_Results.getOption;
    }
    int GetNetStat(int id, CKvNetStat& stat) override {
        Call("GetNetStat " + std::to_string(id));
        stat.m_SendBytes = 99;
        return m_Results.getStatId;
    }
    int GetNetStat(CKvNetStat& stat) override {
        Call("GetNetStat");
        stat.m_RecvBytes = 98;
        return m_Results.getStat;
    }
    int GetBufferRate(int id, int which, int& value) override {
        Call("GetBufferRate " + std::to_string(id) + " " + std::to_string(which));
        value = 5;
        return m_Results.bufferRate;
    }

    // Public so that a test can change the results after Init has made the double, as the failed
    // server start does before its second try.
    ProviderResults m_Results;

private:
    void Call(std::string text) { m_Record->calls.push_back(std::move(text)); }

    std::shared_ptr<ProviderRecord> m_Record;
    const HostProbe* m_Host;
};

// A host that gets the double from its provider seam (after `failedAllocations` null results)
// and whose Run waits for m_Stop, so that start and stop orders can be seen.
template <class Host>
class FakeHost : public Host, public HostProbe {
public:
    explicit FakeHost(int failedAllocations = 0) : m_FailedAllocations(failedAllocations) {}
    // Releases here and not in a base destructor, because the double's Stop still calls ThreadHeld
    // and RunsFinished on this object, and a host thread may still be inside Run. Those overrides
    // are gone once this part of the object has been destroyed.
    ~FakeHost() override {
        // The branch not taken is dropped at compile time, so a client needs no ReleaseServer and
        // a server no ReleaseClient.
        if constexpr (std::is_base_of_v<CKvClient, Host>) {
            this->ReleaseClient();
        } else {
            this->ReleaseServer();
        }
    }

    // The cast holds because CreateProvider below makes nothing but FakeProvider. The result is
    // null before Init and after a release.
    FakeProvider* Provider() { return static_cast<FakeProvider*>(this->m_NetProvider); }
    CKvNetListener* Listener() {
        return this->m_NetProvider != nullptr ? this->m_NetProvider->GetListener() : nullptr;
    }
    bool ThreadHeld() const override { return this->HasHostThread(); }
    int RunsFinished() const override { return m_RunsFinished; }
    int NetType() const { return this->m_NetType; }
    int Init() const { return this->m_Init; }
    int StopFlag() const { return this->m_Stop; }

    // Made with the host rather than the provider, so it can be read before Init. A test that
    // keeps a second pointer can also read it after the host is gone.
    std::shared_ptr<ProviderRecord> m_Record = std::make_shared<ProviderRecord>();
    // Copied into the double when it is created, so it must be set before Init. Later changes have
    // to go through Provider()->m_Results.
    ProviderResults m_NextResults;
    int m_Creates = 0;
    // These counters are atomic because Run changes them on the host's thread while the test reads
    // them on its own.
    std::atomic<int> m_RunsStarted{0};
    std::atomic<int> m_RunsFinished{0};
    std::atomic<int> m_StopSeenByRun{0};

protected:
    // Counts failed tries too. With failedAllocations at 3, calls one to three return null and the
    // fourth returns a double.
    CKvNetProvider* CreateProvider(int) override {
        ++m_Creates;
        if (m_Creates <= m_FailedAllocations) {
            return nullptr;
        }
        return new FakeProvider(m_Record, m_NextResults, this);
    }
    // Returns only after the host has set m_Stop. A host that waits for its thread without setting
    // the flag first would hang here.
    int Run(int) override {
        ++m_RunsStarted;
        while (!this->m_Stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_StopSeenByRun = 1;
        // Counted last, so a run that shows as finished has also recorded that it saw the stop.
        ++m_RunsFinished;
        return 0;
    }

private:
    int m_FailedAllocations;
};

using TestClient = FakeHost<CKvClient>;
using TestServer = FakeHost<CKvServer>;

class OtherListener : public CKvNetListener {};

// Compares whole texts, so arguments must match as well as the name: "SetNetOption 31" is not
// found in "SetNetOption 5 31".
bool Contains(const std::vector<std::string>& calls, const std::string& call) {
    for (const auto& c : calls) {
        if (c == call) {
            return true;
        }
    }
    return false;
}

// Looks only at how a text begins, so calls of one operation are counted whatever their arguments
// are.
int Count(const std::vector<std::string>& calls, const std::string& prefix) {
    int n = 0;
    for (const auto& c : calls) {
        n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(NetLib, InitIsIdempotentAndUninitClearsTheFlag) {
    // The flag is global and another test may have left it set, so the test begins by clearing it.
    NetLibUninit();
    EXPECT_EQ(0, g_NetLibInit);
    EXPECT_EQ(1, NetLibInit());
    EXPECT_EQ(1, NetLibInit());
    EXPECT_EQ(1, g_NetLibInit);
    // One Uninit clears the flag after two Inits, so the calls are not counted against each other.
    NetLibUninit();
    EXPECT_EQ(0, g_NetLibInit);
    NetLibUninit();  // without a start: nothing to stop
    EXPECT_EQ(0, g_NetLibInit);
    EXPECT_EQ(1L, NetLibGetVer());
}

TEST(NetLib, InitOfAHostStartsTheLibrary) {
    NetLibUninit();
    TestServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    EXPECT_EQ(1, g_NetLibInit);
    // Release never stops the library: only the application does.
    server.ReleaseServer();
    EXPECT_EQ(1, g_NetLibInit);
}

TEST(HostWithoutProvider, UnknownTypeLeavesClientConstructedWithNoProviderResults) {
    TestClient client;
    // A type without a provider is refused before CreateProvider is reached, yet the type itself
    // is stored, as the next checks show.
    EXPECT_EQ(0, client.InitClient(2));
    EXPECT_EQ(0, client.m_Creates);
    EXPECT_EQ(2, client.NetType());
    EXPECT_EQ(0, client.Init());

    EXPECT_EQ(0, client.StartClient());
    EXPECT_EQ(0, client.GetStart());
    // Stopping a host that never started succeeds, while starting one without a provider fails.
    EXPECT_EQ(1, client.StopClient());

    CKvPacket packet(64);
    packet.SetType(9, true);
    packet.Write(123);
    // Kept to show that a send without a provider leaves the packet as it was: no length filled
    // in, the write position not moved, and no further reference on its buffer.
    int writeOffset = packet.GetWriteOffset();
    EXPECT_EQ(-1, client.SendPacket(1, packet, 0, 0));
    EXPECT_EQ(0, packet.GetLength()) << "the packet was not finished";
    EXPECT_EQ(writeOffset, packet.GetWriteOffset());
    EXPECT_EQ(1, packet.GetBuffer()->GetRefCount());

    unsigned char bytes[16] = {};
    EXPECT_EQ(-1, client.Send(1, bytes, 16, 0, 0));
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(64);
    EXPECT_EQ(-1, client.SendBuffer(1, buffer, 0, 0));
    // The failed send took no reference and dropped none, so the caller still has to release the
    // buffer itself.
    EXPECT_EQ(1, buffer->GetRefCount());
    buffer->Release();

    std::string ip = "unchanged";
    unsigned int port = 5;
    // Unusual start values, so that an output written in spite of the failure would be noticed.
    // The id is checked below.
    int id = -7, value = -7;
    CKvNetOption option;
    CKvNetStat stat;
    char host[] = "127.0.0.1";
    EXPECT_EQ(0, client.Disconnect(1, 0));
    EXPECT_EQ(0, client.ConnectServer(host, 80, id, 0));
    EXPECT_EQ(-7, id);
    EXPECT_EQ(0, client.GetPeerIp(1, ip, port));
    EXPECT_EQ(0, client.GetLocalIp(1, ip, port));
    EXPECT_EQ("unchanged", ip);
    EXPECT_EQ(0, client.SetNetOption(option));
    EXPECT_EQ(0, client.SetNetOption(1, option));
    EXPECT_EQ(0, client.GetNetOption(option));
    EXPECT_EQ(0, client.GetNetOption(1, option));
    EXPECT_EQ(0, client.GetNetStat(stat));
    EXPECT_EQ(0, client.GetNetStat(1, stat));
    EXPECT_EQ(0, client.GetBufferRate(1, 0, value));

    OtherListener other;
    // Adding and removing a listener report 1 even when there is no provider to hold it.
    EXPECT_EQ(1, client.AddNetListener(&other));
    EXPECT_EQ(1, client.RemoveNetListener(&other));
    EXPECT_EQ(0, client.ReleaseClient());
}

TEST(HostWithoutProvider, UnknownTypeLeavesServerConstructed) {
    TestServer server;
    EXPECT_EQ(0, server.InitServer(-1));
    EXPECT_EQ(-1, server.NetType());
    EXPECT_EQ(0, server.StartServer(4000));
    EXPECT_EQ(1, server.StopServer());
    EXPECT_EQ(0, server.ReleaseServer());
    // A later Init with a valid type works.
    EXPECT_EQ(1, server.InitServer(NET_TYPE_RUDP));
    EXPECT_EQ(NET_TYPE_RUDP, server.NetType());
}

TEST(HostInit, SecondInitFailsAndKeepsTheFirstProvider) {
    TestServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_RUDP));
    FakeProvider* first = server.Provider();
    EXPECT_EQ(0, server.InitServer(NET_TYPE_TCP));
    EXPECT_EQ(first, server.Provider());
    EXPECT_EQ(NET_TYPE_RUDP, server.NetType());
    EXPECT_EQ(1, server.m_Creates);

    TestClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    EXPECT_EQ(0, client.InitClient(NET_TYPE_TCP));
    EXPECT_EQ(1, client.m_Creates);
}

TEST(HostInit, ClientRetriesAFailedAllocationWithABound) {
    // Three null results are followed by a good one, so Init succeeds on the fourth call and
    // within the client's bound.
    TestClient recovering(3);
    EXPECT_EQ(1, recovering.InitClient(NET_TYPE_TCP));
    EXPECT_EQ(4, recovering.m_Creates);
    EXPECT_EQ(1, recovering.Init());

    // Far more failures than the client is meant to try. The exact count below shows that it gives
    // up at CLIENT_ALLOC_TRIES instead of going on until one succeeds.
    TestClient exhausted(1000);
    EXPECT_EQ(0, exhausted.InitClient(NET_TYPE_TCP));
    EXPECT_EQ(CLIENT_ALLOC_TRIES, exhausted.m_Creates);
    EXPECT_EQ(0, exhausted.Init());
    EXPECT_EQ(0, exhausted.StartClient());
}

TEST(HostInit, ServerAllocatesOnce) {
    // A single failure is enough to fail Init here: the server, unlike the client, does not ask
    // again.
    TestServer server(1);
    EXPECT_EQ(0, server.InitServer(NET_TYPE_TCP));
    EXPECT_EQ(1, server.m_Creates);
    EXPECT_EQ(0, server.Init());
}

TEST(HostListener, HostIsTheListenerUntilReplacedOrRemoved) {
    TestServer server;
    OtherListener other, unrelated;
    EXPECT_EQ(1, server.AddNetListener(&other));  // before Init: no effect
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    // The listener added before Init is not remembered. Init makes the host itself the listener of
    // its new provider.
    EXPECT_EQ(static_cast<CKvNetListener*>(&server), server.Listener());

    EXPECT_EQ(1, server.AddNetListener(&other));
    EXPECT_EQ(&other, server.Listener());
    // unrelated was never added, but other is removed all the same, since the argument is not
    // compared with what is set.
    EXPECT_EQ(1, server.RemoveNetListener(&unrelated));  // clears whatever is set
    EXPECT_EQ(nullptr, server.Listener());
    server.Provider()->NotifyConnected(1, 0);  // dropped, no listener to call
}

TEST(HostStart, ClientStartsProviderOnceWithoutPortAndStopsWithOne) {
    TestClient client;
    client.m_NextResults.stop = 0;  // StopClient does not pass this on
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    // Before any start, StopClient reports 1 without calling the provider.
    EXPECT_EQ(1, client.StopClient());
    EXPECT_EQ(0, Count(client.m_Record->calls, "Stop"));

    EXPECT_EQ(1, client.StartClient());
    EXPECT_EQ(1, client.StartClient());
    EXPECT_EQ(1, client.GetStart());
    // One entry for two calls shows that the second start did not reach the provider. Its value 0
    // is the port a client passes.
    EXPECT_EQ(std::vector<int>{0}, client.m_Record->startPorts);

    EXPECT_EQ(1, client.StopClient());
    EXPECT_EQ(0, client.GetStart());
    EXPECT_EQ(1, client.StopClient());
    EXPECT_EQ(1, Count(client.m_Record->calls, "Stop"));
    EXPECT_EQ(1, client.StopFlag()) << "StopClient sets m_Stop also without a thread";
}

TEST(HostStart, ClientResultIgnoresAFailedProviderStart) {
    TestClient client;
    client.m_NextResults.start = 0;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    // The provider's 0 is dropped and the client counts as started. A server handles the same
    // failure differently, as the failed server starts below show.
    EXPECT_EQ(1, client.StartClient());
    EXPECT_EQ(1, client.GetStart());
}

TEST(HostStart, ServerStartsProviderOnceOnItsPort) {
    TestServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    EXPECT_EQ(1, server.StartServer(4567));
    // Reports success but starts nothing: the new port is ignored and the provider stays on 4567.
    EXPECT_EQ(1, server.StartServer(4568));
    EXPECT_EQ(std::vector<int>{4567}, server.m_Record->startPorts);
    EXPECT_EQ(1, server.GetStart());
}

TEST(HostStart, StopServerReturnsWhatTheProviderReturns) {
    // 7 is neither success nor failure, so it shows that the value is passed on and not reduced to
    // 0 or 1.
    for (int providerResult : {1, 0, 7}) {
        TestServer server;
        server.m_NextResults.stop = providerResult;
        ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
        ASSERT_EQ(1, server.StartServer(4000));
        EXPECT_EQ(providerResult, server.StopServer());
        // The server counts as stopped whatever the provider returned, so the second stop gives 1
        // without another call.
        EXPECT_EQ(0, server.GetStart());
        EXPECT_EQ(1, server.StopServer()) << "not started: the provider is not called";
        EXPECT_EQ(1, Count(server.m_Record->calls, "Stop"));
    }
}

TEST(HostThread, ClientStartsProviderThenThreadAndStopsInReverse) {
    TestClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    client.SetEnableThread(1);
    ASSERT_EQ(1, client.StartClient());
    // Noted inside the provider's Start, when the client has not yet made its thread. The server
    // test below expects the opposite.
    EXPECT_FALSE(client.m_Record->threadHeldAtStart);
    EXPECT_TRUE(client.ThreadHeld());
    EXPECT_EQ(1, client.StopClient());
    // The thread was stopped and waited for before the provider's Stop.
    EXPECT_FALSE(client.m_Record->threadHeldAtStop);
    // 1 means that Run had already returned when the provider was stopped. Merely asking the
    // thread to end would not be enough.
    EXPECT_EQ(1, client.m_Record->runsFinishedAtStop);
    EXPECT_EQ(1, client.m_StopSeenByRun.load());

    // A stopped host starts again with m_Stop cleared for the new thread.
    ASSERT_EQ(1, client.StartClient());
    // The stop above left the flag at 1. Had it stayed so, the new Run would have returned at
    // once.
    EXPECT_EQ(0, client.StopFlag());
    EXPECT_EQ(1, client.StopClient());
    EXPECT_EQ(2, client.m_RunsFinished.load());
}

TEST(HostThread, ServerStartsThreadThenProvider) {
    TestServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    server.SetEnableThread(1);
    ASSERT_EQ(1, server.StartServer(4000));
    // A server's thread is already running when its provider starts, so a provider that fails to
    // start leaves a thread to be cleaned up, as the next test shows.
    EXPECT_TRUE(server.m_Record->threadHeldAtStart);
    EXPECT_EQ(1, server.StopServer());
    EXPECT_FALSE(server.m_Record->threadHeldAtStop);
    EXPECT_EQ(1, server.m_Record->runsFinishedAtStop);
}

TEST(HostThread, FailedServerStartStopsAndWaitsForTheThread) {
    TestServer server;
    server.m_NextResults.start = 0;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    server.SetEnableThread(1);
    // The thread is running by the time the provider fails. StartServer must then set m_Stop and
    // wait for Run to return before it reports 0.
    EXPECT_EQ(0, server.StartServer(4000));
    EXPECT_EQ(0, server.GetStart());
    EXPECT_TRUE(server.m_Record->threadHeldAtStart);
    EXPECT_FALSE(server.ThreadHeld());
    EXPECT_EQ(1, server.m_RunsFinished.load());
    EXPECT_EQ(1, server.m_StopSeenByRun.load());
    // The provider never started, so undoing the start does not include calling its Stop.
    EXPECT_EQ(0, Count(server.m_Record->calls, "Stop"));

    // Changes the existing double, because m_NextResults was read only when Init created it. The
    // same server then starts normally with a second run of the thread.
    server.Provider()->m_Results.start = 1;
    EXPECT_EQ(1, server.StartServer(4000));
    EXPECT_EQ(1, server.StopServer());
    EXPECT_EQ(2, server.m_RunsFinished.load());
}

TEST(HostThread, FailedServerStartWithoutThreadLeavesStopFlag) {
    TestServer server;
    server.m_NextResults.start = 0;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    EXPECT_EQ(0, server.StartServer(4000));
    // With no thread to end, the failed start has no reason to set the flag, so it stays clear.
    EXPECT_EQ(0, server.StopFlag());
    EXPECT_EQ(0, server.m_RunsStarted.load());
}

TEST(HostThread, ThreadStartedBeforeDisablingIsStillWaitedFor) {
    TestServer server;
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    server.SetEnableThread(1);
    ASSERT_EQ(1, server.StartServer(4000));
    // Switched off while the thread runs. StopServer must go by the thread it holds and not by
    // this setting, or Run would go on after the provider has stopped.
    server.SetEnableThread(0);
    EXPECT_EQ(1, server.StopServer());
    EXPECT_FALSE(server.ThreadHeld());
    EXPECT_EQ(1, server.m_RunsFinished.load());

    TestClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    client.SetEnableThread(1);
    ASSERT_EQ(1, client.StartClient());
    client.SetEnableThread(0);
    EXPECT_EQ(1, client.StopClient());
    EXPECT_EQ(1, client.m_RunsFinished.load());
}

TEST(HostRelease, ReleaseStopsAndDestroysTheProviderOnce) {
    TestServer server;
    // Set before Init this time, and the thread still runs, so Init does not clear the setting.
    server.SetEnableThread(1);
    ASSERT_EQ(1, server.InitServer(NET_TYPE_TCP));
    ASSERT_EQ(1, server.StartServer(4000));
    EXPECT_EQ(1, server.ReleaseServer());
    EXPECT_TRUE(server.m_Record->destroyed);
    EXPECT_EQ(1, Count(server.m_Record->calls, "Stop"));
    EXPECT_EQ(0, server.GetStart());
    EXPECT_EQ(0, server.Init());
    EXPECT_EQ(nullptr, server.Provider());
    // The type survives the release, although the provider and the Init and start marks are
    // cleared.
    EXPECT_EQ(NET_TYPE_TCP, server.NetType());
    EXPECT_EQ(1, server.m_RunsFinished.load());
    // With the provider already gone, a second release has nothing to do and returns 0.
    EXPECT_EQ(0, server.ReleaseServer());

    TestClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_RUDP));
    ASSERT_EQ(1, client.StartClient());
    EXPECT_EQ(1, client.ReleaseClient());
    EXPECT_TRUE(client.m_Record->destroyed);
    EXPECT_EQ(1, Count(client.m_Record->calls, "Stop"));
    EXPECT_EQ(0, client.ReleaseClient());
    // Released hosts can be initialised again.
    EXPECT_EQ(1, client.InitClient(NET_TYPE_TCP));
}

TEST(HostRelease, DestroyingAStartedHostStopsAndDestroysItsProvider) {
    CKvClient* client = new TestClient();
    // A second owner of the record, because the client takes its own pointer with it when it is
    // deleted.
    std::shared_ptr<ProviderRecord> record = static_cast<TestClient*>(client)->m_Record;
    ASSERT_EQ(1, client->InitClient(NET_TYPE_TCP));
    ASSERT_EQ(1, client->StartClient());
    delete client;  // through the base, as an application holding a CKvClient* would
    EXPECT_TRUE(record->destroyed);
    EXPECT_EQ(1, Count(record->calls, "Stop"));
}

TEST(HostForwarding, EveryCallReturnsTheProviderResultWithItsArguments) {
    TestClient client;
    ASSERT_EQ(1, client.InitClient(NET_TYPE_TCP));
    auto& calls = client.m_Record->calls;
    std::string ip;
    unsigned int port = 0;
    int id = 0, value = 0;
    CKvNetOption option;
    // 31 appears in the logged text, which proves that the caller's option object reached the
    // provider.
    option.m_MaxPacketSize = 31;
    CKvNetStat stat;
    char host[] = "somewhere";

    EXPECT_EQ(11, client.ConnectServer(host, 8080, id, 1));
    EXPECT_EQ(4242, id);
    EXPECT_TRUE(Contains(calls, "Connect somewhere 8080 1"));
    EXPECT_EQ(12, client.Disconnect(3, 9));
    EXPECT_TRUE(Contains(calls, "Disconnect 3 9"));
    EXPECT_EQ(13, client.GetPeerIp(3, ip, port));
    EXPECT_EQ("10.0.0.1", ip);
    EXPECT_EQ(1111u, port);
    EXPECT_EQ(14, client.GetLocalIp(4, ip, port));
    EXPECT_EQ("10.0.0.2", ip);
    EXPECT_EQ(2222u, port);
    EXPECT_TRUE(Contains(calls, "GetLocalIp 4"));
    EXPECT_EQ(15, client.SetNetOption(5, option));
    EXPECT_TRUE(Contains(calls, "SetNetOption 5 31"));
    // The form without an id logs only the packet size, so a call sent to the wrong overload would
    // leave a different text.
    EXPECT_EQ(16, client.SetNetOption(option));
    EXPECT_TRUE(Contains(calls, "SetNetOption 31"));
    EXPECT_EQ(17, client.GetNetOption(6, option));
    EXPECT_EQ(77, option.m_MaxPacketSize);
    // option still holds 77 from the call above, so 78 can only come from this one.
    EXPECT_EQ(18, client.GetNetOption(option));
    EXPECT_EQ(78, option.m_MaxPacketSize);
    EXPECT_EQ(19, client.GetNetStat(7, stat));
    EXPECT_EQ(99, stat.m_SendBytes);
    EXPECT_EQ(20, client.GetNetStat(stat));
    EXPECT_EQ(98, stat.m_RecvBytes);
    EXPECT_EQ(21, client.GetBufferRate(8, 2, value));
    EXPECT_EQ(5, value);
    EXPECT_TRUE(Contains(calls, "GetBufferRate 8 2"));
}

// Send results: 0 accepted (the provider owns the buffer), -1 refused (the host releases the
// buffer it made), and any other value passed through without a release.
class HostSend : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Has to come before InitClient, which creates the double with a copy of these results.
        m_Client.m_NextResults.send = GetParam();
        ASSERT_EQ(1, m_Client.InitClient(NET_TYPE_TCP));
    }
    // Drops the observer reference the double took on a refused buffer; 1 if it was the last.
    bool ReleaseObserved() {
        CKvBuffer* sent = m_Client.m_Record->sentBuffer;
        // An accepted buffer was already released by the double, so the pointer must not be used
        // any more.
        if (GetParam() == 0) {
            return true;
        }
        // After -1 the host has dropped its reference and only the observer's is left, so this
        // reads 1. After the result 1 the host keeps its hands off, both references remain and it
        // reads 2.
        int before = sent->GetRefCount();
        sent->Release();
        return before == 1;
    }
    TestClient m_Client;
};

TEST_P(HostSend, SendPacketHandsOverAFinishedCopyOfABufferBackedPacket) {
    CKvPacket packet(256);
    packet.SetType(7, true);
    packet.Write(0x01020304);
    EXPECT_EQ(GetParam(), m_Client.SendPacket(9, packet, 3, 2));
    EXPECT_TRUE(Contains(m_Client.m_Record->calls, "SendBuffer 9 3 2"));

    ASSERT_EQ(16, packet.GetLength()) << "EndWrite finished the packet";
    // Four little-endian words of four bytes: the length 16, the type 7, one that the packet adds
    // by itself, and 0x01020304 stored as 4, 3, 2, 1.
    const unsigned char expected[16] = {16, 0, 0, 0, 7, 0, 0, 0, 0xE1, 0xE2, 0x0B, 0, 4, 3, 2, 1};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), 16),
              m_Client.m_Record->sentBytes);
    // The provider gets a different buffer, so what it does with its reference cannot touch the
    // one the packet still uses.
    EXPECT_NE(packet.GetBuffer(), m_Client.m_Record->sentBuffer);
    EXPECT_EQ(1, m_Client.m_Record->sentRefCount);
    EXPECT_EQ(1, m_Client.m_Record->sentIsOwn);
    EXPECT_EQ(1, packet.GetBuffer()->GetRefCount()) << "the packet's own buffer is never given";
    if (GetParam() == -1) {
        EXPECT_TRUE(ReleaseObserved()) << "the refused copy was released by the host";
    } else if (GetParam() != 0) {
        EXPECT_FALSE(ReleaseObserved()) << "only -1 makes the host release";
        // ReleaseObserved dropped one of the two references. This drops the one that the host left
        // alone, so that the copy is freed.
        m_Client.m_Record->sentBuffer->Release();
    }
}

TEST_P(HostSend, SendPacketWrapsTheMemoryOfAMemoryBackedPacket) {
    unsigned char frame[20] = {};
    CKvPacket packet(frame, sizeof(frame));
    packet.SetType(3, true);
    EXPECT_EQ(GetParam(), m_Client.SendPacket(1, packet, 0, 0));
    // No data was written, yet the length is 20 and not that of a bare header: for a packet over
    // given memory the whole view counts.
    EXPECT_EQ(20, frame[0]) << "EndWrite stored the viewed length";
    EXPECT_EQ(0, m_Client.m_Record->sentIsOwn);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 20), m_Client.m_Record->sentBytes);
    if (GetParam() == -1) {
        // The buffer may be read here only because the double keeps a reference when it refuses.
        // The same address proves that the memory was wrapped and not copied.
        EXPECT_EQ(reinterpret_cast<char*>(frame), m_Client.m_Record->sentBuffer->GetData());
        EXPECT_TRUE(ReleaseObserved());
    } else if (GetParam() != 0) {
        EXPECT_FALSE(ReleaseObserved());
        m_Client.m_Record->sentBuffer->Release();
    }
    // Such a packet has no CKvBuffer of its own, before or after the send, so the wrapper the
    // provider saw was made by the host.
    EXPECT_EQ(nullptr, packet.GetBuffer());
}

TEST_P(HostSend, SendWrapsTheCallersBytesWithoutCopying) {
    // A complete frame made by hand, with length 12 and type 5, since Send takes finished bytes
    // and has no packet to finish.
    unsigned char frame[12] = {12, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetParam(), m_Client.Send(2, frame, 12, 1, 4));
    // The log puts the id first, then the reserved value, then the channel, so the last two
    // arguments of Send arrive in the order they were given.
    EXPECT_TRUE(Contains(m_Client.m_Record->calls, "SendBuffer 2 1 4"));
    EXPECT_EQ(0, m_Client.m_Record->sentIsOwn);
    EXPECT_EQ(1, m_Client.m_Record->sentRefCount);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 12), m_Client.m_Record->sentBytes);
    if (GetParam() == -1) {
        EXPECT_EQ(reinterpret_cast<char*>(frame), m_Client.m_Record->sentBuffer->GetData());
        EXPECT_TRUE(ReleaseObserved());
    } else if (GetParam() != 0) {
        EXPECT_FALSE(ReleaseObserved());
        m_Client.m_Record->sentBuffer->Release();
    }
}

TEST_P(HostSend, SendBufferPassesTheCallersBufferAndReleasesNothing) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(32);
    // Gives the buffer a length of 12 without writing anything. The test follows the references
    // and never compares the content.
    buffer->SetWriteOffset(12);
    EXPECT_EQ(GetParam(), m_Client.SendBuffer(5, buffer, 0, 1));
    EXPECT_EQ(buffer, m_Client.m_Record->sentBuffer);
    // Counted during the call: the host adds no reference of its own and passes the caller's
    // single one along.
    EXPECT_EQ(1, m_Client.m_Record->sentRefCount);
    // After an accepted send the double has released the caller's only reference, so the buffer
    // must not be touched.
    if (GetParam() != 0) {
        // Refused: the caller's reference plus the double's observer reference.
        EXPECT_EQ(2, buffer->GetRefCount());
        buffer->Release();
        buffer->Release();
    }
}

// Runs each HostSend test three times. The value 1 stands for results that are neither accepted
// nor refused, where the host must not release anything.
INSTANTIATE_TEST_SUITE_P(Results, HostSend, ::testing::Values(0, -1, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0    ? std::string("Accepted")
                                    : info.param == -1 ? std::string("Refused")
                                                       : std::string("OtherResult");
                         });
