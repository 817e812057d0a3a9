// The socket half of the platform layer: TCP sockets of either family, addresses, poll and
// wake-up on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform.h"

namespace kvplat {

// The extern declarations in platform.h give these constants external linkage; a plain
// namespace-level const would be local to this file. Callers can then name socket options without
// including the system headers.
const int OPT_LEVEL_SOCKET = SOL_SOCKET;
const int OPT_DEBUG = SO_DEBUG;
const int OPT_REUSEADDR = SO_REUSEADDR;
const int OPT_KEEPALIVE = SO_KEEPALIVE;
const int OPT_SNDBUF = SO_SNDBUF;
const int OPT_RCVBUF = SO_RCVBUF;
const int OPT_LINGER = SO_LINGER;

namespace {

// A sockaddr of the address's family with its length.
struct SockaddrOf {
    // Large enough and suitably aligned for both sockaddr_in and sockaddr_in6, so one object
    // serves either family.
    sockaddr_storage storage;
    // Size of the structure filled in for the family, not of the whole storage; bind and connect
    // take it as the name length.
    socklen_t length;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Just the port is converted here, because ip and ip6 are already in network byte order and are
// copied as they stand.
SockaddrOf ToSockaddr(const Address& address) {
    SockaddrOf out;
    // Zeroes what is not assigned below: the padding of sockaddr_in and the flow information of
    // sockaddr_in6.
    std::memset(&out.storage, 0, sizeof(out.storage));
    if (address.v6) {
        sockaddr_in6& sa = reinterpret_cast<sockaddr_in6&>(out.storage);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(address.port);
        std::memcpy(&sa.sin6_addr, address.ip6, sizeof(address.ip6));
        sa.sin6_scope_id = address.scope;
        out.length = sizeof(sa);
    } else {
        sockaddr_in& sa = reinterpret_cast<sockaddr_in&>(out.storage);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(address.port);
        sa.sin_addr.s_addr = address.ip;
        out.length = sizeof(sa);
    }
    return out;
}

// An IPv4 peer of a dual-stack socket arrives as ::ffff:a.b.c.d; it is kept as the IPv4 it is.
int FromSockaddr(const sockaddr* sa, socklen_t length, Address& address) {
    // The reset leaves the fields of the other family at zero, which the duplicate test in
    // ResolveAll depends on. It also means that a failure leaves the caller's address cleared, not
    // unchanged.
    address = Address();
    if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
        address.ip = in->sin_addr.s_addr;
        address.port = ntohs(in->sin_port);
        return 0;
    }
    if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        address.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // Bytes 12 to 15 of a mapped address are the IPv4 address in network order, so they
            // are copied without conversion. v6 stays false from the reset.
            std::memcpy(&address.ip, in6->sin6_addr.s6_addr + 12, sizeof(address.ip));
            return 0;
        }
        address.v6 = true;
        std::memcpy(address.ip6, &in6->sin6_addr, sizeof(address.ip6));
        address.scope = in6->sin6_scope_id;
        return 0;
    }
    errno = EAFNOSUPPORT;
    return -1;
}

// Milliseconds left of a wait that started at `start`; -1 stays "forever".
int RemainingMs(int timeoutMs, uint32_t start) {
    if (timeoutMs < 0)
        return -1;
    // The unsigned difference survives the wrap of TickCount: a start of 0xFFFFFFF0 and a present
    // count of 0x10 give 32 ms spent, so 68 remain of a time-out of 100.
    uint32_t spent = TickCount() - start;
    return spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
}

int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs) {
    const uint32_t start = TickCount();
    int wait = timeoutMs;
    for (;;) {
        int r = ::poll(fds, count, wait);
        if (r >= 0 || errno != EINTR)
            return r;
        // The rest is measured from the one start time, because restarting with the full time-out
        // would let repeated signals stretch the wait without limit. When nothing is left, poll
        // runs once more with 0 and just reports the present state.
        wait = RemainingMs(timeoutMs, start);
    }
}

