// Baseline server on plain blocking sockets: one thread per connection, one read for the
// length word, one for the rest, one write per frame, default socket options (as the library's).
#include <signal.h>

#include <atomic>
#include <thread>

#include "common.h"
#include "net.h"

using namespace bench;

// Accepts loopback connections and gives each a detached thread that reads one frame at a time and
// acts on its type word. Echo frames go back unchanged, sink frames are only counted, and a query
// returns the counts. These two counters are shared by all connections, so a query may arrive on a
// different one from the sink frames. A blast request turns the connection into a one-way stream
// until a write fails.
static std::atomic<int64_t> s_sinkFrames{0};
static std::atomic<int64_t> s_sinkBytes{0};

static void Blast(int fd, int size) {
    if (!ValidFrameLength(size))
        return;
    std::vector<char> frame = MakeFrame(size, TYPE_BLASTED);
    while (WriteAll(fd, frame.data(), frame.size())) {
    }
}

static void Serve(int fd) {
    std::vector<char> frame(MAX_FRAME);
    for (;;) {
        if (!ReadAll(fd, frame.data(), 4))
            break;
        int32_t len = Le32(frame.data());
        // The length includes its own four bytes: for a frame of 20, 16 remain to be read after
        // the length word.
        if (!ValidFrameLength(len) || !ReadAll(fd, frame.data() + 4, len - 4))
            break;
        int32_t type = Le32(frame.data() + 4);
        if (type == TYPE_ECHO) {
            if (!WriteAll(fd, frame.data(), len))
                break;
        } else if (type == TYPE_SINK) {
            s_sinkFrames.fetch_add(1, std::memory_order_relaxed);
            s_sinkBytes.fetch_add(len, std::memory_order_relaxed);
        } else if (type == TYPE_QUERY) {
            std::vector<char> reply = MakeReply(s_sinkFrames.load(), s_sinkBytes.load());
            if (!WriteAll(fd, reply.data(), reply.size()))
                break;
        } else if (type == TYPE_BLAST) {
            // The frame size to send follows the head; a request too short to hold it passes 0.
            Blast(fd, len >= HEAD_SIZE + 4 ? Le32(frame.data() + HEAD_SIZE) : 0);
            break;
        }
    }
    close(fd);
}

int main(int argc, char** argv) {
    Args args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    int listener = ListenOn(static_cast<int>(args.GetInt("port")));
    if (listener < 0) {
        Emit("ERROR cannot listen");
        return 1;
    }
    Emit("READY");
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, accept4 fails at once, so a short sleep keeps this loop from
            // spinning until connections close.
            if (errno == EMFILE || errno == ENFILE)
                usleep(1000);
            continue;
        }
        std::thread(Serve, fd).detach();
    }
}
