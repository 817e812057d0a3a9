// Accepting while the process has no descriptor left: clients keep connecting, accept fails
// with EMFILE, and the server must neither spin nor stop accepting for good.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/loadcheck.h"
#include "support/loopback.h"
#include "support/tcpevents.h"

namespace {

using kvtest::Figure;

constexpr int TCP = 1;
constexpr int MEASURE_MS = 2000;

// Wake-ups (context switches) per second and the share of one core the whole process used
// over `ms` milliseconds. Read with getrusage: it needs no descriptor.
struct Activity {
    double wakeupsPerSecond;
    double cpuShare;
};

Activity Measure(int ms) {
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const long long start = kvtest::NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    getrusage(RUSAGE_SELF, &after);
    const double seconds = (kvtest::NowMs() - start) / 1000.0;
    const auto micros = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
    };
    const double switches = static_cast<double>((after.ru_nvcsw + after.ru_nivcsw) -
                                                (before.ru_nvcsw + before.ru_nivcsw));
    return {switches / seconds, (micros(after) - micros(before)) / 1e6 / seconds};
}

// Uses up every descriptor the process may have; they are given back on destruction.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &m_Saved);
        rlimit lowered = m_Saved;
        lowered.rlim_cur = static_cast<rlim_t>(kvtest::OpenDescriptorCount() + 64);
        setrlimit(RLIMIT_NOFILE, &lowered);
        // Another thread may hold a descriptor for a moment while the filling runs; take the
        // ones that come free until a few rounds find none.
        for (int quiet = 0; quiet < 3;) {
            bool took = false;
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; took = true)
                m_Fillers.push_back(fd);
            quiet = took ? 0 : quiet + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~DescriptorExhaustion() { Release(); }
    const std::vector<int>& Fillers() const { return m_Fillers; }
    const rlimit& SavedLimit() const { return m_Saved; }
    void Release() {
        for (int fd : m_Fillers)
            close(fd);
        m_Fillers.clear();
        setrlimit(RLIMIT_NOFILE, &m_Saved);
    }
    bool Exhausted() const {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return false;
        }
        return errno == EMFILE;
    }

private:
    rlimit m_Saved;
    std::vector<int> m_Fillers;
};

// A child process that opens a connection to `port` every 20 ms and keeps them all. It is made
// while the parent is exhausted, so it first gives its copies of the fillers back.
pid_t StartConnectingChild(int port, const DescriptorExhaustion& exhaustion) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const pid_t child = fork();
    if (child == 0) {
        for (int fd : exhaustion.Fillers())
            close(fd);
        setrlimit(RLIMIT_NOFILE, &exhaustion.SavedLimit());
        for (int i = 0; i < 200; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd >= 0)
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            usleep(20000);
        }
        for (;;)
            pause();
    }
    return child;
}

TEST(AcceptExhaustion, NoSpinWhileDescriptorsRunOutAndAcceptingResumesAfter) {
    kvtest::CheckingServer server;
    ASSERT_EQ(1, server.InitServer(TCP));
    ASSERT_EQ(1, server.StartServerAt("127.0.0.1", 0));
    const int port = server.GetListenPort();
    // One connection first, so that the listener callbacks have run once before descriptors
    // run out (the sanitizers' first check of a virtual call needs a descriptor of its own).
    kvtest::Fd warmUp = kvtest::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() == 1; }));
    const Activity idle = Measure(MEASURE_MS / 2);

    Activity exhausted;
    pid_t child = -1;
    int acceptedWhileExhausted = 0;
    {
        DescriptorExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.Exhausted());
        child = StartConnectingChild(port, exhaustion);
        exhausted = Measure(MEASURE_MS * kvtest::SoakFactor());
        acceptedWhileExhausted = server.connected.load() - 1;
    }
    ASSERT_GT(child, 0);
    // A thread blocked in accept has already reserved the descriptor its connection will get,
    // so one connection may still come through; every further one must wait.
    EXPECT_LE(acceptedWhileExhausted, 1) << "accepted without a free descriptor";
    // Descriptors are back: the connections waiting in the backlog are taken.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() >= 6; }, 5000))
        << server.connected.load();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    kvtest::Fd late = kvtest::ConnectTo("127.0.0.1", port);
    const int before = server.connected.load();
    EXPECT_TRUE(kvtest::WaitUntil([&] { return server.connected.load() > before; }, 5000));

    // A level-triggered wait on a backlog that cannot be drained would wake without pause and
    // take a whole core.
    EXPECT_LT(exhausted.cpuShare, 0.25);
    EXPECT_LT(exhausted.wakeupsPerSecond, 2000);
    Figure("accept_emfile",
           "idle_wakeups_per_s=" + std::to_string(idle.wakeupsPerSecond) +
               " idle_cpu_share=" + std::to_string(idle.cpuShare) +
               " exhausted_wakeups_per_s=" + std::to_string(exhausted.wakeupsPerSecond) +
               " exhausted_cpu_share=" + std::to_string(exhausted.cpuShare) +
               " accepted_while_exhausted=" + std::to_string(acceptedWhileExhausted) +
               " accepted_after=" + std::to_string(server.connected.load() - 1));
    server.StopServer();
}

}  // namespace
