// Reliable-UDP provider against the same exchange written directly on ENet, in one run.
//
// PingPong: every connection keeps one frame in flight; the server echoes it from its receive
// event and the client sends the next one from its own. Both sides run one service thread that
// takes one event per enet_host_service(..., 1) call, as a plain ENet program would.
// AppRoundTrip: one frame at a time sent from the benchmark thread, which then waits for the
// echo; on ENet directly that thread services the client host itself.
// AppBulk: 8 MiB of frames sent from the benchmark thread to a plain ENet host that counts them;
// on ENet directly the sending thread services its host after every send.
//
// Idle: a started server alone, and a server with client connections and no traffic; the process
// CPU share while the benchmark thread sleeps, against ENet hosts whose threads call
// enet_host_service(..., 1) in a loop.
//
// After the tables, the ratios provider/ENet are printed for throughput and median latency, and
// those of ENet taking one event per call against ENet draining every queued event. On a busy
// machine single runs differ by 10 to 30 %; for ratios worth quoting run
//   rudp_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
// which compares medians of interleaved repetitions.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "benchmark/benchmark.h"
#include "kvnetlib/kvrudpprovider.h"

namespace {

using Clock = std::chrono::steady_clock;
char LOOPBACK[] = "127.0.0.1";
constexpr int CONNECT_CHANNELS = 128;
constexpr auto SETUP_LIMIT = std::chrono::seconds(10);

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::vector<unsigned char> MakeFrame(int length) {
    std::vector<unsigned char> frame(static_cast<size_t>(length));
    for (int i = 12; i < length; ++i) {
        frame[i] = static_cast<unsigned char>(i);
    }
    const int32_t head[3] = {length, 1, 0};
    std::memcpy(frame.data(), head, sizeof(head));
    return frame;
}

// The client's side of a ping-pong batch, shared by both implementations: a budget of round
// trips, the frames in flight, and one latency sample per completed round trip. Called from
// the client's service thread, except BeginBatch and the first sends.
class PingPongBatch {
public:
    explicit PingPongBatch(int connections) : m_SentAt(static_cast<size_t>(connections)) {}

    void BeginBatch(int roundTrips) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Budget.store(roundTrips);
        m_InFlight.store(0);
        m_Done = false;
    }
    // A ticket allows one more frame on connection `index`; stamps its send time.
    bool TakeTicket(int index) {
        if (m_Budget.fetch_sub(1) <= 0) {
            return false;
        }
        m_InFlight.fetch_add(1);
        m_SentAt[index].store(NowNs());
        return true;
    }
    // Ends the batch early: frames in flight still count when their echo comes.
    void EndBatch() { m_Budget.store(0); }
    int64_t Completed() const { return m_Completed.load(); }
    // An echo arrived on `index`; returns whether the next frame should be sent.
    bool OnEcho(int index) {
        m_Completed.fetch_add(1);
        m_Samples.push_back(NowNs() - m_SentAt[index].load());
        bool again = TakeTicket(index);
        FinishOne();
        return again;
    }
    // For a first send that found no ticket or could not be made.
    void FinishOne() {
        if (m_InFlight.fetch_sub(1) == 1 && m_Budget.load() <= 0) {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Done = true;
            m_Changed.notify_all();
        }
    }
    bool WaitDone() {
        std::unique_lock<std::mutex> lock(m_Lock);
        return m_Changed.wait_for(lock, SETUP_LIMIT, [&] { return m_Done; });
    }
    std::vector<int64_t>& Samples() { return m_Samples; }  // after WaitDone only

private:
    std::vector<std::atomic<int64_t>> m_SentAt;
    std::atomic<int> m_Budget{0};
    std::atomic<int> m_InFlight{0};
    std::atomic<int64_t> m_Completed{0};
    std::vector<int64_t> m_Samples;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Done = false;
};

void ReportLatency(benchmark::State& state, std::vector<int64_t>& samples, int64_t roundTrips) {
    if (samples.empty()) {
        state.SkipWithError("no round trip completed");
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
    state.counters["rt_per_s"] =
        benchmark::Counter(static_cast<double>(roundTrips), benchmark::Counter::kIsRate);
}

// ---- the provider -------------------------------------------------------------------------

class ProviderEcho : public CKvNetListener {
public:
    explicit ProviderEcho(CKvRudpProvider& provider) : m_Provider(provider) {}
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        m_Provider.SendData(id, data, length, 0);
    }

private:
    CKvRudpProvider& m_Provider;
};

