// The TCP load generator: the same plain client drives every server implementation, so that
// the figures of one case differ only by the server.
//   --mode pingpong   one connection, one frame in flight, blocking; RTT percentiles
//   --mode echo       --conns N --inflight K, epoll; frames/s
//   --mode sink       blocking framed writes of TYPE_SINK; the server's counts give the rate
//   --mode blast      asks the server to send frames; counts what arrives
//   --mode idle       --conns N idle connections for the window
//   --mode memory     --conns N idle, then one 1 KiB and one 64 KiB echo on each; MARKs between
#include <signal.h>
#include <sys/epoll.h>

#include <thread>

#include "common.h"
#include "net.h"

using namespace bench;

namespace {

// Drives a server over plain sockets in one of six modes and prints the lines that the runner
// reads. main checks the frame size and hands over to one mode function, whose return value
// becomes the exit code. The modes that report rates share a shape: run for the warm seconds,
// print WARM, measure for the duration, then read the elapsed and CPU time before EmitDone, as
// that call blocks until the runner answers. Echo and Blast count frames with FrameCounter, while
// Sink relies on the counts the server returns to Query.
struct Window {
    double warm;
    double duration;
};

// Counts whole frames in a byte stream without keeping the bytes.
class FrameCounter {
public:
    explicit FrameCounter(int expected) : m_Expected(expected) {}
    // The number of frames completed by these bytes, or -1 on a length word that is not expected.
    long Feed(const char* p, size_t n) {
        // The position inside a frame is kept between calls, so a read may split a frame anywhere,
        // even within the length word. With 16 expected, 20 bytes give one frame (4 + 12) and
        // leave the next length word complete with 12 body bytes to come.
        long frames = 0;
        while (n > 0) {
            if (m_BodyLeft > 0) {
                size_t take = std::min(n, m_BodyLeft);
                m_BodyLeft -= take;
                p += take;
                n -= take;
                if (m_BodyLeft == 0)
                    ++frames;
                continue;
            }
            m_Head[m_HeadGot++] = *p++;
            --n;
            if (m_HeadGot == 4) {
                m_HeadGot = 0;
                int32_t len = Le32(m_Head);
                if (len != m_Expected)
                    return -1;
                // The length includes its own 4 bytes. main admits no size below 12, so a body is
                // never empty here; that matters because a frame is counted only in the branch
                // above.
                m_BodyLeft = static_cast<size_t>(len - 4);
            }
        }
        return frames;
    }

private:
    int m_Expected;
    char m_Head[4] = {};
    int m_HeadGot = 0;
    // Non-zero while inside a body; zero means the next byte belongs to a length word.
    size_t m_BodyLeft = 0;
};

bool ReadFrame(int fd, std::vector<char>& frame) {
    frame.resize(4);
    if (!ReadAll(fd, frame.data(), 4))
        return false;
    int32_t len = Le32(frame.data());
    // Checked before the resize, so a bad length word can neither ask for more than 1 MiB nor make
    // len - 4 negative.
    if (!ValidFrameLength(len))
        return false;
    frame.resize(static_cast<size_t>(len));
    // The length word stays at the front, so the vector holds the whole frame and its size equals
    // the length sent.
    return ReadAll(fd, frame.data() + 4, static_cast<size_t>(len - 4));
}

// Opens `count` connections in small batches, each batch answering one echo of `size` bytes
// before the next is opened (0: no echo, a short pause instead), so that a server with a short
// accept backlog is not flooded with handshakes; the connections that answered (all opened
// ones when there is no echo). Stops at the first connect that fails.
std::vector<int> OpenConnections(int port, int count, int size) {
    constexpr int BATCH = 8;
    std::vector<int> fds;
    std::vector<char> request = size > 0 ? MakeFrame(size, TYPE_ECHO) : std::vector<char>();
    std::vector<char> reply;
    while (static_cast<int>(fds.size()) < count) {
        std::vector<int> batch;
        // Counts the open batch as well, so the total never passes count: 20 connections are
        // opened as 8, 8 and 4.
        for (int i = 0; i < BATCH && static_cast<int>(fds.size() + batch.size()) < count; ++i) {
            int fd = ConnectTo(port);
            if (fd < 0)
                break;
            SetNoDelay(fd);
            // Bounds each wait for a reply to 5 seconds. The option stays on the socket, so it
            // also covers the later reads in EchoEach.
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            batch.push_back(fd);
        }
        // A batch cut short by a failed connect is still used; an empty one ends the loop, since
        // no connection could be added.
        if (batch.empty())
            break;
        if (size == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int fd : batch) {
            bool ok = size == 0 || (WriteAll(fd, request.data(), request.size()) &&
                                    ReadFrame(fd, reply) && reply.size() == request.size());
            if (ok)
                fds.push_back(fd);
            else
                close(fd);
        }
    }
    return fds;
}

int PingPong(int port, int size, Window w) {
    int fd = ConnectTo(port);
    if (fd < 0)
        return Emit("ERROR connect failed"), 1;
    SetNoDelay(fd);
    std::vector<char> request = MakeFrame(size, TYPE_ECHO);
    std::vector<char> reply(static_cast<size_t>(size));
    std::vector<double> rtts;
    rtts.reserve(1 << 20);
    double start = NowSec(), windowStart = 0, cpuStart = 0;
    bool measuring = false;
    for (;;) {
        int64_t t0 = NowNs();
        // The length is compared with size before the rest is read, because the reply buffer holds
        // exactly size bytes.
        if (!WriteAll(fd, request.data(), request.size()) || !ReadAll(fd, reply.data(), 4) ||
            Le32(reply.data()) != size || !ReadAll(fd, reply.data() + 4, size - 4))
            return Emit("ERROR exchange failed"), 1;
        int64_t t1 = NowNs();
        double now = static_cast<double>(t1) * 1e-9;
        if (!measuring) {
            // The first trip that ends past the warm-up opens the window but is not recorded
            // itself.
            if (now - start < w.warm)
                continue;
            measuring = true;
            windowStart = now;
            cpuStart = ProcessCpuSec();
            Emit("WARM");
            continue;
        }
        rtts.push_back(static_cast<double>(t1 - t0) * 1e-3);
        if (now - windowStart >= w.duration)
            break;
    }
    double elapsed = NowSec() - windowStart;
    double cpu = ProcessCpuSec() - cpuStart;
    EmitDone();
    size_t count = rtts.size();
    // Percentile sorts the samples in place, so their time order is lost from here on. For 101
    // samples the p99 is index 99 after sorting.
    double p50 = Percentile(rtts, 0.5), p99 = Percentile(rtts, 0.99);
    Emit("RESULT rtt_p50_us=%.2f rtt_p99_us=%.2f rt_per_s=%.0f cli_cpu=%.3f", p50, p99,
         static_cast<double>(count) / elapsed, cpu / elapsed);
    close(fd);
    return 0;
}

// One connection of the echo mode: frames owed to the server and frames counted back.
struct EchoConnection {
    int fd = -1;
    // Replaced in Echo by a counter for the real frame size before any byte is fed.
    FrameCounter counter{0};
    size_t owed = 0;     // bytes still to write
    size_t written = 0;  // bytes written so far, for the position inside the repeating frames
    long received = 0;
    // Mirrors whether EPOLLOUT is registered, so that epoll_ctl is called only when that changes.
    bool watchingOut = false;
};

// Keeps a fixed number of frames in flight on each connection: the first debt is inflight frames,
// and each frame that comes back adds one more to write. The server's pace therefore sets the
// sending rate.
int Echo(int port, int size, int conns, int inflight, Window w) {
    std::vector<char> block;
    for (int i = 0; i < inflight; ++i) {
        std::vector<char> f = MakeFrame(size, TYPE_ECHO);
        block.insert(block.end(), f.begin(), f.end());
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds = OpenConnections(port, conns, size);
    if (static_cast<int>(fds.size()) != conns)
        return Emit("ERROR only %zu of %d connections answered", fds.size(), conns), 1;
    std::vector<EchoConnection> c(static_cast<size_t>(conns));
    for (int i = 0; i < conns; ++i) {
        c[i].fd = fds[i];
        // Switched only now, because the set-up echoes in OpenConnections rely on blocking reads.
        SetNonBlocking(c[i].fd, true);
        c[i].counter = FrameCounter(size);
        c[i].owed = block.size();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.u32 = static_cast<uint32_t>(i);
        c[i].watchingOut = true;
        epoll_ctl(ep, EPOLL_CTL_ADD, c[i].fd, &ev);
    }
    // Writes until the debt is paid or the socket buffer is full. EPOLLOUT stays registered only
    // while bytes are pending, as a level-triggered epoll would otherwise report a writable socket
    // on each wait.
    auto flush = [&](EchoConnection& k, uint32_t index) {
        while (k.owed > 0) {
            // The block is sent as a ring, so a partial write resumes in mid-frame. With 16-byte
            // frames and inflight 4 the block is 64 bytes; after 72 written bytes the next send
            // starts at 8 and takes at most 56.
            size_t pos = k.written % block.size();
            size_t n = std::min(k.owed, block.size() - pos);
            ssize_t r = send(k.fd, block.data() + pos, n, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    return false;
                break;
            }
            k.owed -= static_cast<size_t>(r);
            k.written += static_cast<size_t>(r);
        }
        bool pending = k.owed > 0;
        if (pending != k.watchingOut) {
            epoll_event ev{};
            ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
            ev.data.u32 = index;
            epoll_ctl(ep, EPOLL_CTL_MOD, k.fd, &ev);
            k.watchingOut = pending;
        }
        return true;
    };

    std::vector<char> buffer(256 * 1024);
    epoll_event events[512];
    double start = NowSec(), windowStart = 0, cpuStart = 0;
    int warmedUp = 0;
    long frames = 0;
    long framesAll = conns;  // the set-up echoes too, for figures per frame of the whole run
    bool measuring = false;
    for (;;) {
        // The 100 ms timeout lets the clock checks below run even when no socket has an event.
        int n = epoll_wait(ep, events, 512, 100);
        for (int e = 0; e < n; ++e) {
            uint32_t index = events[e].data.u32;
            EchoConnection& k = c[index];
            // Errors and hang-ups go through read as well, which then reports the cause as 0 or a
            // negative result.
            if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                for (;;) {
                    ssize_t r = read(k.fd, buffer.data(), buffer.size());
                    if (r == 0)
                        return Emit("ERROR server closed connection %u", index), 1;
                    if (r < 0) {
                        if (errno == EAGAIN || errno == EINTR)
                            break;
                        return Emit("ERROR read failed"), 1;
                    }
                    long got = k.counter.Feed(buffer.data(), static_cast<size_t>(r));
                    if (got < 0)
                        return Emit("ERROR bad frame from the server"), 1;
                    // Tested before received grows, so each connection is counted once, at its
                    // first echo in this loop.
                    if (got > 0 && k.received == 0)
                        ++warmedUp;
                    k.received += got;
                    frames += got;
                    framesAll += got;
                    k.owed += static_cast<size_t>(got) * static_cast<size_t>(size);
                    // A short read suggests the socket is drained and saves a read that would end
                    // in EAGAIN. Bytes that arrive later are reported by the next epoll_wait.
                    if (static_cast<size_t>(r) < buffer.size())
                        break;
                }
            }
            // Runs after reading, so the debt just added goes out at once instead of waiting for
            // another event.
            if (!flush(k, index))
                return Emit("ERROR write failed"), 1;
        }
        double now = NowSec();
        if (!measuring) {
            // Applies until the window opens, so warm has to be at most 30 seconds.
            if (now - start > 30)
                return Emit("ERROR only %d of %d connections answered", warmedUp, conns), 1;
            // Waits for every connection as well as the clock, so that the window never starts
            // with some of them still silent.
            if (warmedUp == conns && now - start >= w.warm) {
                measuring = true;
                // Only the window's count restarts; framesAll keeps the warm-up frames.
                frames = 0;
                windowStart = now;
                cpuStart = ProcessCpuSec();
                Emit("WARM");
            }
        } else if (now - windowStart >= w.duration) {
            break;
        }
    }
    double elapsed = NowSec() - windowStart;
    double cpu = ProcessCpuSec() - cpuStart;
    EmitDone();
    double fps = static_cast<double>(frames) / elapsed;
    Emit("RESULT frames_per_s=%.0f mib_per_s=%.2f cli_cpu=%.3f frames_all=%ld", fps,
         fps * size / (1024.0 * 1024.0), cpu / elapsed, framesAll);
    return 0;
}

bool Query(int fd, int64_t& frames, int64_t& bytes) {
    std::vector<char> q = MakeFrame(HEAD_SIZE + 4, TYPE_QUERY);
    std::vector<char> reply;
    // ReadFrame guarantees at least the 12-byte head, so the type can be read before the size is
    // checked. The two counters need 28 bytes in all.
    if (!WriteAll(fd, q.data(), q.size()) || !ReadFrame(fd, reply) ||
        Le32(reply.data() + 4) != TYPE_REPLY || reply.size() < HEAD_SIZE + 16u)
        return false;
    frames = Le64(reply.data() + HEAD_SIZE);
    bytes = Le64(reply.data() + HEAD_SIZE + 8);
    return true;
}

int Sink(int port, int size, Window w) {
    int fd = ConnectTo(port);
    if (fd < 0)
        return Emit("ERROR connect failed"), 1;
    SetNoDelay(fd);
    std::vector<char> block;
    // Packs whole frames until the block reaches 256 KiB, so one write carries many small frames:
    // 16384 of 16 bytes, but a single one of 1 MiB.
    do {
        std::vector<char> f = MakeFrame(size, TYPE_SINK);
        block.insert(block.end(), f.begin(), f.end());
    } while (block.size() < 256 * 1024);
    double start = NowSec();
    while (NowSec() - start < w.warm)
        if (!WriteAll(fd, block.data(), block.size()))
            return Emit("ERROR write failed"), 1;
    int64_t f1, b1, f2, b2;
    // The query follows the warm-up frames on the same connection, so a server that handles frames
    // in order answers once it has counted them. The clock starts after that answer, which keeps
    // their backlog out of the window.
    if (!Query(fd, f1, b1))
        return Emit("ERROR query failed"), 1;
    double t1 = NowSec(), cpu1 = ProcessCpuSec();
    Emit("WARM");
    while (NowSec() - t1 < w.duration)
        if (!WriteAll(fd, block.data(), block.size()))
            return Emit("ERROR write failed"), 1;
    // Asked before the elapsed time is taken, so the time the server needs for frames still queued
    // is counted along with those frames.
    if (!Query(fd, f2, b2))
        return Emit("ERROR query failed"), 1;
    double elapsed = NowSec() - t1, cpu = ProcessCpuSec() - cpu1;
    EmitDone();
    Emit("RESULT frames_per_s=%.0f mib_per_s=%.2f cli_cpu=%.3f",
         static_cast<double>(f2 - f1) / elapsed,
         static_cast<double>(b2 - b1) / elapsed / (1024.0 * 1024.0), cpu / elapsed);
    close(fd);
    return 0;
}

int Blast(int port, int size, Window w) {
    int fd = ConnectTo(port);
    if (fd < 0)
        return Emit("ERROR connect failed"), 1;
    // The payload word carries the wanted frame size. The request needs 4 bytes beyond the head,
    // or MakeFrame would leave that word out.
    std::vector<char> request = MakeFrame(HEAD_SIZE + 4, TYPE_BLAST, size);
    if (!WriteAll(fd, request.data(), request.size()))
        return Emit("ERROR write failed"), 1;
    FrameCounter counter(size);
    std::vector<char> buffer(256 * 1024);
    double start = NowSec(), windowStart = 0, cpuStart = 0;
    long frames = 0;
    bool measuring = false;
    for (;;) {
        ssize_t r = read(fd, buffer.data(), buffer.size());
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            return Emit("ERROR the server stopped sending"), 1;
        }
        long got = counter.Feed(buffer.data(), static_cast<size_t>(r));
        if (got < 0)
            return Emit("ERROR bad frame from the server"), 1;
        frames += got;
        double now = NowSec();
        if (!measuring) {
            if (now - start >= w.warm) {
                measuring = true;
                // The counter itself is not reset, as it may be in the middle of a frame; that
                // frame counts in the window once its end arrives.
                frames = 0;
                windowStart = now;
                cpuStart = ProcessCpuSec();
                Emit("WARM");
            }
        } else if (now - windowStart >= w.duration) {
            break;
        }
    }
    double elapsed = NowSec() - windowStart, cpu = ProcessCpuSec() - cpuStart;
    EmitDone();
    double fps = static_cast<double>(frames) / elapsed;
    Emit("RESULT frames_per_s=%.0f mib_per_s=%.2f cli_cpu=%.3f", fps,
         fps * size / (1024.0 * 1024.0), cpu / elapsed);
    close(fd);
    return 0;
}