int WaitFor(socket_t s, short events, int timeoutMs) {
    pollfd fd = {s, events, 0};
    int r = PollRetrying(&fd, 1, timeoutMs);
    if (r < 0)
        return -1;
    // poll reports a descriptor that is not open as a ready entry, not as a failed call. It is
    // turned into -1 with EBADF here, so that callers do not take it for a ready socket.
    if (r > 0 && (fd.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// Error, hang-up and invalid bits are not passed on, because poll reports those without being
// asked. FromPollEvents does translate them on the way back.
short ToPollEvents(short layer) {
    short events = 0;
    if (layer & POLL_IN)
        events |= POLLIN;
    if (layer & POLL_OUT)
        events |= POLLOUT;
    return events;
}

short FromPollEvents(short system) {
    short events = 0;
    if (system & POLLIN)
        events |= POLL_IN;
    if (system & POLLOUT)
        events |= POLL_OUT;
    if (system & POLLERR)
        events |= POLL_ERR;
    if (system & POLLHUP)
        events |= POLL_HUP;
    if (system & POLLNVAL)
        events |= POLL_NVAL;
    return events;
}

}  // namespace

socket_t SocketOpen() {
    // Setting close-on-exec in the same call leaves no moment in which a fork and exec on another
    // thread could inherit the descriptor.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

socket_t SocketOpenFor(const Address& address) {
    return ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

int SocketSetV6Only(socket_t s, bool only) {
    const int value = only ? 1 : 0;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof(value));
}

// close() is not retried on EINTR: Linux has released the descriptor either way.
int SocketClose(socket_t s) {
    return ::close(s) == 0 ? 0 : -1;
}

int SocketShutdown(socket_t s, int how) {
    int mode;
    switch (how) {
        case 0:
            mode = SHUT_RD;
            break;
        case 1:
            mode = SHUT_WR;
            break;
        case 2:
            mode = SHUT_RDWR;
            break;
        default:
            // Other values are refused before the system call, so the socket is left as it was.
            errno = EINVAL;
            return -1;
    }
    return ::shutdown(s, mode);
}

int SocketBind(socket_t s, const Address& address) {
    const SockaddrOf sa = ToSockaddr(address);
    return ::bind(s, sa.get(), sa.length);
}

int SocketListen(socket_t s, int backlog) {
    return ::listen(s, backlog);
}

socket_t SocketAccept(socket_t s) {
    for (;;) {
        // The peer's address is not asked for; SocketPeerAddress can read it from the new socket.
        // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so it starts
        // in blocking mode.
        int r = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// A connect interrupted by a signal goes on in the background; repeating it would report
// EALREADY, so the outcome is awaited and read from SO_ERROR instead.
int SocketConnect(socket_t s, const Address& address) {
    const SockaddrOf sa = ToSockaddr(address);
    if (::connect(s, sa.get(), sa.length) == 0)
        return 0;
    // A non-blocking socket leaves here with EINPROGRESS, which tells the caller that the connect
    // is pending.
    if (errno != EINTR)
        return -1;
    // With no time limit WaitFor cannot return 0, so a negative result is the one case to handle.
    if (WaitFor(s, POLLOUT, -1) < 0)
        return -1;
    int pending = SocketPendingError(s);
    // A negative value means that SO_ERROR could not be read, and errno already says why. A
    // positive value is the connect's own error and has to be moved into errno.
    if (pending < 0)
        return -1;
    if (pending != 0) {
        errno = pending;
        return -1;
    }
    return 0;
}

int SocketConnectWithin(socket_t s, const Address& address, int timeoutMs) {
    if (timeoutMs <= 0)
        return SocketConnect(s, address);
    // The complete flag word is kept, so that the socket gets back its own blocking mode whichever
    // way the connect ends.
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int result = 0;
    int reason = 0;
    const SockaddrOf sa = ToSockaddr(address);
    if (::connect(s, sa.get(), sa.length) != 0) {
        // Both codes mean that the attempt goes on in the kernel, so its outcome is awaited; other
        // codes are final.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
            reason = errno;
        } else {
            const int ready = WaitFor(s, POLLOUT, timeoutMs);
            // Writable means that the attempt is over, not that it succeeded, so SO_ERROR decides.
            // The -1 stands for a wait that did not end in readiness.
            const int pending = ready == 1 ? SocketPendingError(s) : -1;
            if (ready != 1 || pending != 0) {
                result = -1;
                // Three sources for the reason: ready 0 is the time limit, a positive pending is
                // the connect's error, and otherwise errno is from the failed wait or getsockopt.
                // A refused connect gives ready 1 and pending ECONNREFUSED.
                reason = ready == 0 ? ETIMEDOUT : (pending > 0 ? pending : errno);
            }
        }
    }
    ::fcntl(s, F_SETFL, flags);
    // Set after the flags are restored, because that fcntl could overwrite errno. On success this
    // stores 0.
    errno = reason;
    return result;
}

int SocketReconnect(socket_t s, const Address& address) {
    const int fresh = ::socket(address.v6 ? AF_INET6 : AF_INET,
                               SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fresh < 0)
        return -1;
    const SockaddrOf sa = ToSockaddr(address);
    // The connect starts on the fresh socket before `s` is touched, which is why an immediate
    // failure leaves the old socket intact.
    if (::connect(fresh, sa.get(), sa.length) != 0 && errno != EINPROGRESS && errno != EINTR) {
        // close may change errno, so the reason of the connect is carried across it.
        const int saved = errno;
        ::close(fresh);
        errno = saved;
        return -1;
    }
    // dup3 closes the old socket and installs the new one under the same number in one step, so
    // another thread cannot be given that number in between. Close-on-exec belongs to the
    // descriptor and must be requested again; O_NONBLOCK belongs to the open socket and carries
    // over.
    const int moved = ::dup3(fresh, s, O_CLOEXEC);
    const int saved = errno;
    ::close(fresh);
    // The close before this dropped just the second descriptor; the connection lives on under `s`.
    // errno is put back to what dup3 left.
    errno = saved;
    return moved == s ? 0 : -1;
}

bool SocketIsV6(socket_t s) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    // The family is available even before the socket is bound, so this works on a newly opened one
    // too.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return false;
    return sa.ss_family == AF_INET6;
}

int SocketSend(socket_t s, const void* data, int length) {
    // The cast to size_t below would turn a negative length into a huge one.
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        // The result may be smaller than `length`, and sending the rest is up to the caller. The
        // retry on EINTR cannot repeat data, because send reports EINTR only when nothing was
        // transferred.
        ssize_t r = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return -1;
    }
}

int SocketSendPieces(socket_t s, const SendPiece* pieces, int count) {
    // The bound protects the fixed array below, which has SEND_PIECES_MAX elements.
    if (count < 0 || count > SEND_PIECES_MAX) {
        errno = EINVAL;
        return -1;
    }
    iovec vectors[SEND_PIECES_MAX];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].length < 0) {
            errno = EINVAL;
            return -1;
        }
        // iov_base is not const because iovec also serves reads; sendmsg does not write through
        // it.
        vectors[i].iov_base = const_cast<void*>(pieces[i].data);
        vectors[i].iov_len = static_cast<size_t>(pieces[i].length);
        total += vectors[i].iov_len;
    }
    // The byte count is returned as an int, so the total must fit one. Two pieces of 0x40000000
    // bytes add up to 0x80000000, one more than INT_MAX, and are refused.
    if (total > static_cast<size_t>(INT_MAX)) {
        errno = EINVAL;
        return -1;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t r = ::sendmsg(s, &message, MSG_NOSIGNAL);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return -1;
    }
}

