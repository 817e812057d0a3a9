// The in-memory platform layer of memnet.h. Each function here replaces the platform layer's
// function of the same signature at link time (the symbol after "__wrap_" is its mangled
// name); the error convention is the layer's: -1 and the reason in kvplat::LastError().
#include "memnet.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "kvnetlib/platform/platform.h"

namespace kvmemnet {
namespace {

// Closed sockets stay in peers with recordClosed set, so a harness can still compare what was
// written and when the close came. Wake-ups and readiness sets are erased when they close.
struct State {
    std::map<int, Peer> peers;
    std::map<int, bool> wakeups;                    // signalled or not
    std::map<int, std::map<int, short>> readySets;  // set -> socket -> events
    // One counter numbers sockets, wake-ups and readiness sets alike, so a number names one object
    // only and is not handed out again until ResetAll.
    int next = FIRST_SOCKET;
    // Milliseconds, unsigned, so the value wraps: 0xFFFFF000 advanced by 0x1000 becomes 0. Elapsed
    // time has to be taken as an unsigned difference.
    uint32_t clock = 0;
};

State& Net() {
    // Built on first use and shared by the harness-side functions and the wrapped platform
    // functions, which is how a change to a Peer shows in the next platform call. There is no
    // lock.
    static State state;
    return state;
}

// Returns -1 so that a caller can set the reason and leave in one statement.
int Fail(int code) {
    kvplat::SetLastError(code);
    return -1;
}

// Works out readiness afresh from the current state, so it is level-triggered: unread bytes or a
// raised wake-up are reported again on each wait until they are consumed. Numbers that are unknown
// or closed give 0.
short ReadyEvents(int fd, short watched) {
    State& net = Net();
    const auto wakeup = net.wakeups.find(fd);
    if (wakeup != net.wakeups.end()) {
        return wakeup->second ? static_cast<short>(watched & kvplat::POLL_IN) : 0;
    }
    const auto it = net.peers.find(fd);
    if (it == net.peers.end()) {
        return 0;
    }
    const Peer& peer = it->second;
    if (peer.recordClosed) {
        return 0;
    }
    short ready = 0;
    // An end of stream counts as readable, since a read then returns at once with 0 or an error;
    // that is how the reader learns of it.
    if (peer.Unread() > 0 || peer.reset || peer.peerShutWrite || peer.recordShutRead) {
        ready |= kvplat::POLL_IN;
    }
    // A peer that closed without reading counts as writable even with a window of 0. Otherwise the
    // record would wait for room and never make the write that brings the reset.
    if ((peer.window > 0 || peer.resetOnWrite) && !peer.recordShutWrite) {
        ready |= kvplat::POLL_OUT;
    }
    if (peer.reset) {
        ready |= kvplat::POLL_OUT;
    }
    // The mask has to come before the error bits are added, or a socket watched for nothing would
    // hide its reset.
    ready &= watched;
    // Errors and hang-ups are reported whatever is watched, as epoll does.
    if (peer.reset) {
        ready |= kvplat::POLL_ERR | kvplat::POLL_HUP;
    } else if (peer.peerShutWrite && peer.recordShutWrite) {
        ready |= kvplat::POLL_HUP;
    }
    return ready;
}

// What a write of `length` bytes does: the bytes taken, or -1.
int Write(int fd, const void* data, int length) {
    // The order of the checks decides which error wins: a closed socket, then the record's own
    // shutdown, then a reset, and only then the lack of room.
    Peer* peer = Find(fd);
    if (peer == nullptr || peer->recordClosed) {
        return Fail(EBADF);
    }
    if (peer->recordShutWrite) {
        ++peer->failedWrites;
        return Fail(EPIPE);
    }
    if (peer->reset) {
        ++peer->failedWrites;
        // Like a kernel's pending socket error, the reset is reported once and later writes find a
        // broken pipe. EAGAIN is not counted in failedWrites.
        return Fail(peer->failedWrites == 1 ? ECONNRESET : EPIPE);
    }
    if (length <= 0) {
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (peer->resetOnWrite) {
        // A closed peer's kernel takes the segment and answers it with a reset.
        peer->fromRecord.insert(peer->fromRecord.end(), bytes, bytes + length);
        peer->resetOnWrite = false;
        peer->reset = true;
        return length;
    }
    if (peer->window == 0) {
        return Fail(EAGAIN);
    }
    // Takes what fits: with a window of 64 and a length of 100, 64 bytes are taken, the window
    // drops to 0 and the next write gives EAGAIN.
    const size_t taken =
        peer->window < static_cast<size_t>(length) ? peer->window : static_cast<size_t>(length);
    peer->fromRecord.insert(peer->fromRecord.end(), bytes, bytes + taken);
    peer->window -= taken;
    return static_cast<int>(taken);
}

}  // namespace

// Pointers obtained from Find dangle after this. Numbering restarts as well, so the same input
// sees the same socket numbers on each run.
void ResetAll(uint32_t clock) {
    State& net = Net();
    net.peers.clear();
    net.wakeups.clear();
    net.readySets.clear();
    net.next = FIRST_SOCKET;
    net.clock = clock;
}

int OpenConnected(size_t window) {
    State& net = Net();
    const int fd = net.next++;
    net.peers[fd].window = window;
    return fd;
}

// The pointer stays valid while other sockets are opened, because map nodes do not move. Closed
// sockets are found too, so callers that care must test recordClosed.
Peer* Find(int socket) {
    const auto it = Net().peers.find(socket);
    return it == Net().peers.end() ? nullptr : &it->second;
}

uint32_t Now() {
    return Net().clock;
}

void Advance(uint32_t ms) {
    Net().clock += ms;
}

// Counts sockets only; wake-ups and readiness sets left open do not show here.
size_t OpenSockets() {
    size_t open = 0;
    for (const auto& entry : Net().peers) {
        open += entry.second.recordClosed ? 0 : 1;
    }
    return open;
}

}  // namespace kvmemnet

using kvmemnet::Fail;
using kvmemnet::Find;
using kvmemnet::Net;
using kvmemnet::Peer;

extern "C" {

// ---- sockets ------------------------------------------------------------------------------

// SocketOpen(), SocketAccept(s), SocketConnect(s, a): no new connections but the harness's.
int __wrap__ZN6kvplat10SocketOpenEv() {
    return Fail(EMFILE);
}
int __wrap__ZN6kvplat12SocketAcceptEi(int) {
    return Fail(EAGAIN);
}
int __wrap__ZN6kvplat13SocketConnectEiRKNS_7AddressE(int, const kvplat::Address&) {
    return Fail(ENETUNREACH);
}

int __wrap__ZN6kvplat11SocketCloseEi(int s) {
    Peer* peer = Find(s);
    // A second close of the same number fails with EBADF, as on a real descriptor.
    if (peer == nullptr || peer->recordClosed) {
        return Fail(EBADF);
    }
    peer->recordClosed = true;
    peer->closedAt = Net().clock;
    // Closing drops the socket from each set, as epoll does, so no later wait reports it.
    for (auto& set : Net().readySets) {
        set.second.erase(s);
    }
    return 0;
}

int __wrap__ZN6kvplat14SocketShutdownEii(int s, int how) {
    Peer* peer = Find(s);
    if (peer == nullptr || peer->recordClosed) {
        return Fail(EBADF);
    }
    if (how == 0 || how == 2) {
        peer->recordShutRead = true;
    }
    // Only the first shutdown of the write side records the unread count; a repeat must not
    // overwrite it with a later value.
    if ((how == 1 || how == 2) && !peer->recordShutWrite) {
        peer->recordShutWrite = true;
        peer->unreadAtShutWrite = peer->Unread();
    }
    return 0;
}

int __wrap__ZN6kvplat10SocketSendEiPKvi(int s, const void* data, int length) {
    return kvmemnet::Write(s, data, length);
}

int __wrap__ZN6kvplat16SocketSendPiecesEiPKNS_9SendPieceEi(int s, const kvplat::SendPiece* pieces,
                                                           int count) {
    // One gathering write: as much of the pieces, in order, as the room takes.
    int total = 0;
    for (int i = 0; i < count; ++i) {
        // With a window of 64 and pieces of 40 and 60 bytes, the first gives 40 and the second 24,
        // which is short, so the loop stops and 64 is returned.
        const int n = kvmemnet::Write(s, pieces[i].data, pieces[i].length);
        if (n < 0) {
            // Bytes already taken outweigh the error: if the first piece brings the reset, its
            // length is returned and the failure shows on the next call.
            return total > 0 ? total : -1;
        }
        total += n;
        if (n < pieces[i].length) {
            break;
        }
    }
    return total;
}

int __wrap__ZN6kvplat10SocketRecvEiPvi(int s, void* data, int length) {
    Peer* peer = Find(s);
    if (peer == nullptr || peer->recordClosed) {
        return Fail(EBADF);
    }
    const size_t unread = peer->Unread();
    if (unread > 0 && length > 0) {
        // The kernel hands over what it holds before it reports a reset.
        const size_t n =
            unread < static_cast<size_t>(length) ? unread : static_cast<size_t>(length);
        // Consumed bytes stay in toRecord and only readAt moves on. With 10 unread and a length of
        // 4, this returns 4 and leaves 6.
        std::memcpy(data, peer->toRecord.data() + peer->readAt, n);
        peer->readAt += n;
        return static_cast<int>(n);
    }
    // As Linux: a read side shut by the record still gives what had arrived, then its end.
    if (peer->reset && !peer->recordShutRead) {
        return Fail(ECONNRESET);
    }
    if (peer->peerShutWrite || peer->recordShutRead) {
        return 0;
    }
    return Fail(EAGAIN);
}

int __wrap__ZN6kvplat15SocketSetOptionEiiiPKvi(int s, int, int, const void*, int) {
    return Find(s) != nullptr ? 0 : Fail(EBADF);
}
int __wrap__ZN6kvplat15SocketGetOptionEiiiPvPi(int s, int, int, void* value, int* length) {
    if (Find(s) == nullptr) {
        return Fail(EBADF);
    }
    // Options read back as zeros over the whole length the caller gave.
    if (value != nullptr && length != nullptr && *length > 0) {
        std::memset(value, 0, static_cast<size_t>(*length));
    }
    return 0;
}
int __wrap__ZN6kvplat17SocketSetBlockingEib(int s, bool) {
    return Find(s) != nullptr ? 0 : Fail(EBADF);
}
int __wrap__ZN6kvplat18SocketPendingErrorEi(int s) {
    const Peer* peer = Find(s);
    // The error is not cleared by reading it, so repeated calls give the same answer.
    return peer != nullptr && peer->reset ? ECONNRESET : 0;
}
int __wrap__ZN6kvplat17SocketSetTimeoutsEiii(int s, int, int) {
    return Find(s) != nullptr ? 0 : Fail(EBADF);
}
int __wrap__ZN6kvplat15SocketSetLingerEiRKNS_6LingerE(int s, const kvplat::Linger&) {
    return Find(s) != nullptr ? 0 : Fail(EBADF);
}
int __wrap__ZN6kvplat15SocketGetLingerEiRNS_6LingerE(int s, kvplat::Linger& linger) {
    linger = kvplat::Linger{0, 0};
    return Find(s) != nullptr ? 0 : Fail(EBADF);
}

static int FakeAddress(int s, kvplat::Address& address, uint16_t port) {
    if (Find(s) == nullptr) {
        return Fail(EBADF);
    }
    // Either constant lies in memory as the bytes 7F 00 00 01, the loopback address in network
    // order, whichever byte order the machine has.
    address.ip = kvplat::HostToNet16(1) == 1 ? 0x7F000001u : 0x0100007Fu;
    address.port = port;
    return 0;
}
int __wrap__ZN6kvplat17SocketPeerAddressEiRNS_7AddressE(int s, kvplat::Address& address) {
    return FakeAddress(s, address, 40000);
}
int __wrap__ZN6kvplat18SocketLocalAddressEiRNS_7AddressE(int s, kvplat::Address& address) {
    return FakeAddress(s, address, 7000);
}
int __wrap__ZN6kvplat14SocketPeerNameEiPvPi(int, void*, int*) {
    return Fail(ENOTSOCK);
}
int __wrap__ZN6kvplat15SocketLocalNameEiPvPi(int, void*, int*) {
    return Fail(ENOTSOCK);
}
int __wrap__ZN6kvplat17SocketTcpLinkInfoEiRNS_11TcpLinkInfoE(int s, kvplat::TcpLinkInfo& info) {
    info = kvplat::TcpLinkInfo();
    return Find(s) != nullptr ? 0 : Fail(EBADF);
}
int __wrap__ZN6kvplat18SocketWaitWritableEii(int s, int) {
    const Peer* peer = Find(s);
    // The timeout is ignored: the answer comes at once and the clock does not move.
    return peer == nullptr ? Fail(EBADF) : (peer->window > 0 || peer->reset ? 1 : 0);
}
int __wrap__ZN6kvplat18SocketWaitReadableEii(int s, int) {
    const Peer* peer = Find(s);
    return peer == nullptr ? Fail(EBADF) : (peer->Unread() > 0 || peer->reset ? 1 : 0);
}

// ---- wake-ups -----------------------------------------------------------------------------

int __wrap__ZN6kvplat10WakeupOpenEv() {
    const int fd = Net().next++;
    Net().wakeups[fd] = false;
    return fd;
}
void __wrap__ZN6kvplat12WakeupSignalEi(int fd) {
    const auto it = Net().wakeups.find(fd);
    if (it != Net().wakeups.end()) {
        // Signals do not add up: several before a drain leave one raised flag, and one drain
        // clears it.
        it->second = true;
    }
}
void __wrap__ZN6kvplat11WakeupDrainEi(int fd) {
    const auto it = Net().wakeups.find(fd);
    if (it != Net().wakeups.end()) {
        it->second = false;
    }
}
void __wrap__ZN6kvplat11WakeupCloseEi(int fd) {
    Net().wakeups.erase(fd);
    for (auto& set : Net().readySets) {
        set.second.erase(fd);
    }
}

// ---- readiness sets -----------------------------------------------------------------------

int __wrap__ZN6kvplat12ReadySetOpenEv() {
    const int set = Net().next++;
    // The lookup itself creates the empty set, so a wait on it works before anything is added.
    Net().readySets[set];
    return set;
}
void __wrap__ZN6kvplat13ReadySetCloseEi(int set) {
    Net().readySets.erase(set);
}

// Follows epoll's rules for add, modify (both flags false) and remove.
static int ControlSet(int set, int fd, short events, bool add, bool remove) {
    const auto it = Net().readySets.find(set);
    if (it == Net().readySets.end()) {
        return Fail(EBADF);
    }
    const bool known = Find(fd) != nullptr || Net().wakeups.count(fd) != 0;
    const bool closed = Find(fd) != nullptr && Find(fd)->recordClosed;
    if (!known || closed) {
        return Fail(EBADF);
    }
    const bool present = it->second.count(fd) != 0;
    if (remove) {
        if (!present) {
            return Fail(ENOENT);
        }
        it->second.erase(fd);
        return 0;
    }
    // Catches both mismatches at once: adding what is already present gives EEXIST, modifying what
    // is absent gives ENOENT.
    if (add == present) {
        return Fail(add ? EEXIST : ENOENT);
    }
    it->second[fd] = events;
    return 0;
}
int __wrap__ZN6kvplat11ReadySetAddEiis(int set, int fd, short events) {
    return ControlSet(set, fd, events, true, false);
}
int __wrap__ZN6kvplat14ReadySetModifyEiis(int set, int fd, short events) {
    return ControlSet(set, fd, events, false, false);
}
int __wrap__ZN6kvplat14ReadySetRemoveEii(int set, int fd) {
    return ControlSet(set, fd, 0, false, true);
}

int __wrap__ZN6kvplat12ReadySetWaitEiPNS_9PollEntryEii(int set, kvplat::PollEntry* ready,
                                                       int capacity, int timeoutMs) {
    const auto it = Net().readySets.find(set);
    if (it == Net().readySets.end()) {
        return Fail(EBADF);
    }
    int count = 0;
    // The map is walked in ascending number order, so equal states give equal lists.
    for (const auto& entry : it->second) {
        if (count == capacity) {
            break;
        }
        const short revents = kvmemnet::ReadyEvents(entry.first, entry.second);
        if (revents != 0) {
            ready[count++] = kvplat::PollEntry{entry.first, entry.second, revents};
        }
    }
    // A zero timeout leaves the clock alone, so polling passes cost no time. A negative one, an
    // endless wait, passes 1000 ms and returns 0 so that the caller's loop goes on.
    if (count == 0 && timeoutMs != 0) {
        // Nobody else can make a socket ready: the wait runs out at once, its time passed.
        kvmemnet::Advance(timeoutMs < 0 ? 1000u : static_cast<uint32_t>(timeoutMs));
    }
    return count;
}

// ---- time ---------------------------------------------------------------------------------

uint32_t __wrap__ZN6kvplat9TickCountEv() {
    // Time moves only through Advance, an idle wait or ResetAll, which makes timeouts repeatable.
    return Net().clock;
}

}  // extern "C"
