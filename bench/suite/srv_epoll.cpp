// Baseline server on plain epoll, level-triggered; reads go into one buffer of the loop, whole
// frames are echoed with one write, and only a partial frame or unsent output is kept per
// connection. `--threads N`: N such loops, each with its own listener on the port
// (SO_REUSEPORT), so the kernel spreads the connections over them; 1 (the default) is one
// loop and one plain listener.
#include <signal.h>
#include <sys/epoll.h>

#include <memory>
#include <thread>
#include <unordered_map>

#include "common.h"
#include "net.h"

using namespace bench;

namespace {

// Size of the read buffer that the connections of one loop share. OnReadable also compares against
// it: a read that returns fewer bytes is taken to have emptied the socket.
constexpr size_t READ_CHUNK = 64 * 1024;

// State of one client, owned by m_Connections and destroyed in Drop. Both vectors are empty while
// the client is idle between whole frames, so such a connection costs little memory.
struct Connection {
    int fd = -1;
    std::vector<char> partial;  // the start of a frame that has not fully arrived
    std::vector<char> out;
    // Bytes at the front of `out` that the socket has already taken. It goes back to 0 only when
    // `out` is emptied, so a partial send moves no memory.
    size_t outOffset = 0;
    // Mirrors whether EPOLLOUT is registered for fd, so that Flush calls epoll_ctl only when that
    // has to change.
    bool watchingOut = false;
};

// One event loop with its own listener, epoll instance and read buffer. Run passes a readable
// socket to OnReadable, which cuts frames with Consume and sends them with Flush; a false result
// from either travels back to Run, the one place that calls Drop. Nothing is locked, because a
// single thread runs each instance.
class EpollServer {
public:
    explicit EpollServer(int listener)
        : m_Listener(listener), m_Epoll(epoll_create1(EPOLL_CLOEXEC)) {
        Watch(listener, EPOLLIN);
    }

    void Run() {
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(m_Epoll, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == m_Listener) {
                    AcceptAll();
                    continue;
                }
                auto it = m_Connections.find(fd);
                if (it == m_Connections.end())
                    continue;
                Connection& c = *it->second;
                bool alive = true;
                // Errors and hang-ups also go through the read path, where read() reports the
                // failure or the end of the stream and so ends the connection.
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    alive = OnReadable(c);
                if (alive && (events[i].events & EPOLLOUT))
                    alive = Flush(c);
                if (!alive)
                    Drop(fd);
            }
        }
    }

private:
    void Watch(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(m_Epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void AcceptAll() {
        for (;;) {
            // The loop ends when accept4 fails, normally because no connection is waiting, so the
            // listener must be non-blocking or the whole loop would stall here.
            int fd = accept4(m_Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            SetNoDelay(fd);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            m_Connections[fd] = std::move(c);
            Watch(fd, EPOLLIN);
        }
    }

    bool OnReadable(Connection& c) {
        for (;;) {
            ssize_t r = read(c.fd, m_Read.data(), m_Read.size());
            if (r == 0)
                return false;
            if (r < 0) {
                // EAGAIN and EINTR only end this round of reading. Polling is level-triggered, so
                // bytes still in the socket are reported again.
                if (errno != EAGAIN && errno != EINTR)
                    return false;
                break;
            }
            if (!Consume(c, m_Read.data(), static_cast<size_t>(r)))
                return false;
            // A short read means the socket was drained, which saves a further read() that would
            // only return EAGAIN.
            if (static_cast<size_t>(r) < m_Read.size())
                break;
        }
        // Flushing after the last chunk lets the frames of several reads leave in one send.
        return Flush(c);
    }

    // Appends every whole frame of the partial bytes and `p` to the output; keeps the rest.
    static bool Consume(Connection& c, const char* p, size_t n) {
        if (!c.partial.empty()) {
            c.partial.insert(c.partial.end(), p, p + n);
            // From here `p` points into c.partial, so that vector must stay untouched until the
            // frames and the rest have been copied out below.
            p = c.partial.data();
            n = c.partial.size();
        }
        size_t offset = 0;
        while (n - offset >= 4) {
            int32_t len = Le32(p + offset);
            // A bad length leaves no way to find the next frame boundary, so the connection ends,
            // and whole frames found earlier in this call are not echoed either.
            if (!ValidFrameLength(len))
                return false;
            if (n - offset < static_cast<size_t>(len))
                break;
            offset += static_cast<size_t>(len);
        }
        // With 35 bytes holding a 20-byte frame and the start of a 30-byte one, offset stops at
        // 20: 20 bytes go to the output and 15 are kept as partial.
        c.out.insert(c.out.end(), p, p + offset);
        std::vector<char> rest(p + offset, p + n);
        c.partial.swap(rest);
        return true;
    }

    bool Flush(Connection& c) {
        while (c.outOffset < c.out.size()) {
            ssize_t r =
                send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    return false;
                break;
            }
            c.outOffset += static_cast<size_t>(r);
        }
        if (c.outOffset == c.out.size()) {
            // Swapping with a temporary releases the memory, which clear() would keep.
            std::vector<char>().swap(c.out);
            c.outOffset = 0;
        }
        bool pending = !c.out.empty();
        // EPOLLOUT is watched only while output is pending; a writable socket would otherwise wake
        // the level-triggered loop on every pass.
        if (pending != c.watchingOut) {
            epoll_event ev{};
            ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
            ev.data.fd = c.fd;
            epoll_ctl(m_Epoll, EPOLL_CTL_MOD, c.fd, &ev);
            c.watchingOut = pending;
        }
        return true;
    }

    void Drop(int fd) {
        epoll_ctl(m_Epoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        // Erasing destroys the Connection that Run still refers to, so it comes last and nothing
        // may use that reference afterwards.
        m_Connections.erase(fd);
    }

    int m_Listener;
    int m_Epoll;
    // One buffer is enough for all connections, since Consume copies what it needs before the next
    // read.
    std::vector<char> m_Read = std::vector<char>(READ_CHUNK);
    std::unordered_map<int, std::unique_ptr<Connection>> m_Connections;
};

}  // namespace

int main(int argc, char** argv) {
    Args args(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    const int threads = static_cast<int>(args.GetInt("threads", 1));
    const int port = static_cast<int>(args.GetInt("port"));
    std::vector<std::unique_ptr<EpollServer>> servers;
    for (int i = 0; i < threads; ++i) {
        // With more than one thread each loop binds a listener of its own to the same port. All of
        // them exist before READY is printed, so a client may connect as soon as it sees that
        // line.
        int listener = ListenOn(port, 1024, threads > 1);
        if (listener < 0) {
            Emit("ERROR cannot listen");
            return 1;
        }
        SetNonBlocking(listener, true);
        servers.push_back(std::make_unique<EpollServer>(listener));
    }
    Emit("READY");
    std::vector<std::thread> loops;
    for (int i = 1; i < threads; ++i)
        loops.emplace_back([&servers, i] { servers[static_cast<size_t>(i)]->Run(); });
    // Loop 0 runs on the main thread and the others on threads 1 and up. Run does not return, so
    // `servers` outlives the threads that refer to it.
    servers[0]->Run();
}