int SocketRecv(socket_t s, void* data, int length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        // A length of 0 also gives 0 on a stream socket, so the result means a closed peer just
        // for lengths of 1 or more.
        ssize_t r = ::recv(s, data, static_cast<size_t>(length), 0);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return -1;
    }
}

int SocketSetOption(socket_t s, int level, int name, const void* value, int length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return ::setsockopt(s, level, name, value, static_cast<socklen_t>(length));
}

// `length` holds the capacity of `value` on entry and the size of the option on success; a failure
// leaves it unchanged.
int SocketGetOption(socket_t s, int level, int name, void* value, int* length) {
    if (length == nullptr || *length < 0) {
        errno = EINVAL;
        return -1;
    }
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockopt(s, level, name, value, &len) != 0)
        return -1;
    *length = static_cast<int>(len);
    return 0;
}

int SocketSetBlocking(socket_t s, bool blocking) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return -1;
    // Changes O_NONBLOCK alone and writes the other status flags back as they were read.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == 0 ? 0 : -1;
}

int SocketPendingError(socket_t s) {
    int error = 0;
    socklen_t len = sizeof(error);
    // Reading SO_ERROR also clears it, so a pending error is delivered once and a second call
    // gives 0. A result of -1 means that the query itself failed.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return -1;
    return error;
}

