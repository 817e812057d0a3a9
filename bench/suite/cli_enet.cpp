// The reliable-UDP load generator, written directly on ENet; it drives the library's server and
// the direct ENet server alike.
//   --mode pingpong   --peers N, one frame in flight per peer; RTT percentiles, msg/s
//   --mode sink       one peer sending TYPE_SINK frames; the server's counts give the rate
//   --mode idle       --peers N connected peers for the window
//   --mode memory     --peers N idle, then one 1 KiB and one 64 KiB echo on each; MARKs between
#include <enet/enet.h>
#include <unistd.h>

#include "common.h"

using namespace bench;

namespace {

// Holds one load-generating endpoint: a single ENet host carries all the connections, so one
// thread drives them all through `enet_host_service`.
struct Client {
    ENetHost* host = nullptr;
    // The pointers refer to peer slots inside `host` and are valid only while it exists. They
    // stand in the order the connections completed, and a peer that disconnects later keeps its
    // entry, so the size is the number that connected at the start.
    std::vector<ENetPeer*> peers;  // connected ones
};

// Connects up to `count` peers; those not connected within the time limit are reset, so that a
// server with fewer slots is measured with the peers it took.
bool ConnectPeers(Client& c, int port, int count, double limitSec) {
    // A null address makes a client-only host; it gets `count` peer slots, one channel and no
    // bandwidth limits.
    c.host = enet_host_create(nullptr, static_cast<size_t>(count), 1, 0, 0);
    if (!c.host)
        return false;
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    std::vector<ENetPeer*> pending;
    for (int i = 0; i < count; ++i) {
        ENetPeer* p = enet_host_connect(c.host, &address, 1, 0);
        if (p)
            pending.push_back(p);
    }
    double start = NowSec();
    // The target is the number of attempts ENet accepted, not `count`, so a refused
    // `enet_host_connect` does not make the loop wait out the limit. Each service call returns at
    // most one event, hence one connection per pass.
    while (c.peers.size() < pending.size() && NowSec() - start < limitSec) {
        ENetEvent ev;
        if (enet_host_service(c.host, &ev, 5) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT)
            c.peers.push_back(ev.peer);
    }
    // A reset frees the slot at once without telling the server and raises no event, so no late
    // connect can turn up in the measuring loops.
    for (ENetPeer* p : pending)
        if (p->state != ENET_PEER_STATE_CONNECTED)
            enet_peer_reset(p);
    return !c.peers.empty();
}

// ENet copies the bytes into the packet, so callers can send the same `frame` again and again. The
// send only queues; the data goes out when the host is next serviced.
void SendFrame(ENetPeer* peer, const std::vector<char>& frame) {
    enet_peer_send(peer, 0,
                   enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE));
}

// Keeps one echo in flight per peer: each reply closes one round trip and starts the next. Warm-up
// and measurement share the loop, so traffic does not pause when the window opens.
int PingPong(int port, int size, int peerCount, double warm, double duration) {
    Client c;
    if (!ConnectPeers(c, port, peerCount, 3))
        return Emit("ERROR no peer connected"), 1;
    std::vector<char> frame = MakeFrame(size, TYPE_ECHO);
    std::vector<int64_t> sentAt(c.peers.size());
    for (size_t i = 0; i < c.peers.size(); ++i) {
        // The peer's user pointer carries its index rather than an address, so a reply finds its
        // `sentAt` slot without a search.
        c.peers[i]->data = reinterpret_cast<void*>(i);
        sentAt[i] = NowNs();
        SendFrame(c.peers[i], frame);
    }
    std::vector<double> rtts;
    rtts.reserve(1 << 20);
    double start = NowSec(), windowStart = 0, cpuStart = 0;
    bool measuring = false;
    long lost = 0;
    for (;;) {
        ENetEvent ev;
        // The 1 ms wait bounds how long a quiet connection can delay the clock checks below.
        int r = enet_host_service(c.host, &ev, 1);
        int64_t now = NowNs();
        if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
            size_t i = reinterpret_cast<size_t>(ev.peer->data);
            // The length has to be compared before the packet is destroyed, since `ev.packet` is
            // gone afterwards.
            bool whole = ev.packet->dataLength == static_cast<size_t>(size);
            enet_packet_destroy(ev.packet);
            if (!whole)
                return Emit("ERROR bad frame from the server"), 1;
            // Replies during warm-up keep the exchange going but leave no sample. Nanoseconds
            // become microseconds here: 250000 ns is stored as 250.
            if (measuring)
                rtts.push_back(static_cast<double>(now - sentAt[i]) * 1e-3);
            // The same time stamp ends one round trip and begins the next, so the client's own
            // cost of queueing the new frame counts towards the next sample.
            sentAt[i] = now;
            SendFrame(ev.peer, frame);
        } else if (r > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) {
            ++lost;
        }
        // `t` is compared with `start` from `NowSec`, so both clock functions must share one time
        // base.
        double t = static_cast<double>(now) * 1e-9;
        if (!measuring) {
            if (t - start >= warm) {
                measuring = true;
                windowStart = t;
                cpuStart = ProcessCpuSec();
                Emit("WARM");
            }
        } else if (t - windowStart >= duration) {
            break;
        }
    }
    // The loop ends slightly after `duration`, so rates are divided by the time really spent.
    double elapsed = NowSec() - windowStart, cpu = ProcessCpuSec() - cpuStart;
    EmitDone();
    size_t count = rtts.size();
    double p50 = Percentile(rtts, 0.5), p99 = Percentile(rtts, 0.99);
    Emit("RESULT rtt_p50_us=%.2f rtt_p99_us=%.2f msg_per_s=%.0f peers=%zu lost=%ld cli_cpu=%.3f",
         p50, p99, static_cast<double>(count) / elapsed, c.peers.size(), lost, cpu / elapsed);
    return 0;
}

