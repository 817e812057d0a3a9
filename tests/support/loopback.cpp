/*
 * Gives tests loopback sockets whose waits are bounded. An Fd owns one descriptor and moves from
 * ConnectTo or Accept to the caller. The timed receive calls fix a deadline once and wait only for
 * the time left, so a peer that sends slowly cannot stretch them. Listeners store their port and
 * descriptor only after all setup steps have succeeded. ScriptedPeer serves connections on its own
 * thread, and ScopedModuleIni holds a file lock while it controls the ini file beside the program.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace kvtest {

namespace {

sockaddr_in MakeSockaddr(const std::string& address, int port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return sa;
}

// 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        // A hang-up or a socket error also counts as readable; the recv that follows reports it.
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

unsigned Octet(std::minstd_rand& random) {
    // Gives 1 to 250, so neither 0 nor 255 appears in an address.
    return 1 + static_cast<unsigned>(random() % 250);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    for (;;) {
        // Tested before the clock, so the condition runs at least once even with a time-out of 0,
        // and once more after the last sleep.
        if (condition())
            return true;
        if (NowMs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

long long NowMs() {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so deadlines hold.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other)
        Reset(other.Release());
    return *this;
}

int Fd::Release() {
    int fd = m_Fd;
    m_Fd = -1;
    return fd;
}

void Fd::Reset(int fd) {
    if (m_Fd >= 0)
        close(m_Fd);
    m_Fd = fd;
}

int FreePort() {
    // The probe closes on return, which frees the port for the caller but also for other
    // processes.
    LoopbackListener probe(1);
    return probe.Port();
}

ReservedPort::ReservedPort(Kind kind) {
    // No SO_REUSEADDR: with it, another socket could bind the same port beside this one.
    Fd fd(socket(AF_INET, (kind == UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
    sockaddr_in sa = MakeSockaddr("127.0.0.1", 0);
    socklen_t len = sizeof(sa);
    if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
    m_Port = ntohs(sa.sin_port);
    // The socket stays bound but never listens, so the port remains taken and a TCP connection to
    // it is refused.
    m_Fd = std::move(fd);
}

bool SendAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // With MSG_NOSIGNAL a closed peer makes send fail instead of raising SIGPIPE, which would
        // end the test process. send may take only a part: of 10 bytes it may accept 4, and the
        // loop goes on with 6.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SendAll(int fd, const std::string& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

// False on time-out, close or error; bytes that came before that are already in `data`. A length
// of 0 succeeds at once.
bool RecvExact(int fd, void* data, size_t length, int timeoutMs) {
    char* p = static_cast<char*>(data);
    const long long deadline = NowMs() + timeoutMs;
    while (length > 0) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0 || WaitReadable(fd, left) != 1)
            return false;
        ssize_t n = recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Returns what has arrived when the peer closes, an error occurs or time runs out; the caller
// cannot tell these apart from the result.
std::string RecvUntilClosed(int fd, int timeoutMs) {
    std::string got;
    const long long deadline = NowMs() + timeoutMs;
    char chunk[4096];
    for (;;) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0 || WaitReadable(fd, left) != 1)
            return got;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got;
        got.append(chunk, static_cast<size_t>(n));
    }
}

bool WaitPeerClosed(int fd, int timeoutMs) {
    const long long deadline = NowMs() + timeoutMs;
    char chunk[4096];
    for (;;) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0)
            return false;
        int ready = WaitReadable(fd, left);
        if (ready != 1)
            return false;
        // Pending data is read and dropped, because the end of the stream shows only after it. An
        // error such as a reset counts as closed too.
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
    }
}

Fd ConnectTo(const std::string& address, int port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return fd;
    sockaddr_in sa = MakeSockaddr(address, port);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        fd.Reset();
    return fd;
}

LoopbackListener::LoopbackListener(int backlog, const std::string& address, int port)
    : m_Address(address) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return;
    int on = 1;
    // Lets a fixed port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa = MakeSockaddr(address, port);
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return;
    if (listen(fd.Get(), backlog) != 0)
        return;
    socklen_t len = sizeof(sa);
    // With port 0 the kernel chose the port, so the real number is read back.
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
    m_Port = ntohs(sa.sin_port);
    m_Fd = std::move(fd);
}

Fd LoopbackListener::Accept(int timeoutMs) {
    if (!m_Fd.Valid() || WaitReadable(m_Fd.Get(), timeoutMs) != 1)
        return Fd();
    for (;;) {
        int fd = accept4(m_Fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        return Fd(fd);
    }
}

std::unique_ptr<LoopbackListener> ListenOnFixedPort(int port) {
    std::minstd_rand random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(NowMs()));
    for (int attempt = 0; attempt < 64; ++attempt) {
        char address[32];
        std::snprintf(address, sizeof(address), "127.%u.%u.%u", Octet(random), Octet(random),
                      Octet(random));
        auto listener = std::make_unique<LoopbackListener>(64, address, port);
        if (listener->Ok())
            return listener;
    }
    return nullptr;
}

// Linux drops a SYN while the accept queue is full. A backlog of 0 holds one connection;
// fillers are added until one of them stays pending, which proves the queue is full.
FullBacklogListener::FullBacklogListener() : m_Listener(0) {
    if (!m_Listener.Ok())
        return;
    sockaddr_in sa = MakeSockaddr(m_Listener.Address(), m_Listener.Port());
    for (int i = 0; i < 16 && !m_Ok; ++i) {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.Valid())
            return;
        int r = connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        if (r != 0 && errno != EINPROGRESS)
            return;
        pollfd p = {fd.Get(), POLLOUT, 0};
        // A connection that completes becomes writable and takes a place in the queue, so another
        // filler is tried, up to 16. No event within 300 ms means that the SYN got no answer.
        if (poll(&p, 1, 300) == 0)
            m_Ok = true;
        m_Fillers.push_back(std::move(fd));
    }
}

// The listener is passed by reference to the thread, so it must outlive this object.
ScriptedPeer::ScriptedPeer(LoopbackListener& listener, Script script, int connections)
    : m_Thread(&ScriptedPeer::Run, this, std::ref(listener), std::move(script), connections) {}

ScriptedPeer::~ScriptedPeer() {
    // Run looks at the flag between connections, so the destructor waits only for a script in
    // progress or one short Accept. Join alone waits until the wanted number is served or 15
    // seconds have passed.
    m_Stop = true;
    Join();
}

void ScriptedPeer::Join() {
    if (m_Thread.joinable())
        m_Thread.join();
}

void ScriptedPeer::Run(LoopbackListener& listener, Script script, int connections) {
    const long long deadline = NowMs() + 15000;
    while (m_Served < connections && !m_Stop && NowMs() < deadline) {
        // The short time-out lets the loop look at m_Stop and the deadline again soon.
        Fd fd = listener.Accept(50);
        if (!fd.Valid())
            continue;
        // The Fd lives until the end of this round, so the connection closes once the script
        // returns.
        script(fd.Get());
        ++m_Served;
    }
}

long long MsUntilEndedByClose(int fd, const std::function<void()>& close,
                              const std::function<void()>& call) {
    // A second descriptor for the same connection, still usable after `close` has closed the
    // first. If `call` is still blocked after 5 seconds, shutting the connection down through it
    // can end the call, so the join below can finish.
    Fd spare(dup(fd));
    std::atomic<bool> done(false);
    std::atomic<long long> took(-1);
    const long long start = NowMs();
    std::thread caller([&] {
        call();
        took = NowMs() - start;
        done = true;
    });
    // Gives `call` time to block first. The result includes this wait: a call that ends 3 ms after
    // the close gives about 203.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close();
    const bool ended = WaitUntil([&] { return done.load(); }, 5000);
    if (!ended)
        shutdown(spare.Get(), SHUT_RDWR);
    caller.join();
    return ended ? took.load() : -1;
}

// Sends back what it reads until the peer closes, an error occurs or 10 seconds pass without data.
void EchoScript(int fd) {
    char chunk[4096];
    for (;;) {
        if (WaitReadable(fd, 10000) != 1)
            return;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !SendAll(fd, chunk, static_cast<size_t>(n)))
            return;
    }
}

std::string ScopedModuleIni::Directory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminator, so one byte of the buffer was held back for it.
    path[n] = '\0';
    std::string text(path);
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string ScopedModuleIni::Path() {
    return Directory() + "/Zevero.ini";
}

ScopedModuleIni::ScopedModuleIni(const std::string& contents)
    : m_Lock(open((Directory() + "/Zevero.ini.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (m_Lock.Valid()) {
        // Waits until no other process holds the lock, and tries again when a signal interrupts
        // it. The lock is on a file of its own, so removing and writing the ini file does not
        // affect it.
        while (flock(m_Lock.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // A file left from before is removed first, so empty contents mean a run without an ini file.
    std::remove(Path().c_str());
    if (contents.empty())
        return;
    FILE* file = std::fopen(Path().c_str(), "w");
    if (file == nullptr)
        return;
    std::fputs(contents.c_str(), file);
    std::fclose(file);
}

ScopedModuleIni::~ScopedModuleIni() {
    // The destructor body runs before m_Lock is destroyed, so the file is gone before the next
    // holder gets the lock.
    std::remove(Path().c_str());
}

}  // namespace kvtest