int SocketSetTimeouts(socket_t s, int sendMs, int recvMs) {
    auto toTimeval = [](int ms) {
        timeval tv;
        // Zero or negative milliseconds become a zero timeval, which the system takes as no
        // time-out. 1500 ms becomes 1 s and 500000 microseconds.
        tv.tv_sec = ms > 0 ? ms / 1000 : 0;
        tv.tv_usec = ms > 0 ? (ms % 1000) * 1000 : 0;
        return tv;
    };
    timeval sendTv = toTimeval(sendMs);
    timeval recvTv = toTimeval(recvMs);
    // Both options are tried even if the first fails, so after -1 one of the two may still be in
    // force.
    int a = ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &sendTv, sizeof(sendTv));
    int b = ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &recvTv, sizeof(recvTv));
    return (a == 0 && b == 0) ? 0 : -1;
}

int SocketPeerAddress(socket_t s, Address& address) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    // A socket of a family other than IPv4 and IPv6 fails here with EAFNOSUPPORT.
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), len, address);
}

int SocketLocalAddress(socket_t s, Address& address) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return -1;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&sa), len, address);
}

int SourceAddressToward(const Address& remote, Address& local) {
    const int s = ::socket(remote.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const SockaddrOf sa = ToSockaddr(remote);
    int result = -1;
    // Connecting a datagram socket sends no packet but makes the system choose a route and with it
    // a source address, which is then read back. The port in `local` belongs to this temporary
    // socket and means nothing once it is closed.
    if (::connect(s, sa.get(), sa.length) == 0)
        result = SocketLocalAddress(s, local);
    const int saved = errno;
    ::close(s);
    errno = saved;
    return result;
}

int SocketPeerName(socket_t s, void* sockaddrOut, int* length) {
    if (length == nullptr || *length < 0) {
        errno = EINVAL;
        return -1;
    }
    // The system cuts a name that does not fit but reports its full size. With a 16-byte buffer an
    // IPv6 name is cut and `length` comes back as 28, so a value above the capacity given marks a
    // cut name.
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getpeername(s, static_cast<sockaddr*>(sockaddrOut), &len) != 0)
        return -1;
    *length = static_cast<int>(len);
    return 0;
}

int SocketLocalName(socket_t s, void* sockaddrOut, int* length) {
    if (length == nullptr || *length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Same length convention as SocketPeerName: capacity in, full size of the name out.
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockname(s, static_cast<sockaddr*>(sockaddrOut), &len) != 0)
        return -1;
    *length = static_cast<int>(len);
    return 0;
}

// Readiness includes error and hang-up states: the caller reads SO_ERROR to tell them apart.
int SocketWaitWritable(socket_t s, int timeoutMs) {
    return WaitFor(s, POLLOUT, timeoutMs);
}

int SocketWaitReadable(socket_t s, int timeoutMs) {
    // A peer's close counts as readable, and SocketRecv then returns 0. For a listening socket
    // readable means that a connection is waiting for SocketAccept.
    return WaitFor(s, POLLIN, timeoutMs);
}

int SocketSetLinger(socket_t s, const Linger& linger) {
    // The struct keyword is required, because the parameter `linger` hides the system type of the
    // same name. The fields are copied one by one, so the layouts need not match.
    struct linger value;
    value.l_onoff = linger.onoff;
    value.l_linger = linger.seconds;
    return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
}

int SocketGetLinger(socket_t s, Linger& linger) {
    struct linger value;
    std::memset(&value, 0, sizeof(value));
    socklen_t len = sizeof(value);
    if (::getsockopt(s, SOL_SOCKET, SO_LINGER, &value, &len) != 0)
        return -1;
    linger.onoff = value.l_onoff;
    linger.seconds = value.l_linger;
    return 0;
}

uint32_t InetAddr(const char* text) {
    if (text == nullptr)
        return KVP_INADDR_NONE;
    return ::inet_addr(text);
}

