// kvnet serve: an echo or sink server that prints its events and, on request, a statistics
// table of its connections every few seconds.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <kvnetlib/kvnetlib.h>

#include "commands.h"
#include "options.h"

// The defaults and limits given here stand again as literals in ServeCommand, and the first line
// quoted at the end is printed there; keep both in step.
const char* const SERVE_HELP =
    "usage: kvnet serve [options]\n"
    "  --transport tcp|rudp   transport (also 1 or 0); default tcp\n"
    "  --port N               port to listen on, 1-65535; 0 picks a free one; default 7000\n"
    "  --bind ADDRESS         local address to listen on, IPv4 or IPv6 (tcp only): :: takes\n"
    "                         both families, ::1 or another IPv6 address IPv6 only; default\n"
    "                         0.0.0.0, every IPv4 address\n"
    "  --mode echo|sink       echo sends every frame back; sink only counts; default echo\n"
    "  --stat SECONDS         print per-connection statistics, addresses and link quality\n"
    "                         (round trip, loss, retransmissions) this often; default never\n"
    "  --duration SECONDS     stop after this long; default: run until SIGINT or SIGTERM\n"
    "  --quiet                do not print a line per frame\n"
    "The first line names the port: \"listening on <transport> port <N> (<mode>)\".\n";

namespace {

// What the tool counts itself: frames and bytes as the listener saw them.
struct Traffic {
    // Kept per connection, from its connect to its disconnect. The byte count is of whole frames,
    // head included, so it is larger than the sum of the payload sizes printed per frame.
    long long frames = 0;
    long long bytes = 0;
};

// Handles the library's events and keeps one Traffic entry per live connection. The handlers and
// the thread that prints statistics share m_Traffic, so both go through m_Lock; the library's own
// calls (Send, GetPeerIp, GetNetStat) are made with the lock released.
class ServeHost : public CKvServer {
public:
    ServeHost(bool echo, bool quiet) : m_Echo(echo), m_Quiet(quiet) {}
    // Releases the server before the members go: the handlers use the lock and the table, and
    // those are destroyed ahead of the base class.
    ~ServeHost() override { ReleaseServer(); }

    void OnConnected(int id, int) override {
        std::string ip;
        unsigned int port = 0;
        // Looked up before the lock is taken. A peer whose address cannot be had is shown as "-"
        // and is still entered in the table.
        std::string peer = GetPeerIp(id, ip, port) == 1 ? EndpointText(ip, port) : "-";
        std::lock_guard<std::mutex> lock(m_Lock);
        // Assigning a fresh entry, rather than only creating one, resets the counts if the id was
        // used before.
        m_Traffic[id] = Traffic();
        std::printf("connected     id %d  peer %s\n", id, peer.c_str());
    }
    void OnDisconnect(int id, int) override {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Copied because the entry is erased before the line is printed. For an id that has no
        // entry the lookup creates one with zeros, so the line is still printed.
        Traffic traffic = m_Traffic[id];
        m_Traffic.erase(id);
        std::printf("disconnected  id %d  after %lld frames, %lld bytes\n", id, traffic.frames,
                    traffic.bytes);
    }
    void OnRecvice(int id, unsigned char* data, int length, int) override {
        CKvPacket frame(data, length);  // a view: nothing is copied
        // The echo goes out before the lock is taken, so a slow send does not hold up the other
        // handlers or the statistics. Send returns 0 on success; in sink mode && stops before the
        // call and `refused` stays 0.
        int refused = m_Echo && Send(id, data, length, 0, 0) != 0;
        std::lock_guard<std::mutex> lock(m_Lock);
        Traffic& traffic = m_Traffic[id];
        // Counts what was received, so a frame whose echo was refused is included too.
        ++traffic.frames;
        traffic.bytes += length;
        if (!m_Quiet) {
            // `length` includes the head; without the clamp a frame shorter than the head would
            // show a negative payload.
            int payload = std::max(0, length - PACKET_HEAD_SIZE);  // none in a frame cut short
            std::printf("frame         id %d  length %d  type %d  subtype %d  payload %d: %s\n", id,
                        length, frame.GetType(), frame.GetSubType(), payload,
                        payload > 0 ? Hex(data + PACKET_HEAD_SIZE, payload, 32).c_str() : "");
        }
        // Outside the test of m_Quiet: --quiet drops the line per frame but not the news that an
        // echo did not go out.
        if (refused) {
            std::printf("echo refused  id %d  length %d\n", id, length);
        }
    }