// One blocking echo of `size` bytes on each connection; the number that came back whole.
int EchoEach(const std::vector<int>& fds, int size) {
    std::vector<char> request = MakeFrame(size, TYPE_ECHO);
    std::vector<char> reply;
    int ok = 0;
    // One connection at a time, so at most one echo is outstanding. A failed connection is left
    // open and simply not counted.
    for (int fd : fds)
        if (WriteAll(fd, request.data(), request.size()) && ReadFrame(fd, reply) &&
            reply.size() == request.size())
            ++ok;
    return ok;
}

int Idle(int port, int conns, Window w) {
    // One 16-byte echo proves that each connection is served before it falls idle.
    std::vector<int> fds = OpenConnections(port, conns, HEAD_SIZE + 4);
    int ok = static_cast<int>(fds.size());
    if (ok != conns)
        Emit("ERROR only %d of %d connections work", ok, conns);
    std::this_thread::sleep_for(std::chrono::duration<double>(w.warm));
    Emit("WARM");
    std::this_thread::sleep_for(std::chrono::duration<double>(w.duration));
    EmitDone();
    // Carries the number that really answered, which may be lower than the number asked for.
    Emit("RESULT conns=%d", ok);
    for (int fd : fds)
        close(fd);
    return 0;
}

// Moves through three states (no connections, idle ones, used ones) and waits for the runner after
// each MARK, so that the server does not change state while it is being sampled.
int Memory(int port, int conns) {
    Emit("MARK base");
    WaitForRunner();
    // Size 0 skips the echo, so the idle sample shows connections that have not yet carried a
    // frame.
    std::vector<int> fds = OpenConnections(port, conns, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Emit("MARK idle");
    WaitForRunner();
    int ok1 = EchoEach(fds, 1024);
    // The larger echo comes last, so the final sample follows 64 KiB frames on the connections.
    int ok2 = EchoEach(fds, 64 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Emit("MARK echoed");
    WaitForRunner();
    // The lower of the two rounds is reported, so a connection lost in either one shows up.
    Emit("RESULT conns=%zu conns_ok=%d", fds.size(), std::min(ok1, ok2));
    for (int fd : fds)
        close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    // Without this, writing to a connection the server has closed could kill the process instead
    // of returning an error.
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    std::string mode = args.Get("mode", "pingpong");
    int port = static_cast<int>(args.GetInt("port"));
    int size = static_cast<int>(args.GetInt("size", 16));
    int conns = static_cast<int>(args.GetInt("conns", 1));
    Window w{args.GetDouble("warm", 0.5), args.GetDouble("duration", 2)};
    // Applies to every mode. The lower bound matters to MakeFrame, which writes the 12 head bytes
    // without checking the size. Exit code 2 marks bad arguments, 1 a failed run.
    if (!ValidFrameLength(size))
        return Emit("ERROR bad size"), 2;
    if (mode == "pingpong")
        return PingPong(port, size, w);
    if (mode == "echo")
        return Echo(port, size, conns, static_cast<int>(args.GetInt("inflight", 1)), w);
    if (mode == "sink")
        return Sink(port, size, w);
    if (mode == "blast")
        return Blast(port, size, w);
    if (mode == "idle")
        return Idle(port, conns, w);
    if (mode == "memory")
        return Memory(port, conns);
    Emit("ERROR unknown mode %s", mode.c_str());
    return 2;
}
