/*
 * Fills the descriptor table of the process and measures how busy the process is meanwhile. The
 * constructor lowers the limit and opens /dev/null until nothing more can be opened; Release
 * closes those fillers and restores the limit. StartConnectingChild uses the same fillers and
 * saved limit to free only the child's copies, so the parent stays exhausted while connections
 * arrive.
 */
#include "support/exhaustion.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/loopback.h"
#include "support/tcpevents.h"

namespace kvtest {

Activity MeasureActivity(int ms) {
    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const long long start = NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    getrusage(RUSAGE_SELF, &after);
    // The sleep may overrun, so the rates use the measured time: 300 switches in 1500 ms give 200
    // per second, and 150 ms of CPU time give a share of 0.1.
    const double seconds = (NowMs() - start) / 1000.0;
    const auto micros = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec +
               u.ru_stime.tv_usec;
    };
    const double switches = static_cast<double>((after.ru_nvcsw + after.ru_nivcsw) -
                                                (before.ru_nvcsw + before.ru_nivcsw));
    return {switches / seconds, (micros(after) - micros(before)) / 1e6 / seconds};
}

DescriptorExhaustion::DescriptorExhaustion() {
    getrlimit(RLIMIT_NOFILE, &m_Saved);
    rlimit lowered = m_Saved;
    // Only the soft limit changes, so it can be raised again without privileges. With 40
    // descriptors open it becomes 104, which keeps the number of fillers small.
    lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 64);
    setrlimit(RLIMIT_NOFILE, &lowered);
    // Another thread may hold a descriptor for a moment while the filling runs; take the ones
    // that come free until a few rounds find none.
    for (int quiet = 0; quiet < 3;) {
        bool took = false;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0; took = true)
            m_Fillers.push_back(fd);
        quiet = took ? 0 : quiet + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void DescriptorExhaustion::Release() {
    for (int fd : m_Fillers)
        close(fd);
    m_Fillers.clear();
    setrlimit(RLIMIT_NOFILE, &m_Saved);
}

bool DescriptorExhaustion::Exhausted() const {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    // Only the per-process limit counts as exhausted; another failure of open does not.
    return errno == EMFILE;
}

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
            // Non-blocking, so a connection left pending does not delay the next one. The
            // descriptors are kept open on purpose.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd >= 0)
                connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            usleep(20000);
        }
        // Exiting would close the connections, so the child stays until a signal ends it.
        for (;;)
            pause();
    }
    return child;
}

}  // namespace kvtest
