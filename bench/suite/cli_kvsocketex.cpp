// The library's side of the blocking-client case: ping-pong with CKvSocketEx packets.
#include <kvnetlib/kvnetlib.h>

#include "common.h"

using namespace bench;

// Sends one echo packet at a time over a blocking CKvSocketEx, waits for the reply and times each
// round trip. Trips that end before the warm-up has passed are dropped, and the first one past it
// only opens the window. Later trips are kept until the duration is over, and the percentiles are
// worked out after the loop so that sorting costs no window time.
int main(int argc, char** argv) {
    Args args(argc, argv);
    int port = static_cast<int>(args.GetInt("port"));
    int size = static_cast<int>(args.GetInt("size", 16));
    double warm = args.GetDouble("warm", 0.5);
    double duration = args.GetDouble("duration", 2);

    CKvSocketEx socket;
    if (!socket.Connect("127.0.0.1", port, 5)) {
        Emit("ERROR connect failed");
        return 1;
    }
    CKvPacket request(size);
    request.SetType(TYPE_ECHO, true);
    std::vector<char> payload = MakeFrame(size, TYPE_ECHO);
    // The size counts the 12-byte head, so the default of 16 leaves 4 payload bytes.
    request.WriteData(reinterpret_cast<unsigned char*>(payload.data() + HEAD_SIZE),
                      size - HEAD_SIZE);
    CKvPacket reply(size);

    std::vector<double> rtts;
    rtts.reserve(1 << 20);
    double start = NowSec();
    double windowStart = 0, cpuStart = 0;
    bool measuring = false;
    for (;;) {
        int64_t t0 = NowNs();
        if (!socket.SendPacket(request) || !socket.RecvPacket(reply)) {
            Emit("ERROR exchange failed");
            return 1;
        }
        int64_t t1 = NowNs();
        double now = static_cast<double>(t1) * 1e-9;
        if (!measuring) {
            if (now - start < warm)
                continue;
            measuring = true;
            windowStart = now;
            cpuStart = ProcessCpuSec();
            Emit("WARM");
            continue;
        }
        rtts.push_back(static_cast<double>(t1 - t0) * 1e-3);
        if (now - windowStart >= duration)
            break;
    }
    // Taken before EmitDone, which blocks until the runner answers.
    double elapsed = NowSec() - windowStart;
    double cpu = ProcessCpuSec() - cpuStart;
    EmitDone();
    size_t count = rtts.size();
    double p50 = Percentile(rtts, 0.5), p99 = Percentile(rtts, 0.99);
    Emit("RESULT rtt_p50_us=%.2f rtt_p99_us=%.2f rt_per_s=%.0f cli_cpu=%.3f", p50, p99,
         static_cast<double>(count) / elapsed, cpu / elapsed);
}
