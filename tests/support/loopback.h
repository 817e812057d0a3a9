// Test helpers for loopback networking: listeners, scripted peers, raw transfers, waits, and
// the configuration file beside the test program. Built on the system's sockets directly, so
// that a test's peer does not share code with what it tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

// Polls `condition` every few milliseconds; true as soon as it holds, false after `timeoutMs`.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// Milliseconds from a monotonic clock, for measuring how long a call took.
long long NowMs();

// Owner of one file descriptor; move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_Fd(fd) {}
    Fd(Fd&& other) noexcept : m_Fd(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return m_Fd; }
    bool Valid() const { return m_Fd >= 0; }
    int Release();
    void Reset(int fd = -1);

private:
    int m_Fd = -1;
};

// A TCP port of 127.0.0.1 that was free a moment ago; another process may take it before it is
// used. Only for what must be given a port before it listens (a third-party server, the tests of
// starting on a given port); library servers start on port 0 and tell the port they got.
int FreePort();

// A port of 127.0.0.1 held by a bound socket that neither listens nor reads, for the object's
// lifetime: a TCP connect to it is refused, a UDP datagram to it gets no answer, and no other
// socket can take the port meanwhile.
class ReservedPort {
public:
    enum Kind { TCP, UDP };
    explicit ReservedPort(Kind kind = TCP);

    bool Ok() const { return m_Fd.Valid(); }
    int Port() const { return m_Port; }

private:
    Fd m_Fd;
    int m_Port = 0;
};

// Blocking transfers on a raw socket. SendAll: false on error. RecvExact: false when the peer
// closed, on error, or when `timeoutMs` passed before all bytes came.
bool SendAll(int fd, const void* data, size_t length);
bool SendAll(int fd, const std::string& bytes);
bool RecvExact(int fd, void* data, size_t length, int timeoutMs = 5000);
// Reads until the peer closes or `timeoutMs` passes; returns what came.
std::string RecvUntilClosed(int fd, int timeoutMs = 5000);
// True when the peer has closed (end of stream or reset) within `timeoutMs`; data is discarded.
bool WaitPeerClosed(int fd, int timeoutMs = 5000);

// A client connection to address:port, blocking; invalid on failure.
Fd ConnectTo(const std::string& address, int port);

// A listening TCP socket on a loopback address (port 0 picks a free one).
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 16, const std::string& address = "127.0.0.1",
                              int port = 0);
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool Ok() const { return m_Fd.Valid(); }
    int Port() const { return m_Port; }
    const std::string& Address() const { return m_Address; }
    int Get() const { return m_Fd.Get(); }
    // Waits at most `timeoutMs` for a connection; invalid on time-out or error.
    Fd Accept(int timeoutMs = 5000);
    void Close() { m_Fd.Reset(); }

private:
    Fd m_Fd;
    std::string m_Address;
    int m_Port = 0;
};

// A listener on a fixed port, on the first free address of 127.0.0.0/8 found, for protocols
// whose port cannot be chosen. Null when no address could be bound.
std::unique_ptr<LoopbackListener> ListenOnFixedPort(int port);

// A listener that never accepts and whose accept queue is full, so further connection
// requests are dropped and a connect to it stays pending.
class FullBacklogListener {
public:
    FullBacklogListener();
    bool Ok() const { return m_Ok; }
    int Port() const { return m_Listener.Port(); }

private:
    LoopbackListener m_Listener;
    std::vector<Fd> m_Fillers;
    bool m_Ok = false;
};

// Runs `script` on each connection `listener` accepts, up to `connections` of them, on a
// thread of its own. The connection is closed after the script returns.
class ScriptedPeer {
public:
    using Script = std::function<void(int fd)>;
    ScriptedPeer(LoopbackListener& listener, Script script, int connections = 1);
    ~ScriptedPeer();  // stops accepting and joins
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    void Join();
    int Served() const { return m_Served.load(); }

private:
    void Run(LoopbackListener& listener, Script script, int connections);

    std::atomic<bool> m_Stop{false};
    std::atomic<int> m_Served{0};
    std::thread m_Thread;
};

// Echoes every byte back until the peer closes.
void EchoScript(int fd);

// Runs `call` on a thread and `close` on this one 200 ms later, while the call waits on `fd`.
// Returns the milliseconds the call took, or -1 when it had not returned 5 s after the close;
// such a call is then released through a duplicate of `fd` kept for the purpose.
long long MsUntilEndedByClose(int fd, const std::function<void()>& close,
                              const std::function<void()>& call);

// Zevero.ini beside the running test program. Every test process of that folder shares the
// file, so the object holds an exclusive lock on a companion lock file for its lifetime:
// tests that use it run one at a time across processes. An empty text writes no file.
class ScopedModuleIni {
public:
    explicit ScopedModuleIni(const std::string& contents);
    ~ScopedModuleIni();
    ScopedModuleIni(const ScopedModuleIni&) = delete;
    ScopedModuleIni& operator=(const ScopedModuleIni&) = delete;

    static std::string Directory();  // the test program's folder
    static std::string Path();       // that folder's Zevero.ini

private:
    Fd m_Lock;
};

}  // namespace kvtest