// Floods one peer and takes two snapshots of the server's counters, one after warm-up and one at
// the end; the difference gives the rate.
int Sink(int port, int size, double warm, double duration) {
    Client c;
    if (!ConnectPeers(c, port, 1, 5))
        return Emit("ERROR no peer connected"), 1;
    ENetPeer* peer = c.peers[0];
    std::vector<char> frame = MakeFrame(size, TYPE_SINK);
    std::vector<char> query = MakeFrame(HEAD_SIZE + 4, TYPE_QUERY);
    // Aims at about 64 KiB per refill: size 16 gives 4096 frames, 64 KiB gives one, and anything
    // larger is raised from zero to one.
    int batch = std::max(1, 64 * 1024 / size);
    int64_t frames[2] = {0, 0}, bytes[2] = {0, 0};
    double at[2] = {0, 0}, cpuStart = 0;
    int replies = 0;
    bool queried = false;
    double start = NowSec();
    while (replies < 2) {
        // Top the queue up only when ENet has taken everything, so that it never grows unbounded.
        if (enet_list_empty(&peer->outgoingCommands))
            for (int i = 0; i < batch; ++i)
                SendFrame(peer, frame);
        double now = NowSec();
        // Both deadlines count from `start`: with warm 0.5 and duration 2 the queries go out at
        // about 0.5 s and 2.5 s. `queried` allows one outstanding query at a time. The query
        // shares the reliable, ordered channel with the data, so it arrives behind the frames
        // queued before it.
        if (!queried && now - start >= (replies == 0 ? warm : warm + duration)) {
            SendFrame(peer, query);
            queried = true;
        }
        ENetEvent ev;
        int r = enet_host_service(c.host, &ev, 1);
        if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
            const char* d = reinterpret_cast<const char*>(ev.packet->data);
            // A reply needs two 64-bit counters after the header, frames then bytes; other packets
            // are just dropped.
            if (ev.packet->dataLength >= HEAD_SIZE + 16u && Le32(d + 4) == TYPE_REPLY) {
                frames[replies] = Le64(d + HEAD_SIZE);
                bytes[replies] = Le64(d + HEAD_SIZE + 8);
                // Time is taken at the reply, not the query, so a query stuck behind queued data
                // does not skew the rate.
                at[replies] = NowSec();
                if (replies == 0) {
                    cpuStart = ProcessCpuSec();
                    Emit("WARM");
                }
                ++replies;
                queried = false;
            }
            enet_packet_destroy(ev.packet);
        } else if (r > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) {
            return Emit("ERROR the server dropped the peer"), 1;
        }
        // Allows 30 s beyond the planned run for replies before giving up.
        if (NowSec() - start > warm + duration + 30)
            return Emit("ERROR no reply to the query"), 1;
    }
    double elapsed = at[1] - at[0], cpu = ProcessCpuSec() - cpuStart;
    EmitDone();
    Emit("RESULT frames_per_s=%.0f mib_per_s=%.2f cli_cpu=%.3f",
         static_cast<double>(frames[1] - frames[0]) / elapsed,
         static_cast<double>(bytes[1] - bytes[0]) / elapsed / (1024.0 * 1024.0), cpu / elapsed);
    return 0;
}