    // Called from the loop in ServeCommand, while the handlers may be running on the library's
    // threads.
    void PrintStatistics() {
        std::map<int, Traffic> traffic;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            // Works on a copy, so the handlers are held up only for the copying and not while the
            // addresses and statistics of each row are fetched and printed. A connection may
            // therefore end before its row is reached.
            traffic = m_Traffic;
        }
        std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%H:%M:%S", std::localtime(&now));
        std::printf("stat %s  %zu connections\n", stamp, traffic.size());
        if (traffic.empty()) {
            return;
        }
        // The widths must match those in PrintConnection, where the last eight columns are split
        // over two buffers and the final printf.
        std::printf("  %-6s %-21s %-21s %8s %10s %8s %10s %9s %9s %9s %8s %7s %7s\n", "id", "peer",
                    "local", "frames in", "bytes in", "pk out", "bytes out", "in B/s", "out B/s",
                    "queued B", "rtt ms", "loss %", "retrans");
        for (const auto& entry : traffic) {
            PrintConnection(entry.first, entry.second);
        }
    }

private:
    // One row, printed with one call so that event lines never cut into it.
    void PrintConnection(int id, const Traffic& traffic) {
        std::string ip;
        unsigned int port = 0;
        // Each lookup can fail by itself if the connection has ended since the table was copied.
        // The row is then printed with dashes, but with its counts from the copy.
        std::string peer = GetPeerIp(id, ip, port) == 1 ? EndpointText(ip, port) : "-";
        std::string local = GetLocalIp(id, ip, port) == 1 ? EndpointText(ip, port) : "-";
        // Holds the text for missing statistics until GetNetStat succeeds and overwrites it. The
        // five columns take 50 characters at their normal widths, and snprintf cuts off anything
        // beyond the buffer.
        char counters[96] = " -  -  -  -  -";
        CKvNetStat stat;
        if (GetNetStat(id, stat) == 1) {
            std::snprintf(counters, sizeof(counters), " %8lld %10lld %9lld %9lld %9lld",
                          static_cast<long long>(stat.m_SendPackets),
                          static_cast<long long>(stat.m_SendBytes),
                          static_cast<long long>(stat.m_RecvSpeed),
                          static_cast<long long>(stat.m_SendSpeed),
                          static_cast<long long>(stat.m_SendBufferSize));
        }
        // Filled separately from the counters, so a connection without quality figures still shows
        // its traffic.
        char link[64] = " -  -  -";
        CKvNetQuality quality;
        if (GetNetQuality(id, quality) == 1) {
            // Microseconds become milliseconds, and a share of 65536 becomes a percentage: 1500
            // shows as 1.5 and 32768 as 50.00. The .0 makes the first division a floating-point
            // one, which keeps the fraction.
            std::snprintf(link, sizeof(link), " %8.1f %7.2f %7lld", quality.m_RoundTripUs / 1000.0,
                          quality.m_LossPer65536 * 100.0 / 65536,
                          static_cast<long long>(quality.m_Retransmits));
        }
        std::printf("  %-6d %-21s %-21s %8lld %10lld%s%s\n", id, peer.c_str(), local.c_str(),
                    traffic.frames, traffic.bytes, counters, link);
    }

    bool m_Echo;
    bool m_Quiet;
    std::mutex m_Lock;  // the traffic table and whole lines of output
    std::map<int, Traffic> m_Traffic;
};