class ProviderClient : public CKvNetListener {
public:
    ProviderClient(CKvRudpProvider& provider, int connections, int frameSize)
        : m_Provider(provider), m_Batch(connections), m_Frame(MakeFrame(frameSize)) {}

    void OnConnected(int, int) override { m_Connected.fetch_add(1); }
    void OnRecvice(int id, unsigned char*, int, int) override {
        int index = m_IndexOfId.at(id);
        if (m_Batch.OnEcho(index) && Send(id) != 0) {
            m_Batch.FinishOne();
        }
        if (m_NotifyEcho.load()) {
            {
                std::lock_guard<std::mutex> lock(m_EchoLock);
                m_Echoed = true;
            }
            m_EchoChanged.notify_all();  // after the unlock, so the woken thread does not block
        }
    }

    bool ConnectAll(int port, int connections) {
        for (int i = 0; i < connections; ++i) {
            int id = 0;
            if (m_Provider.Connect(LOOPBACK, port, id, 0) != 1) {
                return false;
            }
            m_Ids.push_back(id);
            m_IndexOfId[id] = i;
        }
        auto deadline = Clock::now() + SETUP_LIMIT;
        while (m_Connected.load() < connections && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_Connected.load() == connections;
    }
    bool RunBatch(int roundTrips) {
        m_Batch.BeginBatch(roundTrips);
        for (size_t i = 0; i < m_Ids.size(); ++i) {
            if (m_Batch.TakeTicket(static_cast<int>(i)) && Send(m_Ids[i]) != 0) {
                m_Batch.FinishOne();
            }
        }
        return m_Batch.WaitDone();
    }
    // Round trips completed in `window`, each connection keeping one frame in flight.
    int64_t RunFor(std::chrono::milliseconds window) {
        const int64_t before = m_Batch.Completed();
        m_Batch.BeginBatch(std::numeric_limits<int>::max());
        for (size_t i = 0; i < m_Ids.size(); ++i) {
            if (m_Batch.TakeTicket(static_cast<int>(i)) && Send(m_Ids[i]) != 0) {
                m_Batch.FinishOne();
            }
        }
        std::this_thread::sleep_for(window);
        const int64_t done = m_Batch.Completed() - before;
        m_Batch.EndBatch();
        m_Batch.WaitDone();  // lets the frames in flight come home, if they do
        return done;
    }
    // One frame from this thread, then wait for its echo.
    bool RoundTripFromThisThread() {
        {
            std::lock_guard<std::mutex> lock(m_EchoLock);
            m_Echoed = false;
        }
        m_NotifyEcho.store(true);
        m_Batch.BeginBatch(1);
        if (!m_Batch.TakeTicket(0) || Send(m_Ids[0]) != 0) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_EchoLock);
        return m_EchoChanged.wait_for(lock, SETUP_LIMIT, [&] { return m_Echoed; });
    }
    PingPongBatch& Batch() { return m_Batch; }

private:
    int Send(int id) {
        return m_Provider.SendData(id, m_Frame.data(), static_cast<int>(m_Frame.size()), 0);
    }

    CKvRudpProvider& m_Provider;
    PingPongBatch m_Batch;
    std::vector<unsigned char> m_Frame;
    std::vector<int> m_Ids;
    std::unordered_map<int, int> m_IndexOfId;  // ids are opaque; filled before the first echo
    std::atomic<int> m_Connected{0};
    std::atomic<bool> m_NotifyEcho{false};
    std::mutex m_EchoLock;
    std::condition_variable m_EchoChanged;
    bool m_Echoed = false;
};

// The listeners come first so that they outlive the providers' service threads.
struct ProviderSetup {
    ProviderEcho echo{server};
    ProviderClient pinger;
    CKvRudpProvider server;
    CKvRudpProvider client;
    int port = 0;  // the server's, once started