int Idle(int port, int peerCount, double warm, double duration) {
    Client c;
    // Zero peers is a valid run: no host is created, and the window passes without connections.
    if (peerCount > 0 && !ConnectPeers(c, port, peerCount, 3))
        return Emit("ERROR no peer connected"), 1;
    // Servicing must go on while idle, because ENet sends its pings and acknowledgements only from
    // there.
    auto serve = [&](double seconds) {
        double until = NowSec() + seconds;
        while (NowSec() < until) {
            ENetEvent ev;
            if (c.host && enet_host_service(c.host, &ev, 10) > 0 &&
                ev.type == ENET_EVENT_TYPE_RECEIVE)
                enet_packet_destroy(ev.packet);
            // Without a host nothing blocks, so this sleep keeps the loop from spinning.
            if (!c.host)
                usleep(10000);
        }
    };
    serve(warm);
    Emit("WARM");
    serve(duration);
    EmitDone();
    Emit("RESULT peers=%zu", c.peers.size());
    return 0;
}

// Services the host for `seconds`, dropping what arrives.
void ServeFor(Client& c, double seconds) {
    double until = NowSec() + seconds;
    while (NowSec() < until) {
        ENetEvent ev;
        if (enet_host_service(c.host, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(ev.packet);
    }
}

// One echo of `size` bytes on every peer, a batch of peers at a time; the peers answered.
int EchoEach(Client& c, int size) {
    // Bounds the data in flight: 100 echoes of 64 KiB are 6.25 MiB each way. With 250 peers the
    // batches are 100, 100 and 50.
    constexpr size_t BATCH = 100;
    std::vector<char> frame = MakeFrame(size, TYPE_ECHO);
    int ok = 0;
    for (size_t first = 0; first < c.peers.size(); first += BATCH) {
        const size_t last = std::min(c.peers.size(), first + BATCH);
        for (size_t i = first; i < last; ++i)
            SendFrame(c.peers[i], frame);
        size_t answered = 0;
        // A peer that lost its connection answers never; the batch does not wait long for it.
        const double until = NowSec() + 5;
        while (answered < last - first && NowSec() < until) {
            ENetEvent ev;
            if (enet_host_service(c.host, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
                // Answers are counted by length, not by peer, so a late 1 KiB echo does not count
                // in the 64 KiB round.
                if (ev.packet->dataLength == frame.size())
                    ++answered;
                enet_packet_destroy(ev.packet);
            }
        }
        ok += static_cast<int>(answered);
    }
    return ok;
}

// Steps through base, idle and echoed states, pausing at each MARK. The base mark comes before the
// host is created, so it includes no connections. The host is not serviced during `WaitForRunner`.
int Memory(int port, int peerCount) {
    Emit("MARK base");
    WaitForRunner();
    Client c;
    if (!ConnectPeers(c, port, peerCount, 60))
        return Emit("ERROR no peer connected"), 1;
    ServeFor(c, 1);
    Emit("MARK idle");
    WaitForRunner();
    int ok1 = EchoEach(c, 1024);
    int ok2 = EchoEach(c, 64 * 1024);
    ServeFor(c, 0.5);
    Emit("MARK echoed");
    WaitForRunner();
    // The lower count of the two rounds is reported: 98 and 95 answers give 95.
    Emit("RESULT conns=%zu conns_ok=%d", c.peers.size(), std::min(ok1, ok2));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    if (enet_initialize() != 0)
        return Emit("ERROR enet_initialize"), 1;
    std::string mode = args.Get("mode", "pingpong");
    int port = static_cast<int>(args.GetInt("port"));
    int size = static_cast<int>(args.GetInt("size", 16));
    int peers = static_cast<int>(args.GetInt("peers", 1));
    double warm = args.GetDouble("warm", 0.5), duration = args.GetDouble("duration", 2);
    // The size is checked for every mode, even idle and memory, which do not use it. Bad arguments
    // exit with 2, failures while running with 1.
    if (!ValidFrameLength(size))
        return Emit("ERROR bad size"), 2;
    if (mode == "pingpong")
        return PingPong(port, size, peers, warm, duration);
    if (mode == "sink")
        return Sink(port, size, warm, duration);
    if (mode == "idle")
        return Idle(port, peers, warm, duration);
    if (mode == "memory")
        return Memory(port, peers);
    Emit("ERROR unknown mode %s", mode.c_str());
    return 2;
}