std::string InetNtoa(uint32_t ipNetworkOrder) {
    in_addr addr;
    addr.s_addr = ipNetworkOrder;
    char text[INET_ADDRSTRLEN];
    // Writes into the local buffer, unlike inet_ntoa, whose shared static buffer would make
    // concurrent calls collide.
    if (::inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

// getaddrinfo is thread-safe, unlike gethostbyname. Its failures carry no errno; they are
// reported as EHOSTUNREACH unless the resolver names a system error. The list, or null.
static addrinfo* LookUpStream(const char* name, int family) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    // Without a socket type the resolver would list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int r;
    do {
        r = ::getaddrinfo(name, nullptr, &hints, &result);
    } while (r == EAI_SYSTEM && errno == EINTR);
    if (r != 0) {
        // errno is meaningful just for EAI_SYSTEM; for other results it could hold a leftover from
        // an earlier call.
        if (r != EAI_SYSTEM)
            errno = EHOSTUNREACH;
        return nullptr;
    }
    // The caller owns the list and must release it with freeaddrinfo.
    return result;
}

int ResolveHost(const char* name, uint32_t& ipNetworkOrder) {
    if (name == nullptr) {
        errno = EINVAL;
        return 0;
    }
    addrinfo* result = LookUpStream(name, AF_INET);
    if (result == nullptr) {
        return 0;
    }
    int found = 0;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
            ai->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
            // Written just when an address is found; on failure the caller's variable keeps its
            // value.
            ipNetworkOrder = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            found = 1;
            break;
        }
    }
    ::freeaddrinfo(result);
    if (!found)
        errno = EHOSTUNREACH;
    return found;
}

int ParseAddress(const char* text, Address& address) {
    if (text == nullptr)
        return 0;
    const uint32_t ip = ::inet_addr(text);
    // INADDR_NONE stands both for text that is not IPv4 and for 255.255.255.255. The latter goes
    // on to the colon test below and is refused there.
    if (ip != INADDR_NONE) {
        address.v6 = false;
        address.ip = ip;
        return 1;
    }
    std::string literal = text;
    // Brackets are removed only as a pair: "[::1]" has 5 characters, and the 3 from index 1 on are
    // "::1".
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    // IPv6 text has at least one colon, so host names and bracketed IPv4 text stop here, before a
    // zone is looked up.
    if (literal.find(':') == std::string::npos)
        return 0;
    // A zone ("%eth0" or "%2") names the interface of a link-local address.
    uint32_t scope = 0;
    const size_t percent = literal.find('%');
    if (percent != std::string::npos) {
        const std::string zone = literal.substr(percent + 1);
        literal.resize(percent);
        // An interface name is tried first and a decimal index second, so "%2" gives scope 2
        // unless an interface is itself called "2".
        scope = ::if_nametoindex(zone.c_str());
        if (scope == 0) {
            char* end = nullptr;
            const unsigned long number = std::strtoul(zone.c_str(), &end, 10);
            // Refuses an empty zone, trailing characters as in "2x", index 0, which means no
            // interface, and numbers too large for the 32-bit scope.
            if (zone.empty() || *end != '\0' || number == 0 || number > UINT32_MAX)
                return 0;
            scope = static_cast<uint32_t>(number);
        }
    }
    in6_addr parsed;
    if (::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1)
        return 0;
    // Nothing was written to `address` before this point, so refused text leaves it unchanged. A
    // mapped literal stays IPv6 here, whereas FromSockaddr turns it into IPv4.
    address.v6 = true;
    address.ip = 0;
    std::memcpy(address.ip6, &parsed, sizeof(address.ip6));
    address.scope = scope;
    return 1;
}

bool IsUnspecified(const Address& address) {
    // Port and scope play no part in either family's test.
    if (!address.v6)
        return address.ip == 0;
    static const uint8_t zero[16] = {};
    return std::memcmp(address.ip6, zero, sizeof(zero)) == 0;
}