    ProviderSetup(int connections, int frameSize) : pinger(client, connections, frameSize) {
        server.SetListener(&echo);
        client.SetListener(&pinger);
    }
    bool Start(int connections) {
        if (server.StartAt("127.0.0.1", 0) == 1) {
            port = server.GetListenPort();
        }
        return port != 0 && client.Start(0) == 1 && pinger.ConnectAll(port, connections);
    }
};

void ProviderPingPong(benchmark::State& state, int frameSize, int connections, int batch) {
    ProviderSetup setup(connections, frameSize);
    if (!setup.Start(connections)) {
        state.SkipWithError("set-up failed");
        return;
    }
    int64_t roundTrips = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!setup.pinger.RunBatch(batch)) {
            state.SkipWithError("batch did not finish");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        roundTrips += batch;
    }
    ReportLatency(state, setup.pinger.Batch().Samples(), roundTrips);
}

void ProviderAppRoundTrip(benchmark::State& state, int frameSize) {
    ProviderSetup setup(1, frameSize);
    if (!setup.Start(1)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<int64_t> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!setup.pinger.RoundTripFromThisThread()) {
            state.SkipWithError("no echo");
            return;
        }
        auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }
    ReportLatency(state, samples, static_cast<int64_t>(samples.size()));
}

// ---- ENet directly ------------------------------------------------------------------------

// An echoing ENet host on its own thread; as a sink it only counts what arrives.
class EnetEchoServer {
public:
    explicit EnetEchoServer(bool drainEvents = false, bool echo = true)
        : m_DrainEvents(drainEvents), m_Echo(echo) {
        ENetAddress address;
        enet_address_set_host_ip(&address, LOOPBACK);
        address.port = 0;
        m_Host = enet_host_create(&address, CKvRudpProvider::RUDP_PEER_COUNT,
                                  ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
        if (m_Host != nullptr) {
            m_Thread = std::thread([this] { Serve(); });
        }
    }
    ~EnetEchoServer() {
        m_Stop.store(true);
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        if (m_Host != nullptr) {
            enet_host_destroy(m_Host);
        }
    }
    int Port() const { return m_Host != nullptr ? m_Host->address.port : 0; }
    bool WaitReceivedNow(int64_t count) const { return m_Received.load() >= count; }
    // Waits until `count` frames have arrived since the start.
    bool WaitReceived(int64_t count) const {
        auto deadline = Clock::now() + SETUP_LIMIT;
        while (m_Received.load() < count) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }

private:
    void Serve() {
        ENetEvent event;
        while (!m_Stop.load()) {
            if (enet_host_service(m_Host, &event, 1) <= 0) {
                continue;
            }
            do {
                Handle(event);
            } while (m_DrainEvents && enet_host_check_events(m_Host, &event) > 0);
        }
    }
    void Handle(ENetEvent& event) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE && !m_Echo) {
            m_Received.fetch_add(1);
            enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            ENetPacket* echo = enet_packet_create(event.packet->data, event.packet->dataLength,
                                                  ENET_PACKET_FLAG_RELIABLE);
            if (enet_peer_send(event.peer, 0, echo) != 0) {
                enet_packet_destroy(echo);
            }
            enet_packet_destroy(event.packet);
        }
    }

    bool m_DrainEvents;
    bool m_Echo;
    ENetHost* m_Host = nullptr;
    std::atomic<int64_t> m_Received{0};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

ENetHost* ConnectEnetClient(int port, int connections) {
    ENetHost* host = enet_host_create(nullptr, CKvRudpProvider::RUDP_PEER_COUNT,
                                      ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT, 0, 0);
    if (host == nullptr) {
        return nullptr;
    }
    ENetAddress address;
    enet_address_set_host_ip(&address, LOOPBACK);
    address.port = static_cast<enet_uint16>(port);
    for (int i = 0; i < connections; ++i) {
        if (enet_host_connect(host, &address, CONNECT_CHANNELS, 0) == nullptr) {
            enet_host_destroy(host);
            return nullptr;
        }
    }
    int connected = 0;
    ENetEvent event;
    auto deadline = Clock::now() + SETUP_LIMIT;
    while (connected < connections && Clock::now() < deadline) {
        if (enet_host_service(host, &event, 1) > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
            ++connected;
        }
    }
    if (connected < connections) {
        enet_host_destroy(host);
        return nullptr;
    }
    return host;
}