// Listens on `address`; port 0 lets the system choose. The port, or 0 on failure.
int Start(ServeHost& server, const std::string& address, int port) {
    // The port is asked for only after a successful start, since with port 0 the number is not
    // known before. A listening port is not 0, which leaves 0 free to mean failure.
    return server.StartServerAt(address.c_str(), port) == 1 ? server.GetListenPort() : 0;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
    Options options(args, {"transport", "port", "bind", "mode", "stat", "duration", "quiet"},
                    {"quiet"});
    int transport = ParseTransport(options.Text("transport", "tcp"));
    int port = ParsePort(options, 7000);
    const std::string bind = options.Text("bind", "0.0.0.0");
    std::string mode = options.Text("mode", "echo");
    if (mode != "echo" && mode != "sink") {
        throw UsageError{"unknown mode '" + mode + "' (use echo or sink)"};
    }
    // 0, the default here and for --duration, means off: the loop below tests both for it before
    // using them.
    long statSeconds = options.Number("stat", 0, 0, 86400, "--stat");
    long duration = options.Number("duration", 0, 0, 86400 * 365, "--duration");

    // The stop signals are blocked before the library starts its threads, which inherit the
    // mask; this thread takes them in sigtimedwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to stay ahead of InitServer. A library thread started without this mask could be given
    // the signal, and its default action would end the process without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ServeHost server(mode == "echo", options.Has("quiet"));
    if (server.InitServer(transport) != 1) {
        PrintError("serve", "cannot create the transport");
        return 1;
    }
    int listening = Start(server, bind, port);
    if (listening == 0) {
        // These two errors concern the address, so the message names it and gives the library's
        // text; other failures are put down to the port.
        if (NetLibGetLastError() == KvError::BadAddress ||
            NetLibGetLastError() == KvError::FamilyNotSupported) {
            PrintError("serve", "cannot listen on " + bind + " (" +
                                    NetLibErrorText(NetLibGetLastError()) + ")");
            return 1;
        }
        PrintError("serve", port != 0 ? "cannot listen on port " + std::to_string(port) +
                                            " (in use, or not permitted)"
                                      : "cannot find a free port");
        return 1;
    }
    // Prints the port that was really bound, which is the only way for a caller to learn it when
    // --port is 0.
    std::printf("listening on %s port %d (%s)\n", TransportName(transport), listening,
                mode.c_str());

    // Wakes for a stop signal, each statistics interval, and the end of --duration.
    auto started = std::chrono::steady_clock::now();
    auto nextStat = started + std::chrono::seconds(statSeconds);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // Sleeps for a second at most and less when something is due sooner. With --stat 5 and 4.7
        // seconds gone, the wait is cut to the remaining 0.3 seconds.
        auto until = now + std::chrono::seconds(1);
        if (statSeconds != 0 && nextStat < until) {
            until = nextStat;
        }
        if (duration != 0) {
            auto end = started + std::chrono::seconds(duration);
            if (now >= end) {
                break;
            }
            until = std::min(until, end);
        }
        // Split into whole seconds and a remainder because the nanosecond field must stay below
        // one billion: 300000000 ns gives 0 and 300000000, a full second gives 1 and 0.
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        timespec timeout = {static_cast<time_t>(wait / 1000000000),
                            static_cast<long>(wait % 1000000000)};
        // Returns the number of the signal it took, or -1 when the time ran out, in which case the
        // loop goes on to the statistics.
        int received = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (received == SIGINT || received == SIGTERM) {
            break;
        }
        if (statSeconds != 0 && std::chrono::steady_clock::now() >= nextStat) {
            server.PrintStatistics();
            // Advances from the planned time and not from the present, so late wake-ups do not add
            // up: with --stat 5 the tables stay due at 5, 10 and 15 seconds.
            nextStat += std::chrono::seconds(statSeconds);
        }
    }
    // Stops the server while `server` and its table still exist; "stopped" is printed once that
    // call has returned.
    server.StopServer();
    std::printf("stopped\n");
    return 0;
}
