// The TCP provider against plain blocking sockets speaking the same frames, in the same run:
// ping-pong throughput (1 and 100 connections, 64 B and 16 KiB frames), round-trip latency
// (p50, p99), and the CPU a started server with 100 idle connections uses.
//
// Every benchmark runs its baseline and our provider back to back and reports both figures and
// their ratio (ours / baseline; above 1 is better for throughput, below 1 for latency).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvnetlib/kvbuffer.h"
#include "kvnetlib/kvnetlistener.h"
#include "kvnetlib/kvtcpprovider.h"

namespace {

using Clock = std::chrono::steady_clock;
// Length of each throughput run. It is slept through on the main thread while other threads do the
// traffic.
constexpr double RUN_SECONDS = 1.0;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a frame of `size` bytes in total, with a 12-byte head whose first word is that total in
// host byte order. `size` must be at least 12, or the memcpy writes past the string.
std::string MakeFrame(int size) {
    std::string frame(size, 'f');
    const int32_t head[3] = {size, 1, 0};
    std::memcpy(&frame[0], head, sizeof(head));
    return frame;
}

// ---- plain blocking sockets -------------------------------------------------------------

bool SendAll(int fd, const char* data, size_t length) {
    // send() may take only part of the data, so the loop goes on from where it stopped. Any error
    // or a result of 0 counts as failure.
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Blocks until exactly `length` bytes are in. False means an error or that the peer closed first,
// which is how the echo threads learn that a client has finished.
bool RecvAll(int fd, char* data, size_t length) {
    while (length > 0) {
        ssize_t n = recv(fd, data, length, 0);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one frame (length word, then the rest) into `frame`.
bool RecvFrame(int fd, std::string& frame) {
    // The length counts the whole frame, its own 4 bytes included, and must lie between the
    // 12-byte head and 1 MiB. That keeps `length - 4` positive and bounds the resize.
    int32_t length = 0;
    if (!RecvAll(fd, reinterpret_cast<char*>(&length), 4) || length < 12 || length > 1 << 20)
        return false;
    // The caller passes the same string each time, so frames of equal size cause no new
    // allocation.
    frame.resize(length);
    std::memcpy(&frame[0], &length, 4);
    return RecvAll(fd, &frame[4], length - 4);
}

int ListenLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one, and getsockname reads it back for the
    // caller.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd, 128);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Returns a connected blocking socket that the caller closes, or -1.
int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Thread-per-connection echo server of whole frames.
class BlockingEchoServer {
public:
    explicit BlockingEchoServer(int connections) {
        m_Listen = ListenLoopback(m_Port);
        m_Acceptor = std::thread([this, connections] {
            // Accepts exactly the announced number of connections and then ends. Fewer may arrive,
            // in which case the destructor ends the wait.
            for (int i = 0; i < connections; ++i) {
                int fd = accept(m_Listen, nullptr, nullptr);
                if (fd < 0)
                    return;
                // Only the acceptor thread adds workers, and the destructor reads the vector after
                // joining it, so no lock is needed.
                m_Workers.emplace_back([fd] {
                    std::string frame;
                    while (RecvFrame(fd, frame) && SendAll(fd, frame.data(), frame.size())) {
                    }
                    close(fd);
                });
            }
        });
    }
    // The shutdown wakes an acceptor still blocked in accept(). Each worker ends when its client
    // closes, so callers must close their sockets before this object is destroyed, or the joins
    // wait forever.
    ~BlockingEchoServer() {
        shutdown(m_Listen, SHUT_RDWR);
        m_Acceptor.join();
        for (std::thread& worker : m_Workers)
            worker.join();
        close(m_Listen);
    }
    int Port() const { return m_Port; }

private:
    int m_Listen = -1;
    int m_Port = 0;
    std::thread m_Acceptor;
    std::vector<std::thread> m_Workers;
};

// Round trips per second over `connections` blocking client threads.
double BaselinePingPong(int connections, int frameSize) {
    BlockingEchoServer server(connections);
    std::vector<int> fds;
    // The kernel completes these connects through the listen backlog, so they do not depend on the
    // acceptor having run yet.
    for (int i = 0; i < connections; ++i)
        fds.push_back(ConnectLoopback(server.Port()));
    const std::string frame = MakeFrame(frameSize);
    std::atomic<bool> running{true};
    std::atomic<long long> trips{0};
    std::vector<std::thread> clients;
    const Clock::time_point start = Clock::now();
    for (int fd : fds) {
        clients.emplace_back([&, fd] {
            std::string reply;
            long long mine = 0;
            // The flag is tested only between round trips, so a client finishes the trip it has
            // begun and then stops.
            while (running && SendAll(fd, frame.data(), frame.size()) && RecvFrame(fd, reply))
                ++mine;
            // Each thread counts locally and adds its total once, which keeps the shared counter
            // out of the measured loop.
            trips += mine;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(RUN_SECONDS));
    running = false;
    for (std::thread& client : clients)
        client.join();
    // Taken after the joins, because the trips finished after the flag fell are counted too.
    const double elapsed = SecondsSince(start);
    for (int fd : fds)
        close(fd);
    return trips / elapsed;
}

// Times single 64-byte round trips on one connection, in microseconds. If a send or receive fails,
// the result holds only the rounds completed so far.
std::vector<double> BaselineLatencies(int rounds) {
    BlockingEchoServer server(1);
    int fd = ConnectLoopback(server.Port());
    const std::string frame = MakeFrame(64);
    std::string reply;
    std::vector<double> micros;
    micros.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        if (!SendAll(fd, frame.data(), frame.size()) || !RecvFrame(fd, reply))
            break;
        micros.push_back(SecondsSince(start) * 1e6);
    }
    // Must happen before `server` is destroyed at the end of the function, since its worker waits
    // for this close.
    close(fd);
    return micros;
}

// ---- the provider -----------------------------------------------------------------------

int SendCopy(CKvTcpProvider& provider, int id, const char* data, int length) {
    CKvBuffer* buffer = CKvBuffer::CreateBuffer(const_cast<char*>(data), length, 1);
    int result = provider.SendBuffer(id, buffer, 0, 0);
    // After a non-zero result the buffer is still ours and is released here; after 0 that is left
    // to the provider.
    if (result != 0)
        buffer->Release();
    return result;
}

// Server side of the provider runs: returns each received frame on the connection it came from.
// The `connected` count lets a client thread wait until the server has seen its connection.
class EchoListener : public CKvNetListener {
public:
    explicit EchoListener(CKvTcpProvider& provider) : m_Provider(provider) {}
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        SendCopy(m_Provider, id, reinterpret_cast<char*>(data), length);
    }
    void OnConnected(int, int) override { ++connected; }
    std::atomic<int> connected{0};

private:
    CKvTcpProvider& m_Provider;
};

// Sends each reply straight back while `running`, counting round trips.
class PingListener : public CKvNetListener {
public:
    explicit PingListener(CKvTcpProvider& provider) : m_Provider(provider) {}
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        // Counted before the flag is checked, so the last replies after a stop still add to the
        // total; ProviderPingPong therefore reads the total first.
        ++trips;
        if (running)
            SendCopy(m_Provider, id, reinterpret_cast<char*>(data), length);
    }
    std::atomic<bool> running{true};
    std::atomic<long long> trips{0};

private:
    CKvTcpProvider& m_Provider;
};

// A provider server on a loopback port chosen by the system, and a provider client. The server's
// listener is set before it starts, so no connection goes uncounted. Benchmarks attach their own
// listener to `client`, then call Connect.
struct ProviderPair {
    ProviderPair() : serverEvents(server) {
        server.SetListener(&serverEvents);
        // `port` stays 0 if the server does not start.
        if (server.StartAt("127.0.0.1", 0) == 1)
            port = server.GetListenPort();
        client.Start(0);
    }
    ~ProviderPair() {
        // Both providers stop here in the destructor body, while serverEvents still exists. As a
        // later member it is destroyed before `server`, which holds a pointer to it.
        client.Stop();
        server.Stop();
    }
    // Blocking connects, paced so the listening backlog never overflows.
    std::vector<int> Connect(int connections) {
        std::vector<int> ids;
        for (int i = 0; i < connections; ++i) {
            int id = -1;
            if (client.Connect(const_cast<char*>("127.0.0.1"), port, id, 1) == 1)
                ids.push_back(id);
            // Waits for the server to report as many connections as have succeeded; a failed
            // connect adds no id and so is not waited for.
            while (serverEvents.connected.load() < static_cast<int>(ids.size()))
                std::this_thread::yield();
        }
        return ids;
    }

    CKvTcpProvider server;
    CKvTcpProvider client;
    EchoListener serverEvents;
    int port = 0;
};

double ProviderPingPong(int connections, int frameSize) {
    ProviderPair pair;
    PingListener ping(pair.client);
    // Set before connecting and sending, so the first reply already finds its listener.
    pair.client.SetListener(&ping);
    const std::vector<int> ids = pair.Connect(connections);
    const std::string frame = MakeFrame(frameSize);
    const Clock::time_point start = Clock::now();
    // One frame per connection starts the exchange. PingListener then sends each reply back, so
    // about one frame per connection is in flight and the I/O threads keep the traffic going.
    for (int id : ids)
        SendCopy(pair.client, id, frame.data(), static_cast<int>(frame.size()));
    std::this_thread::sleep_for(std::chrono::duration<double>(RUN_SECONDS));
    // The total and the time are taken while traffic still runs, so the pause that follows does
    // not enter the rate.
    const long long trips = ping.trips.load();
    const double elapsed = SecondsSince(start);
    ping.running = false;
    // Gives the frames in flight time to come back before the listener is detached. `ping` is
    // declared after `pair` and so is destroyed first, hence the detaching.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.client.SetListener(nullptr);
    return trips / elapsed;
}

// The application thread sends and waits for the reply that the I/O thread delivers.
class ReplyWaiter : public CKvNetListener {
public:
    void OnRecvice(int, unsigned char*, int, int) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Replies are counted rather than flagged, so one that arrives before WaitFor is called is
        // not lost.
        ++m_Replies;
        m_Changed.notify_one();
    }
    void WaitFor(long long replies) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate is checked before sleeping and after each wake-up, which covers early
        // replies and spurious wake-ups.
        m_Changed.wait(lock, [&] { return m_Replies >= replies; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    long long m_Replies = 0;
};

std::vector<double> ProviderLatencies(int rounds) {
    ProviderPair pair;
    ReplyWaiter waiter;
    pair.client.SetListener(&waiter);
    const std::vector<int> ids = pair.Connect(1);
    const std::string frame = MakeFrame(64);
    std::vector<double> micros;
    micros.reserve(rounds);
    // With no connection the loop does not run and the result is empty, which Percentile turns
    // into 0.
    for (int i = 0; i < rounds && !ids.empty(); ++i) {
        const Clock::time_point start = Clock::now();
        SendCopy(pair.client, ids[0], frame.data(), static_cast<int>(frame.size()));
        // The listener counts over the whole run, so round i waits for a total of i + 1. The time
        // includes waking this thread from the I/O thread.
        waiter.WaitFor(i + 1);
        micros.push_back(SecondsSince(start) * 1e6);
    }
    pair.client.SetListener(nullptr);
    return micros;
}

// The client's I/O thread sends the next ping from its OnRecvice, as an event-driven
// application does; round trips are timed there.
class CallbackPinger : public CKvNetListener {
public:
    CallbackPinger(CKvTcpProvider& provider, int rounds) : m_Provider(provider), m_Rounds(rounds) {
        // Reserving up front keeps reallocation out of the timed rounds.
        micros.reserve(rounds);
    }
    // Frame and start time are set before the first send, because from then on the callback uses
    // them on another thread.
    void Begin(int id) {
        m_Frame = MakeFrame(64);
        m_Sent = Clock::now();
        SendCopy(m_Provider, id, m_Frame.data(), static_cast<int>(m_Frame.size()));
    }
    void OnRecvice(int id, unsigned char*, int, int) override {
        // The sample is taken first, so the bookkeeping and the next send do not count towards
        // this round.
        micros.push_back(SecondsSince(m_Sent) * 1e6);
        if (static_cast<int>(micros.size()) >= m_Rounds) {
            // Set after the last sample is stored and with no further send, so the waiting thread
            // can read `micros` once it sees the flag.
            done = true;
            return;
        }
        m_Sent = Clock::now();
        SendCopy(m_Provider, id, m_Frame.data(), static_cast<int>(m_Frame.size()));
    }
    std::vector<double> micros;
    std::atomic<bool> done{false};

private:
    CKvTcpProvider& m_Provider;
    int m_Rounds;
    std::string m_Frame;
    Clock::time_point m_Sent;
};

std::vector<double> ProviderCallbackLatencies(int rounds) {
    ProviderPair pair;
    CallbackPinger pinger(pair.client, rounds);
    pair.client.SetListener(&pinger);
    const std::vector<int> ids = pair.Connect(1);
    if (ids.empty())
        return {};
    pinger.Begin(ids[0]);
    // Polling every 5 ms leaves the processor to the I/O threads, and the delay does not matter
    // because the rounds are timed in the callback.
    while (!pinger.done)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pair.client.SetListener(nullptr);
    return pinger.micros;
}

// Takes the values by copy because it sorts them. The index is rounded down: for 20000 values,
// 0.99 * 19999 = 19799.01 picks index 19799. An empty input gives 0.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * (values.size() - 1));
    return values[index];
}

// ---- benchmarks -------------------------------------------------------------------------

void BM_PingPongThroughput(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int frameSize = static_cast<int>(state.range(1));
    double baseline = 0, ours = 0;
    for (auto _ : state) {
        // The runs follow one another, never at the same time, so they do not compete for the
        // processor.
        baseline = BaselinePingPong(connections, frameSize);
        ours = ProviderPingPong(connections, frameSize);
    }
    state.counters["base_rt/s"] = baseline;
    state.counters["ours_rt/s"] = ours;
    // Each round trip carries the frame both ways, hence the factor 2: 1000 trips a second at
    // 16384 bytes are 32.768 MB/s.
    state.counters["base_MB/s"] = baseline * frameSize * 2 / 1e6;
    state.counters["ours_MB/s"] = ours * frameSize * 2 / 1e6;
    // A baseline of 0 yields a ratio of 0 instead of a division by zero.
    state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
    std::printf("throughput %d conn %5d B: baseline %.0f rt/s, ours %.0f rt/s, ratio %.2f\n",
                connections, frameSize, baseline, ours, baseline > 0 ? ours / baseline : 0);
}
// The pairs are connection count and frame size. One iteration is enough, since each run already
// lasts RUN_SECONDS, and real time is used because the work happens on other threads.
BENCHMARK(BM_PingPongThroughput)
    ->Args({1, 64})
    ->Args({1, 16384})
    ->Args({100, 64})
    ->Args({100, 16384})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RoundTripLatency(benchmark::State& state) {
    constexpr int ROUNDS = 20000;
    std::vector<double> baseline, ours, callback;
    for (auto _ : state) {
        baseline = BaselineLatencies(ROUNDS);
        ours = ProviderLatencies(ROUNDS);
        // The same exchange as the run above but without waking an application thread, so the gap
        // between the two shows what that hand-over costs.
        callback = ProviderCallbackLatencies(ROUNDS);
    }
    const double b50 = Percentile(baseline, 0.5), b99 = Percentile(baseline, 0.99);
    const double o50 = Percentile(ours, 0.5), o99 = Percentile(ours, 0.99);
    const double c50 = Percentile(callback, 0.5), c99 = Percentile(callback, 0.99);
    state.counters["base_p50_us"] = b50;
    state.counters["base_p99_us"] = b99;
    state.counters["ours_p50_us"] = o50;
    state.counters["ours_p99_us"] = o99;
    state.counters["cb_p50_us"] = c50;
    state.counters["cb_p99_us"] = c99;
    state.counters["p50_ratio"] = b50 > 0 ? o50 / b50 : 0;
    state.counters["cb_p50_ratio"] = b50 > 0 ? c50 / b50 : 0;
    std::printf(
        "latency 64 B: baseline p50 %.1f us p99 %.1f us; ours (app thread waits) p50 %.1f "
        "us p99 %.1f us, ratio %.2f; ours (from the callback) p50 %.1f us p99 %.1f us, "
        "ratio %.2f\n",
        b50, b99, o50, o99, b50 > 0 ? o50 / b50 : 0, c50, c99, b50 > 0 ? c50 / b50 : 0);
}
BENCHMARK(BM_RoundTripLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// User plus system time of all threads in the process, so a difference covers the client ends as
// well as the server.
double ProcessCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of the whole process over two idle seconds: a started provider server with 100 idle
// connections from plain sockets, against the blocking thread-per-connection server.
void BM_IdleServerCpu(benchmark::State& state) {
    constexpr int CONNECTIONS = 100;
    double ours = 0, baseline = 0;
    for (auto _ : state) {
        {
            // The block ends the baseline server before the provider starts, so that its threads
            // do not count in the second measurement.
            BlockingEchoServer plain(CONNECTIONS);
            std::vector<int> fds;
            for (int i = 0; i < CONNECTIONS; ++i)
                fds.push_back(ConnectLoopback(plain.Port()));
            // Lets the work of accepting and starting threads die down before the first reading.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double before = ProcessCpuSeconds();
            const Clock::time_point start = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            // Processor seconds per elapsed second: 0.01 s used over 2 s gives 0.005, reported as
            // 0.5%.
            baseline = (ProcessCpuSeconds() - before) / SecondsSince(start);
            // The sockets close before `plain` is destroyed, which lets its workers leave their
            // reads and be joined.
            for (int fd : fds)
                close(fd);
        }
        {
            ProviderPair pair;  // the client provider stays started with no connection
            std::vector<int> fds;
            for (int i = 0; i < CONNECTIONS; ++i) {
                fds.push_back(ConnectLoopback(pair.port));
                // Waits until the server has reported each connection before opening the next, so
                // the backlog stays short and all of them are established before the measurement.
                while (pair.serverEvents.connected.load() < i + 1)
                    std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const double before = ProcessCpuSeconds();
            const Clock::time_point start = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ours = (ProcessCpuSeconds() - before) / SecondsSince(start);
            for (int fd : fds)
                close(fd);
        }
    }
    state.counters["base_cpu_%"] = baseline * 100;
    state.counters["ours_cpu_%"] = ours * 100;
    std::printf("idle server, %d connections: baseline %.3f%% of a core, ours %.3f%% of a core\n",
                CONNECTIONS, baseline * 100, ours * 100);
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