bool SendEnetFrame(ENetPeer* peer, const std::vector<unsigned char>& frame) {
    ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer, 0, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    return true;
}

// The client host's service thread; batches are started through a flag it polls each pass,
// since only this thread may touch the host.
class EnetPinger {
public:
    EnetPinger(ENetHost* host, int connections, int frameSize, bool drainEvents)
        : m_DrainEvents(drainEvents),
          m_Host(host),
          m_Connections(connections),
          m_Batch(connections),
          m_Frame(MakeFrame(frameSize)) {
        m_Thread = std::thread([this] { Serve(); });
    }
    ~EnetPinger() {
        m_Stop.store(true);
        m_Thread.join();
        enet_host_destroy(m_Host);
    }
    bool RunBatch(int roundTrips) {
        m_Batch.BeginBatch(roundTrips);
        m_Kick.store(true);
        return m_Batch.WaitDone();
    }
    PingPongBatch& Batch() { return m_Batch; }

private:
    void Serve() {
        ENetEvent event;
        while (!m_Stop.load()) {
            if (m_Kick.exchange(false)) {
                for (int i = 0; i < m_Connections; ++i) {
                    if (m_Batch.TakeTicket(i) && !SendEnetFrame(&m_Host->peers[i], m_Frame)) {
                        m_Batch.FinishOne();
                    }
                }
            }
            if (enet_host_service(m_Host, &event, 1) <= 0) {
                continue;
            }
            do {
                Handle(event);
            } while (m_DrainEvents && enet_host_check_events(m_Host, &event) > 0);
        }
    }
    void Handle(ENetEvent& event) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            int index = static_cast<int>(event.peer - m_Host->peers);
            if (m_Batch.OnEcho(index) && !SendEnetFrame(event.peer, m_Frame)) {
                m_Batch.FinishOne();
            }
            enet_packet_destroy(event.packet);
        }
    }

    bool m_DrainEvents;
    ENetHost* m_Host;
    int m_Connections;
    PingPongBatch m_Batch;
    std::vector<unsigned char> m_Frame;
    std::atomic<bool> m_Kick{false};
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// drainEvents: after each enet_host_service, take every event already queued
// (enet_host_check_events) instead of one per call: shows what one event per pass costs.
void EnetPingPong(benchmark::State& state, int frameSize, int connections, int batch,
                  bool drainEvents) {
    EnetEchoServer server(drainEvents);
    ENetHost* host = server.Port() != 0 ? ConnectEnetClient(server.Port(), connections) : nullptr;
    if (host == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    EnetPinger pinger(host, connections, frameSize, drainEvents);
    int64_t roundTrips = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!pinger.RunBatch(batch)) {
            state.SkipWithError("batch did not finish");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        roundTrips += batch;
    }
    ReportLatency(state, pinger.Batch().Samples(), roundTrips);
}

