/*
 * Reads a TCP connection's kernel statistics, sorts accept errors, and wraps epoll behind
 * poll-style event flags. A caller opens a set, registers descriptors with the events it wants,
 * waits, and closes the set at the end. Event masks are translated on the way in and back on the
 * way out, and the descriptor stored at registration identifies each entry that a wait returns.
 * The set lives in the kernel, so nothing is kept here between calls.
 */
#include <linux/tcp.h>  // tcp_info with the segment counters
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

namespace kvplat {

int SocketTcpLinkInfo(socket_t s, TcpLinkInfo& info) {
    struct tcp_info kernel;
    // The kernel may fill fewer bytes than this structure holds; the fields it does not reach then
    // read as 0.
    std::memset(&kernel, 0, sizeof(kernel));
    socklen_t length = sizeof(kernel);
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &kernel, &length) != 0) {
        return -1;
    }
    info.roundTripUs = kernel.tcpi_rtt;
    info.roundTripVarUs = kernel.tcpi_rttvar;
    info.segmentsOut = kernel.tcpi_segs_out;
    info.totalRetransmits = kernel.tcpi_total_retrans;
    return 0;
}

// Linux accept also reports network errors already pending on the new connection. Such codes
// concern that one connection, not the listener, so accepting can go on; others, such as EMFILE,
// return false.
bool IsAcceptRetryable(int code) {
    switch (code) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EINTR:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

namespace {

// Errors and hang-ups need no request, since epoll reports them regardless; FromEpoll therefore
// handles two flags more.
uint32_t ToEpoll(short events) {
    uint32_t result = 0;
    if (events & POLL_IN)
        result |= EPOLLIN;
    if (events & POLL_OUT)
        result |= EPOLLOUT;
    return result;
}

short FromEpoll(uint32_t events) {
    short result = 0;
    if (events & EPOLLIN)
        result |= POLL_IN;
    if (events & EPOLLOUT)
        result |= POLL_OUT;
    if (events & EPOLLERR)
        result |= POLL_ERR;
    if (events & EPOLLHUP)
        result |= POLL_HUP;
    return result;
}

int Control(int set, int operation, int fd, short events) {
    epoll_event event = {};
    // A modify replaces the whole mask, so callers pass every event they still want, not just the
    // new one.
    event.events = ToEpoll(events);
    event.data.fd = fd;
    return epoll_ctl(set, operation, fd, &event) == 0 ? 0 : -1;
}

}  // namespace

int ReadySetOpen() {
    return epoll_create1(EPOLL_CLOEXEC);
}

void ReadySetClose(int set) {
    if (set >= 0)
        close(set);
}

int ReadySetAdd(int set, int fd, short events) {
    return Control(set, EPOLL_CTL_ADD, fd, events);
}

int ReadySetModify(int set, int fd, short events) {
    return Control(set, EPOLL_CTL_MOD, fd, events);
}

int ReadySetRemove(int set, int fd) {
    return Control(set, EPOLL_CTL_DEL, fd, 0);
}

int ReadySetWait(int set, PollEntry* ready, int capacity, int timeoutMs) {
    constexpr int BATCH = 256;
    epoll_event events[BATCH];
    // Ready descriptors beyond the batch are not lost: registration is level-triggered, so a later
    // wait reports them again.
    if (capacity > BATCH)
        capacity = BATCH;
    int n;
    do {
        n = epoll_wait(set, events, capacity, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // After a failure `n` is -1, the loop does not run, and the caller gets -1 with errno from
    // epoll_wait; 0 means the timeout passed.
    for (int i = 0; i < n; ++i) {
        ready[i].fd = events[i].data.fd;
        ready[i].events = 0;
        ready[i].revents = FromEpoll(events[i].events);
    }
    return n;
}

}  // namespace kvplat