std::string AddressText(const Address& address) {
    if (!address.v6)
        return InetNtoa(address.ip);
    in6_addr value;
    std::memcpy(&value, address.ip6, sizeof(value));
    if (IN6_IS_ADDR_V4MAPPED(&value)) {
        uint32_t ip;
        std::memcpy(&ip, value.s6_addr + 12, sizeof(ip));
        return InetNtoa(ip);
    }
    // The zone in `scope` is not written, so passing the text of a link-local address back to
    // ParseAddress loses its interface.
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &value, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

int ResolveAll(const char* name, Address* out, int capacity) {
    if (name == nullptr || out == nullptr || capacity <= 0) {
        errno = EINVAL;
        return 0;
    }
    Address literal;
    // A literal is answered without asking the resolver. Its port is 0 because `literal` starts
    // from the defaults and ParseAddress leaves the port alone.
    if (ParseAddress(name, literal)) {
        out[0] = literal;
        return 1;
    }
    addrinfo* result = LookUpStream(name, AF_UNSPEC);
    if (result == nullptr) {
        return 0;
    }
    int count = 0;
    bool allOnes = false;
    for (addrinfo* ai = result; ai != nullptr && count < capacity; ai = ai->ai_next) {
        Address found;
        // Entries of other families are skipped. A mapped IPv6 entry comes out as IPv4, so it also
        // counts as a duplicate of the matching A record.
        if (ai->ai_addr == nullptr || FromSockaddr(ai->ai_addr, ai->ai_addrlen, found) != 0)
            continue;
        if (!found.v6 && found.ip == INADDR_NONE) {
            allOnes = true;
            continue;
        }
        bool seen = false;
        // Compares with the addresses kept so far, so the first occurrence keeps its place: the
        // list a, b, a gives a, b and a count of 2.
        for (int i = 0; i < count && !seen; ++i)
            seen = out[i].v6 == found.v6 && out[i].ip == found.ip &&
                   std::memcmp(out[i].ip6, found.ip6, sizeof(found.ip6)) == 0;
        if (!seen)
            out[count++] = found;
    }
    ::freeaddrinfo(result);
    // The list can be non-empty and still yield nothing, so errno has to be set here as well;
    // LookUpStream sets it just for its own failures.
    if (count == 0)
        errno = allOnes ? EADDRNOTAVAIL : EHOSTUNREACH;
    return count;
}

uint16_t HostToNet16(uint16_t v) {
    return htons(v);
}
uint16_t NetToHost16(uint16_t v) {
    return ntohs(v);
}

int WakeupOpen() {
    // Non-blocking, so that draining without a signal and signalling a full counter both return at
    // once and do not stall the thread.
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// A full counter (EAGAIN) already means "signalled".
void WakeupSignal(int fd) {
    // An eventfd takes 8-byte values and adds them to its counter, hence the uint64_t.
    uint64_t one = 1;
    while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void WakeupDrain(int fd) {
    uint64_t value;
    // One read returns the sum and resets the counter to 0, so three signals are consumed by one
    // drain. With no signal pending the read fails with EAGAIN and the loop ends.
    while (::read(fd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

void WakeupClose(int fd) {
    // Accepts the -1 of a failed WakeupOpen and does nothing.
    if (fd >= 0)
        ::close(fd);
}

int Poll(PollEntry* entries, int count, int timeoutMs) {
    if (count < 0 || (count > 0 && entries == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    // Up to 64 entries are converted on the stack without an allocation; from 65 on the vector
    // supplies the space.
    constexpr int LOCAL_ENTRIES = 64;
    pollfd local[LOCAL_ENTRIES];
    std::vector<pollfd> heap;
    pollfd* fds = local;
    if (count > LOCAL_ENTRIES) {
        heap.resize(static_cast<size_t>(count));
        fds = heap.data();
    }
    for (int i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        // The POLL_* bits are the layer's own, so they are translated, not copied, in both
        // directions.
        fds[i].events = ToPollEvents(entries[i].events);
        fds[i].revents = 0;
    }
    int r = PollRetrying(fds, static_cast<nfds_t>(count), timeoutMs < 0 ? -1 : timeoutMs);
    // On an error the callers' `revents` keep their old values and must not be read as results.
    if (r < 0)
        return -1;
    // Entries that are not ready are written too, so results of an earlier call do not linger.
    // poll ignores an entry with a negative descriptor, and its `revents` becomes 0.
    for (int i = 0; i < count; ++i)
        entries[i].revents = FromPollEvents(fds[i].revents);
    return r;
}

}  // namespace kvplat