void EnetAppRoundTrip(benchmark::State& state, int frameSize) {
    EnetEchoServer server;
    ENetHost* host = server.Port() != 0 ? ConnectEnetClient(server.Port(), 1) : nullptr;
    if (host == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<unsigned char> frame = MakeFrame(frameSize);
    std::vector<int64_t> samples;
    ENetEvent event;
    for (auto _ : state) {
        auto start = Clock::now();
        bool echoed = false;
        if (SendEnetFrame(&host->peers[0], frame)) {
            auto deadline = start + SETUP_LIMIT;
            while (!echoed && Clock::now() < deadline) {
                if (enet_host_service(host, &event, 1) > 0 &&
                    event.type == ENET_EVENT_TYPE_RECEIVE) {
                    enet_packet_destroy(event.packet);
                    echoed = true;
                }
            }
        }
        if (!echoed) {
            state.SkipWithError("no echo");
            break;
        }
        auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }
    enet_host_destroy(host);
    ReportLatency(state, samples, static_cast<int64_t>(samples.size()));
}

// ---- one-way bulk from an application thread ----------------------------------------------

// Both senders feed the same kind of sink, a plain ENet host draining every queued event.
void ReportBulk(benchmark::State& state, int frameSize, int64_t frames) {
    state.counters["MiB_per_s"] = benchmark::Counter(
        static_cast<double>(frames) * frameSize / (1024.0 * 1024.0), benchmark::Counter::kIsRate);
    state.counters["rt_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = 1;  // no latency here; keeps the ratio table uniform
}

void ProviderAppBulk(benchmark::State& state, int frameSize, int batch) {
    EnetEchoServer sink(true, false);
    CKvNetListener quiet;
    CKvRudpProvider client;
    client.SetListener(&quiet);
    int id = 0;
    if (sink.Port() == 0 || client.Start(0) != 1 ||
        client.Connect(LOOPBACK, sink.Port(), id, 0) != 1) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<unsigned char> frame = MakeFrame(frameSize);
    auto deadline = Clock::now() + SETUP_LIMIT;
    while (client.SendData(id, frame.data(), frameSize, 0) != 0) {  // refused until connected
        if (Clock::now() >= deadline) {
            state.SkipWithError("no connection");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int64_t sent = 1;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            client.SendData(id, frame.data(), frameSize, 0);
        }
        sent += batch;
        if (!sink.WaitReceived(sent)) {
            state.SkipWithError("frames missing");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ReportBulk(state, frameSize, sent - 1);
}

// The same loop on ENet: the sending thread owns the host, so it services it after each send.
void EnetAppBulk(benchmark::State& state, int frameSize, int batch) {
    EnetEchoServer sink(true, false);
    ENetHost* host = sink.Port() != 0 ? ConnectEnetClient(sink.Port(), 1) : nullptr;
    if (host == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<unsigned char> frame = MakeFrame(frameSize);
    ENetEvent event;
    int64_t sent = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            SendEnetFrame(&host->peers[0], frame);
            enet_host_service(host, &event, 0);
        }
        sent += batch;
        auto deadline = start + SETUP_LIMIT;
        while (!sink.WaitReceivedNow(sent) && Clock::now() < deadline) {
            enet_host_service(host, &event, 1);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    enet_host_destroy(host);
    ReportBulk(state, frameSize, sent);
}

// ---- idle cost ----------------------------------------------------------------------------

constexpr auto IDLE_SETTLE = std::chrono::milliseconds(300);
constexpr auto IDLE_WINDOW = std::chrono::milliseconds(500);

double ProcessCpuSeconds() {
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Sleeps through each iteration and reports the process's CPU time as a share of one core.
void MeasureIdle(benchmark::State& state) {
    std::this_thread::sleep_for(IDLE_SETTLE);  // let connection set-up traffic die down
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        double cpuStart = ProcessCpuSeconds();
        auto start = Clock::now();
        std::this_thread::sleep_for(IDLE_WINDOW);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += ProcessCpuSeconds() - cpuStart;
        wall += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["cpu_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}

void ProviderIdle(benchmark::State& state, int connections) {
    ProviderSetup setup(connections, 64);
    if (connections > 0 ? !setup.Start(connections) : setup.server.Start(0) != 1) {
        state.SkipWithError("set-up failed");
        return;
    }
    MeasureIdle(state);
}

void EnetIdle(benchmark::State& state, int connections) {
    EnetEchoServer server;
    if (server.Port() == 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    if (connections == 0) {
        MeasureIdle(state);
        return;
    }
    ENetHost* host = ConnectEnetClient(server.Port(), connections);
    if (host == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    EnetPinger client(host, connections, 64, false);  // services the idle client host
    MeasureIdle(state);
}

// ---- under a flood of oversized datagrams -------------------------------------------------

// Datagrams larger than ENet's 4096-byte receive buffer, sent from a plain UDP socket to the
// server's port at a fixed rate for as long as the object lives. Each makes one
// enet_host_service call fail; no handshake is needed to send them.
class OversizedFlood {
public:
    OversizedFlood(int port, int perSecond, int bytes)
        : m_Thread([this, port, perSecond, bytes] { Run(port, perSecond, bytes); }) {}
    ~OversizedFlood() {
        m_Stop.store(true);
        m_Thread.join();
    }
    int64_t Sent() const { return m_Sent.load(); }

private:
    void Run(int port, int perSecond, int bytes) {
        int sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<unsigned char> datagram(static_cast<size_t>(bytes), 0x5A);
        const int64_t start = NowNs();
        while (!m_Stop.load()) {
            const int64_t due = (NowNs() - start) / 1000 * perSecond / 1000000;
            while (m_Sent.load() < due && !m_Stop.load()) {
                sendto(sender, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&server), sizeof(server));
                m_Sent.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(sender);
    }

    std::atomic<bool> m_Stop{false};
    std::atomic<int64_t> m_Sent{0};
    std::thread m_Thread;
};

struct FloodShape {
    int perSecond;  // 0: no flood, for the figures without one
    int bytes;
};

std::string FloodName(const FloodShape& flood) {
    return flood.perSecond == 0
               ? std::string("none")
               : std::to_string(flood.perSecond) + "x" + std::to_string(flood.bytes) + "B";
}

// The flood of `shape` on `port`, in full swing; null for no flood.
std::unique_ptr<OversizedFlood> StartFlood(const FloodShape& shape, int port) {
    if (shape.perSecond == 0) {
        return nullptr;
    }
    std::unique_ptr<OversizedFlood> flood(new OversizedFlood(port, shape.perSecond, shape.bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return flood;
}

// Ping-pong of 64-byte frames on one connection for a fixed window while the server's port is
// flooded.
void ProviderFloodPingPong(benchmark::State& state, FloodShape flood) {
    ProviderSetup setup(1, 64);
    if (!setup.Start(1)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::unique_ptr<OversizedFlood> flooding = StartFlood(flood, setup.port);
    int64_t roundTrips = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        roundTrips += setup.pinger.RunFor(std::chrono::seconds(5));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    setup.client.Stop();  // no echo can add a sample while they are read
    ReportLatency(state, setup.pinger.Batch().Samples(), roundTrips);
    state.counters["round_trips"] = static_cast<double>(roundTrips);
}

class ConnectCounter : public CKvNetListener {
public:
    void OnConnected(int, int) override { m_Connected.store(true); }
    bool Connected() const { return m_Connected.load(); }

private:
    std::atomic<bool> m_Connected{false};
};

// A new client provider starts and connects to the flooded server; each iteration is one
// client, from Start to OnConnected.
void ProviderFloodConnect(benchmark::State& state, FloodShape flood) {
    ProviderSetup setup(1, 64);
    if (!setup.Start(0)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::unique_ptr<OversizedFlood> flooding = StartFlood(flood, setup.port);
    std::vector<int64_t> samples;
    for (auto _ : state) {
        ConnectCounter counter;
        CKvRudpProvider client;
        client.SetListener(&counter);
        auto start = Clock::now();
        int id = 0;
        if (client.Start(0) != 1 || client.Connect(LOOPBACK, setup.port, id, 0) != 1) {
            state.SkipWithError("connect failed");
            return;
        }
        auto deadline = start + std::chrono::seconds(60);
        while (!counter.Connected() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto elapsed = Clock::now() - start;
        client.Stop();
        if (!counter.Connected()) {
            state.SkipWithError("no connection within 60 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2] / 1e6;
    state.counters["max_ms"] = samples.back() / 1e6;
}

// ---- registration and ratios --------------------------------------------------------------

// Keeps each pair member's counters (the median when repetitions are asked for) so that the
// pairs can be compared after the tables.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) {
                continue;
            }
            std::string name = run.run_name.function_name;
            if (median || m_Medians.count(name) == 0) {
                m_Counters[name] = run.counters;
            }
            if (median) {
                m_Medians[name] = true;
            }
        }
    }
    void PrintRatios(const std::vector<std::string>& pairs) const {
        std::printf("\n%-28s %14s %14s\n", "provider/ENet", "throughput", "p50 latency");
        for (const std::string& pair : pairs) {
            PrintRatio(pair, pair + "/provider", pair + "/enet");
        }
        std::printf("\n%-28s %14s %14s\n", "ENet one event/drained", "throughput", "p50 latency");
        for (const std::string& pair : pairs) {
            PrintRatio(pair, pair + "/enet", pair + "/enet_drain");
        }
    }
    void PrintIdleRatios(const std::vector<std::string>& pairs) const {
        std::printf("\n%-28s %14s %14s %14s\n", "idle provider/ENet", "provider CPU", "ENet CPU",
                    "ratio");
        for (const std::string& pair : pairs) {
            auto a = m_Counters.find(pair + "/provider");
            auto b = m_Counters.find(pair + "/enet");
            if (a == m_Counters.end() || b == m_Counters.end()) {
                continue;
            }
            double ours = a->second.at("cpu_pct").value;
            double theirs = b->second.at("cpu_pct").value;
            std::printf("%-28s %13.2f%% %13.2f%% %13.2fx\n", pair.c_str(), ours, theirs,
                        theirs > 0 ? ours / theirs : 0.0);
        }
    }

private:
    void PrintRatio(const std::string& label, const std::string& ours,
                    const std::string& theirs) const {
        auto a = m_Counters.find(ours);
        auto b = m_Counters.find(theirs);
        if (a == m_Counters.end() || b == m_Counters.end()) {
            return;
        }
        std::printf("%-28s %13.2fx %13.2fx\n", label.c_str(),
                    a->second.at("rt_per_s").value / b->second.at("rt_per_s").value,
                    a->second.at("p50_us").value / b->second.at("p50_us").value);
    }

    std::map<std::string, benchmark::UserCounters> m_Counters;
    std::map<std::string, bool> m_Medians;
};

}  // namespace

int main(int argc, char** argv) {
    enet_initialize();
    std::vector<std::string> pairs;
    struct Shape {
        int frameSize;
        int connections;
        int batch;
    };
    const Shape shapes[] = {{64, 1, 2000}, {1024, 1, 2000}, {64, 50, 20000}, {1024, 50, 20000}};
    for (const Shape& shape : shapes) {
        std::string pair = "PingPong/" + std::to_string(shape.frameSize) + "B/" +
                           std::to_string(shape.connections) + "conn";
        pairs.push_back(pair);
        benchmark::RegisterBenchmark((pair + "/provider").c_str(), ProviderPingPong,
                                     shape.frameSize, shape.connections, shape.batch)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        for (bool drainEvents : {false, true}) {
            benchmark::RegisterBenchmark((pair + (drainEvents ? "/enet_drain" : "/enet")).c_str(),
                                         EnetPingPong, shape.frameSize, shape.connections,
                                         shape.batch, drainEvents)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (int frameSize : {64, 1024}) {
        std::string pair = "AppRoundTrip/" + std::to_string(frameSize) + "B/1conn";
        pairs.push_back(pair);
        benchmark::RegisterBenchmark((pair + "/provider").c_str(), ProviderAppRoundTrip, frameSize)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((pair + "/enet").c_str(), EnetAppRoundTrip, frameSize)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }

    for (int frameSize : {1024, 16384}) {
        std::string pair = "AppBulk/" + std::to_string(frameSize) + "B/1conn";
        pairs.push_back(pair);
        int batch = 8 * 1024 * 1024 / frameSize;
        benchmark::RegisterBenchmark((pair + "/provider").c_str(), ProviderAppBulk, frameSize,
                                     batch)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((pair + "/enet").c_str(), EnetAppBulk, frameSize, batch)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Not paired: plain ENet drives no loop of ours to stall; these compare the provider with
    // itself without a flood.
    const FloodShape floods[] = {{0, 0}, {2000, 4097}, {10000, 5000}};
    for (const FloodShape& flood : floods) {
        const std::string name = "Flood/" + FloodName(flood);
        benchmark::RegisterBenchmark((name + "/PingPong5s/64B/provider").c_str(),
                                     ProviderFloodPingPong, flood)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/Connect/provider").c_str(), ProviderFloodConnect,
                                     flood)
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
    std::vector<std::string> idlePairs;
    for (int connections : {0, 250}) {
        std::string pair = "Idle/" + std::to_string(connections) + "conn";
        idlePairs.push_back(pair);
        benchmark::RegisterBenchmark((pair + "/provider").c_str(), ProviderIdle, connections)
            ->UseManualTime()
            ->Iterations(4)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((pair + "/enet").c_str(), EnetIdle, connections)
            ->UseManualTime()
            ->Iterations(4)
            ->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(pairs);
    reporter.PrintIdleRatios(idlePairs);
    benchmark::Shutdown();
    enet_deinitialize();
    return 0;
}
